// Packet text output of arbitrary streams: every framed packet goes to two
// packet printers, one on a classic-locale string stream (text formatted
// directly) and one on a stream whose unnamed locale formats like the classic
// one (text through the standard inserters); both must write the same lines.
// The first byte picks the braceless flag, the length checks, a selector and
// (bit 7) whether each packet is first copied out of the decoder's ring into
// an allocation of exactly its size.
// Only the decoder's own exceptions may leave a dispatch.
#include "scanlib/faultbase.hpp"
#include "scanlib/pktdecoder.hpp"
#include "scanlib/pktprinter.hpp"
#include "scanlib/streamflags.hpp"
#include "scanlib/tvkframe.hpp"

#include "../../tests/support/byte_source.hpp"
#include "../../tests/support/exact_copy.hpp"

#include <cstdint>
#include <cstdlib>
#include <locale>
#include <sstream>
#include <stdexcept>

namespace {

bool dispatch(scanlib::ostream_packets& p, const unsigned int* begin, const unsigned int* end)
{
    try {
        p.dispatch(begin, end);
    } catch (const std::range_error&) {
        return false;
    } catch (const scanlib::packet_error&) {
        return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1) return 0;
    const std::uint8_t mode = data[0];
    ++data;
    --size;

    std::ostringstream direct, standard;
    standard.imbue(std::locale(std::locale::classic(), new std::numpunct<char>()));
    if (mode & 1) {
        scanlib::set_tvk_braceless(direct);
        scanlib::set_tvk_braceless(standard);
    }
    scanlib::ostream_packets a(&direct), b(&standard);
    a.check_lengths = b.check_lengths = (mode & 2) != 0;
    if (mode & 4) a.selector = b.selector = scanlib::select_scan;
    if (mode & 8) a.selector = b.selector = scanlib::select_attribute;
    if (mode & 16) {
        a.selector.reset(scanlib::package_id::header);
        b.selector.reset(scanlib::package_id::header);
    }

    scanlib::decoder_tvkframe dec(std::make_shared<testsupport::byte_source>(data, size), 0x400, 0x154, false);
    scanlib::basic_buffer<unsigned int*> buf;
    testsupport::exact_copy copy;
    try {
        for (int i = 0; i < 100000 && !dec.ended(); ++i) {
            dec.get(buf);
            if (buf.empty()) continue;
            const unsigned int* begin = buf.begin;
            const unsigned int* end = buf.end;
            if (mode & 0x80) copy.take(begin, end);
            if (dispatch(a, begin, end) != dispatch(b, begin, end)) std::abort();
        }
    } catch (const scanlib::scanlib_exception&) {
        // framing faults
    }
    if (direct.str() != standard.str()) std::abort();
    return 0;
}
