// Dispatch of text_readers.hpp to the catalogue part that holds a type.
#include "text_readers.hpp"

#include "catalogue_parts.hpp"

namespace testsupport {

// for_each_part visits every part, and only the one equal to part_of(type) runs its reader; found
// keeps that reader's result, so a false result, or no matching part, throws invalid_argument.
read_outcome read_packet(unsigned type, std::istream& is, unsigned* words, std::size_t n)
{
    read_outcome out;
    bool found = false;
    for_each_part([&](auto part) {
        if (part_of(type) == part) found = detail::read_packet_in<part>(type, is, words, n, out);
    });
    if (!found) throw std::invalid_argument("no text reader for this type");
    return out;
}

// Unlike the other two dispatchers, no found flag is kept, so a type with no reader throws
// nothing.
void sanitize(unsigned type, unsigned* begin, unsigned* end)
{
    for_each_part([&](auto part) {
        if (part_of(type) == part) detail::sanitize_in<part>(type, begin, end);
    });
}

// Same dispatch and exception as read_packet, with the text returned through out.
std::string round_trip(unsigned type, std::vector<unsigned>& src, bool braceless)
{
    std::string out;
    bool found = false;
    for_each_part([&](auto part) {
        if (part_of(type) == part) found = detail::round_trip_in<part>(type, src, braceless, out);
    });
    if (!found) throw std::invalid_argument("no text reader for this type");
    return out;
}

} // namespace testsupport
