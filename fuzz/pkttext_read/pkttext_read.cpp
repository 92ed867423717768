// Packet text read by id of arbitrary text: bytes 0-1 choose the main id
// (little-endian), byte 2 the sub id, byte 3 the text form (bit 0 braceless);
// the rest is the text. The reader works in a vector of the type's working
// size (a store past it is caught by the sanitizer); accepted words print and
// read back to the same text.
#include "scanlib/pkttext.hpp"
#include "scanlib/streamflags.hpp"

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string print(const std::vector<unsigned>& w, unsigned main, unsigned sub, bool braceless)
{
    std::ostringstream os;
    if (braceless) scanlib::set_tvk_braceless(os);
    scanlib::pktschema_write(w.data(), w.data() + w.size(), main, sub, os);
    return os.str();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 4) return 0;
    const unsigned main = data[0] | (unsigned(data[1]) << 8);
    const unsigned sub = data[2];
    const bool braceless = data[3] & 1;
    std::istringstream is(std::string(reinterpret_cast<const char*>(data + 4), size - 4));
    if (braceless) scanlib::set_tvk_braceless(is);
    std::vector<unsigned> words;
    if (!scanlib::pktschema_read(words, main, sub, is)) return 0;
    // An id of no known type is read as raw words but has no text form of
    // its own to print back.
    if (static_cast<unsigned>(scanlib::package_id(main, sub)) == 0) return 0;
    const std::string first = print(words, main, sub, braceless);
    std::istringstream again(first + "\n");
    if (braceless) scanlib::set_tvk_braceless(again);
    std::vector<unsigned> back;
    if (!scanlib::pktschema_read(back, main, sub, again)) std::abort();
    if (print(back, main, sub, braceless) != first) std::abort();
    return 0;
}
