// The frame decoder over arbitrary bytes. The first byte picks the preamble
// flag, a tiny or the reader's ring, and the delivery sizes of the source.
// Every packet handed out must open with a start word, and re-framing the
// packets and decoding them again must give the same packets.
#include "scanlib/arraysink.hpp"
#include "scanlib/faultbase.hpp"
#include "scanlib/tvkframe.hpp"

#include "../../tests/support/byte_source.hpp"
#include "../../tests/support/frames.hpp"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

using scanlib::basic_buffer;

namespace {

// With `go_on`, a fault does not end the decoding: the decoder must then
// make progress, so there can be at most one fault per input word.
std::vector<std::vector<unsigned int>> decode(std::shared_ptr<scanlib::basic_rconnection> src,
                                              std::uint64_t size, std::uint64_t headroom,
                                              bool with_preamble, bool seek_back,
                                              bool go_on = false, std::size_t input_words = 0)
{
    std::vector<std::vector<unsigned int>> packets;
    scanlib::decoder_tvkframe dec(std::move(src), size, headroom, with_preamble);
    basic_buffer<unsigned int*> b;
    bool sought = false;
    std::size_t faults = 0;
    for (int i = 0; i < 100000 && !dec.ended(); ++i) {
        try {
            dec.get(b);
        } catch (const scanlib::scanlib_exception&) {
            if (!go_on || dec.exhausted() || dec.preamble_pending()) throw;
            if (++faults > input_words + 1) std::abort();
            continue;
        }
        if (b.empty()) continue;
        if (b.begin[0] <= 0xFFFFFF00u) std::abort();
        packets.emplace_back(b.begin, b.end);
        if (seek_back && !sought && packets.size() == 2) {
            sought = true;
            dec.seekg(0);
            packets.clear();
        }
    }
    return packets;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1) return 0;
    const std::uint8_t mode = data[0];
    ++data;
    --size;
    const bool with_preamble = mode & 1;
    std::vector<std::size_t> pattern;
    if (mode & 2) pattern = {1u + (mode >> 5), 3, 7, 2};
    const std::uint64_t ring_size = (mode & 4) ? 16 : 0x400;
    const std::uint64_t headroom = (mode & 4) ? 4 : 0x154;

    std::vector<std::vector<unsigned int>> packets;
    try {
        packets = decode(std::make_shared<testsupport::byte_source>(data, size, pattern), ring_size,
                         headroom, with_preamble, mode & 8, mode & 16, size / 4);
    } catch (const scanlib::scanlib_exception&) {
        return 0;
    }

    // Frame the packets again and read them back (the writer takes packets
    // of up to 0xFFFF framed words).
    std::size_t framed = 0;
    for (auto const& p : packets) framed += 2 * p.size();
    if (framed >= 0xFFFF) return 0;
    const std::vector<char> out = testsupport::frame_packets(packets, true);
    std::vector<std::uint8_t> bytes(out.begin(), out.end());
    auto again = decode(std::make_shared<testsupport::byte_source>(bytes), 16, 4, true, false);
    if (again != packets) std::abort();
    return 0;
}
