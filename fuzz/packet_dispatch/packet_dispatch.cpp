// Decode-and-dispatch of arbitrary streams: every framed packet goes to a
// decoder that reads every member of every view it is handed (by building
// the value form from it), and to a packet encoder writing into a frame
// encoder. The first byte picks the length checks, a selector and (bit 7)
// whether each packet is first copied out of the decoder's ring into an
// allocation of exactly its size.
#include "scanlib/arraysink.hpp"
#include "scanlib/faultbase.hpp"
#include "scanlib/pktdecoder.hpp"
#include "scanlib/pktencoder.hpp"
#include "scanlib/tvkframe.hpp"

#include "../../tests/support/byte_source.hpp"
#include "../../tests/support/exact_copy.hpp"
#include "../../tests/support/member_readers.hpp"

#include <cstdint>
#include <stdexcept>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1) return 0;
    const std::uint8_t mode = data[0];
    ++data;
    --size;
    testsupport::member_reader r;
    r.check_lengths = mode & 1;
    if (mode & 2) r.selector = scanlib::select_packed;
    if (mode & 4) r.selector.reset(scanlib::package_id::header);

    std::vector<char> out;
    auto con = std::make_shared<scanlib::vector_wconnection>(out);
    // A small headroom makes the encoder meet packets that do not fit.
    scanlib::encoder_tvkframe sink(con, (mode & 8) ? 64 : 0x20000, (mode & 8) ? 24 : 0x10000, false);
    scanlib::encoder_packets enc(&sink);
    enc.check_lengths = mode & 16;

    scanlib::decoder_tvkframe dec(std::make_shared<testsupport::byte_source>(data, size), 0x400,
                                  0x154, false);
    scanlib::basic_buffer<unsigned int*> b;
    testsupport::exact_copy copy;
    try {
        for (int i = 0; i < 100000 && !dec.ended(); ++i) {
            dec.get(b);
            if (b.empty()) continue;
            const unsigned int* begin = b.begin;
            const unsigned int* end = b.end;
            if (mode & 0x80) copy.take(begin, end);
            try {
                r.dispatch(begin, end);
            } catch (const std::range_error&) {
            } catch (const std::out_of_range&) {
            } catch (const scanlib::scanlib_exception&) {
            }
            try {
                enc.dispatch(begin, end);
            } catch (const std::range_error&) {
            } catch (const std::out_of_range&) {
            } catch (const scanlib::scanlib_exception&) {
            }
        }
    } catch (const scanlib::scanlib_exception&) {
        // framing faults
    }
    return 0;
}
