/*
 * Maps a packet type index chosen at run time onto its generated view template, through switches
 * built from SCANLIB_READER_PACKET_TYPES, so tests can read and print any reader type by number.
 * read_packet lays a writable view over the first view_words words of the caller's buffer and runs
 * its stream reader once. It then gathers the stream state, the sequence counters and the packet's
 * size in words. print_members lays a read-only view over a range and returns its writer's text,
 * and working_size gives the buffer a reader is handed.
 */
#include "reader_support.hpp"

#include "scanlib/pktprinter.hpp"
#include "scanlib/pktreaders.hpp"
#include "scanlib/streamflags.hpp"

#include <sstream>
#include <stdexcept>

namespace readtest {

using scanlib::package_id;

bool has_reader(unsigned type)
{
    switch (type) {
// Each listed type becomes a case label that falls through to the single return true.
#define READTEST_CASE(index, name) case index:
        SCANLIB_READER_PACKET_TYPES(READTEST_CASE)
#undef READTEST_CASE
        return true;
    default:
        return false;
    }
}

bool has_sequence(unsigned type)
{
    // .at throws std::out_of_range for an index past the layout table instead of reading beyond
    // it.
    return scanlib::packet_layouts.at(type).kind == scanlib::detail::payload_kind::sequence;
}

std::size_t working_size(unsigned type)
{
    const auto& l = scanlib::packet_layouts.at(type);
    if (type == package_id::sbl_dg_header_hr) return 7;
    if (l.kind == scanlib::detail::payload_kind::sequence)
        return static_cast<std::size_t>((l.var_start + std::uint64_t{l.element_limit} * l.record_bits) / 32 + 1);
    return l.extent_bits / 32 + 1;
}

namespace {

template <class View>
outcome run(std::istream& is, std::vector<unsigned>& words, std::size_t view_words)
{
    View v(words.data(), words.data() + view_words);
    is >> v;
    outcome o;
    o.state = is.rdstate();
    // Only views with a record sequence have a seq member; for the others the counters keep their
    // zero defaults.
    if constexpr (requires { v.seq; }) {
        o.count = v.seq.element_count;
        o.highest = v.seq.highest_index;
        o.touched = v.seq.touched;
        o.capacity = v.seq.capacity();
    }
    // Taken after the read, so it gives the packet's size as the reader left it, not the view's
    // span.
    o.kept = v.size_in_words();
    return o;
}

template <class View>
std::string print(const unsigned* begin, const unsigned* end, bool braceless)
{
    std::ostringstream os;
    if (braceless) scanlib::set_tvk_braceless(os);
    os << View(begin, end);
    return os.str();
}

} // namespace

outcome read_packet(unsigned type, std::istream& is, std::vector<unsigned>& words, std::size_t view_words)
{
    switch (type) {
#define READTEST_CASE(index, name)                                                                     \
    case index:                                                                                        \
        return run<scanlib::name<unsigned int*>>(is, words, view_words);
        SCANLIB_READER_PACKET_TYPES(READTEST_CASE)
#undef READTEST_CASE
    default:
        // Types outside the reader list throw rather than return a default outcome.
        throw std::invalid_argument("no text reader for this type");
    }
}

std::string print_members(unsigned type, const unsigned* begin, const unsigned* end, bool braceless)
{
    switch (type) {
#define READTEST_CASE(index, name)                                                                     \
    case index:                                                                                        \
        return print<scanlib::name<unsigned int const*>>(begin, end, braceless);
        SCANLIB_READER_PACKET_TYPES(READTEST_CASE)
#undef READTEST_CASE
    default:
        throw std::invalid_argument("no text reader for this type");
    }
}

} // namespace readtest
