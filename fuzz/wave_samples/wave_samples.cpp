// The three sample decoders over arbitrary words. Input: a kind byte (0
// bit-packed, 1 compressed groups, 2 legacy 16-bit records), a width byte, a
// byte for the valid bits of the last word and one for the start bit, then
// the words. The packed decoder is checked against a bit-by-bit reading, and
// no decoder may give more samples than the bits allow.
#include "scanlib/wave.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Bit j of the words, 0 beyond them.
unsigned bit_at(const std::vector<unsigned>& w, std::uint64_t j)
{
    return j / 32 < w.size() ? (w[j / 32] >> (j % 32)) & 1u : 0u;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 4) return 0;
    const unsigned kind = data[0] % 3;
    const unsigned width = data[1];
    const unsigned valid = data[2] % 32;
    const unsigned start = data[3] % 32;
    data += 4;
    size -= 4;
    std::vector<unsigned> words((size + 3) / 4, 0u);
    if (size) std::memcpy(words.data(), data, size);
    const std::uint64_t n = words.size();
    const std::uint64_t bits = n == 0 ? 0 : (n - 1) * 32 + (valid == 0 ? 32 : valid);
    const std::uint64_t stream = bits > start ? bits - start : 0;
    const scanlib::sample_cursor from(words.data(), static_cast<std::uint8_t>(start));
    const unsigned* end = words.data() + words.size();
    std::vector<std::uint16_t> out{0xABCD};  // decoders append
    std::size_t got = 0;
    switch (kind) {
    case 0: {
        got = scanlib::decode_packed_samples(from, end, stream, width, out);
        if (width == 0 || width > 16) {
            if (got != 0) std::abort();
            break;
        }
        if (got != (stream + width - 1) / width) std::abort();
        for (std::size_t i = 0; i < got; ++i) {
            unsigned v = 0;
            for (unsigned b = 0; b < width; ++b) v |= bit_at(words, start + i * width + b) << b;
            if (out[1 + i] != v) std::abort();
        }
        break;
    }
    case 1:
        got = scanlib::decode_compressed_samples(from, end, stream, out);
        if (got > stream) std::abort();
        break;
    default: {
        const std::size_t records = static_cast<std::size_t>(stream / 16);
        got = scanlib::decode_legacy_samples(from, end, records, out);
        if (got > 16 * records) std::abort();
        break;
    }
    }
    if (out.size() != got + 1 || out[0] != 0xABCD) std::abort();
    return 0;
}
