// Decode-and-dispatch of arbitrary packet streams into a compressed packet
// layer whose subclass reads every member of every view it is handed, rebuilt
// or not (by building the value form from it), and hands the packed types on
// to the layer. The first byte picks the length checks, the waveform skip
// flag, a selector and (bit 7) whether each packet is first copied out of the
// decoder's ring into an allocation of exactly its size.
#include "scanlib/compressed_packets.hpp"
#include "scanlib/faultbase.hpp"
#include "scanlib/tvkframe.hpp"

#include "../../tests/support/byte_source.hpp"
#include "../../tests/support/exact_copy.hpp"
#include "../../tests/support/member_readers.hpp"

#include <cstdint>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1) return 0;
    const std::uint8_t mode = data[0];
    ++data;
    --size;
    testsupport::compressed_member_reader r(mode & 2);
    r.check_lengths = mode & 1;
    if (mode & 4) r.selector = scanlib::select_packed;
    if (mode & 8) r.selector.reset(scanlib::package_id::laser_shot_2angles);

    scanlib::decoder_tvkframe dec(std::make_shared<testsupport::byte_source>(data, size), 0x400, 0x154, false);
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
            } catch (const std::runtime_error&) {
                // unknown or truncated sub-packages
            }
        }
    } catch (const scanlib::scanlib_exception&) {
        // framing faults
    }
    [[maybe_unused]] static volatile std::uint64_t sink;
    sink = r.seen + r.packet_count();
    return 0;
}
