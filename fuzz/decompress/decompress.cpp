// Fuzz target of the decompressor: the input is a run of packets, each a
// selector byte (the packed type, or a plain echo), a length byte (payload
// words) and the payload's little-endian words, cut short at the end of the
// input. Every emitted value form is read field by field and encoded again
// as the compressed input stream does.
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
                if constexpr (requires { f.size(); })
                    sum += f.size();
                else
                    sum += static_cast<unsigned long>(f);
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

const scanlib::package_id ids[] = {{48, 0}, {66, 0}, {93, 0}, {46, 0}, {64, 0}, {52, 0}, {47, 0}, {65, 0}, {92, 0},
                                   {45, 0}, {63, 0}, {63, 1}, {51, 0}, {108, 0}, {86, 0}, {109, 0}, {42, 0}};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    reader owner;
    scanlib::decompressor<reader> d(&owner);
    std::size_t at = 0;
    while (at + 2 <= size) {
        const scanlib::package_id id = ids[data[at] % (sizeof ids / sizeof ids[0])];
        std::size_t n = data[at + 1];
        at += 2;
        n = std::min(n, (size - at) / 4);
        std::vector<unsigned int> words(n);
        if (n) std::memcpy(words.data(), data + at, 4 * n);
        at += 4 * n;
        const scanlib::tvk_packet p(id, words.data(), words.data() + words.size());
        try {
            d.decompress(p);
        } catch (const std::range_error&) {
        } catch (const std::runtime_error&) {
        }
    }
    [[maybe_unused]] static volatile unsigned long sink;
    sink = owner.sum;
    return 0;
}
