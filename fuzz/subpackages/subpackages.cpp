// Fuzz target of the sub-package decoders: the first byte picks the version
// (bit 0: version 3) and the waveform skip flag (bit 1); then packets, each a
// length byte (payload words) and the payload's little-endian words, cut
// short at the end of the input. Each payload sits in an allocation of
// exactly its size; every emitted value form is read field by field.
#include "scanlib/decompressor.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

struct reader {
    unsigned long sum = 0;

    template <class V>
    void keep(const V& v)
    {
        V::members(
            [this](const auto& f) {
                if constexpr (requires { f.size(); }) {
                    for (auto const& r : f) std::remove_cvref_t<decltype(r)>::members([this](auto x) { sum += x; }, r);
                } else {
                    sum += static_cast<unsigned long>(f);
                }
            },
            v);
        const scanlib::tvk_packet p(v);
        sum += p.size();
    }
    void emit_shot(const scanlib::laser_shot_2angles<void>& v) { keep(v); }
    void emit_shot_rad(const scanlib::laser_shot_2angles_rad<void>& v) { keep(v); }
    void emit_shot_hr(const scanlib::laser_shot_2angles_hr<void>& v) { keep(v); }
    void emit_echo(const scanlib::echo<void>& v) { keep(v); }
    void emit_sdg_channel_header(const scanlib::sbl_dg_channel_header_1<void>& v) { keep(v); }
    void emit_sdg_channel_data_compressed(const scanlib::sbl_dg_channel_data_compressed<void>& v) { keep(v); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1) return 0;
    const bool v3 = data[0] & 1;
    reader owner;
    scanlib::decompressor<reader> d(&owner, data[0] & 2);
    std::size_t at = 1;
    while (at < size) {
        std::size_t n = data[at++];
        n = std::min(n, (size - at) / 4);
        std::vector<unsigned int> words(n);
        if (n) std::memcpy(words.data(), data + at, 4 * n);
        at += 4 * n;
        const unsigned int* b = words.data();
        const unsigned int* e = b + n;
        try {
            if (v3)
                d.decompress(scanlib::packed_shot_echos_sbl_hr<const unsigned int*>(b, e));
            else
                d.decompress(scanlib::packed_shot_echos_hr<const unsigned int*>(b, e));
        } catch (const std::runtime_error&) {
        }
        if (n == 0 && at >= size) break;
    }
    [[maybe_unused]] static volatile unsigned long sink;
    sink = owner.sum;
    return 0;
}
