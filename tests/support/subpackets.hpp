// A writer of sub-package packets (packed_shot_echos_hr, version 2, and
// packed_shot_echos_sbl_hr, version 3) for tests, fuzz seeds and benchmarks:
// the library reads them and writes none.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace testsupport {

class subpackets {
public:
    explicit subpackets(int version) : v3_(version == 3) {}

    std::vector<std::uint32_t> words;

    // One waveform channel header element.
    struct element {
        std::uint32_t a, b, c;
    };

    void full_shot(std::uint64_t s1, std::uint32_t s2, std::uint32_t s3)
    {
        open(3, v3_ ? 0 : 1);
        put(3, 49, s1);
        put(52, 22, s2);
        put(74, 22, s3);
    }
    void shot_step(std::uint32_t dt, std::int32_t d2, std::int32_t d3)
    {
        open(2, v3_ ? 1 : 2);
        put(3, 29, dt);
        put(32, 16, static_cast<std::uint32_t>(d2));
        put(48, 16, static_cast<std::uint32_t>(d3));
    }
    void small_step(std::int32_t ddt, std::int32_t dd2, std::int32_t dd3)
    {
        open(1, v3_ ? 2 : 3);
        put(3, 18, static_cast<std::uint32_t>(ddt));
        put(21, 6, static_cast<std::uint32_t>(dd2));
        put(27, 5, static_cast<std::uint32_t>(dd3));
    }
    void full_echo(std::int32_t e1, std::uint32_t e2, std::uint32_t x, std::int32_t e5)
    {
        open(3, v3_ ? 3 : 4);
        put(3, 26, static_cast<std::uint32_t>(e1));
        put(29, 16, e2);
        put(45, 16, x);
        put(61, 16, static_cast<std::uint32_t>(e5));
    }
    void echo_step(std::int32_t d1, std::int32_t d2, std::int32_t d3, std::int32_t d5)
    {
        open(2, v3_ ? 4 : 5);
        put(3, 26, static_cast<std::uint32_t>(d1));
        put(29, 14, static_cast<std::uint32_t>(d2));
        put(43, 10, static_cast<std::uint32_t>(d3));
        put(53, 11, static_cast<std::uint32_t>(d5));
    }
    // Version 2 only: the end tag.
    void end() { open(1, 0); }
    // Version 3 only: a channel header (tag 5) and channel data (tag 7).
    void header(std::uint32_t h2, const std::vector<element>& elements)
    {
        open(1 + elements.size(), 5);
        put(3, 16, h2);
        put(29, 3, elements.size());
        for (std::size_t i = 0; i < elements.size(); ++i) {
            const std::size_t at = 32 * (1 + i);
            put(at, 4, elements[i].a);
            put(at + 4, 18, elements[i].b);
            put(at + 22, 10, elements[i].c);
        }
    }
    void data(std::int32_t f1, std::uint32_t f2, std::uint32_t f3, std::uint32_t f4,
              const std::vector<std::uint32_t>& samples)
    {
        open(2 + samples.size(), 7);
        put(3, 10, samples.size());
        put(32, 16, static_cast<std::uint32_t>(f1));
        put(48, 4, f2);
        put(52, 5, f3);
        put(57, 7, f4);
        for (std::size_t i = 0; i < samples.size(); ++i) put(32 * (2 + i), 32, samples[i]);
    }
    // A tag word of its own (an unknown tag, or a sub-package cut short).
    void raw(std::uint32_t word) { words.push_back(word); }

private:
    // Starts a sub-package of n zero words with its tag.
    void open(std::size_t n, std::uint32_t tag)
    {
        start_ = words.size();
        words.resize(start_ + n, 0u);
        put(0, 3, tag);
    }
    // Writes the low `width` bits of v at bit `at` of the current sub-package.
    void put(std::size_t at, unsigned width, std::uint64_t v)
    {
        for (unsigned i = 0; i < width; ++i) {
            const std::size_t bit = at + i;
            if ((v >> i) & 1u) words[start_ + bit / 32] |= 1u << (bit % 32);
        }
    }

    bool v3_;
    std::size_t start_ = 0;
};

// Encodes hr shots and echoes as sub-packages, each in the smallest form that
// carries it exactly, tracking the running values the reader keeps. An item
// that no form carries (s1 of 49 bits or more, s2 or s3 of 22 bits or more in
// a full shot, e1 beyond 26 bits, e4 not 0) is not encodable: false.
class subpacket_encoder {
public:
    explicit subpacket_encoder(int version) : out(version) {}

    subpackets out;

    bool shot(std::uint64_t s1, std::uint32_t s2, std::uint32_t s3)
    {
        s2 &= 0xFFFFFFu;
        const std::uint64_t dt = s1 - s1_;
        const auto d2 = sign24(s2 - s2_);
        const auto d3 = static_cast<std::int32_t>(s3 - s3_);
        const auto ddt = static_cast<std::int64_t>(static_cast<std::int32_t>(static_cast<std::uint32_t>(dt) - dt_));
        if (s1 >= s1_ && dt < (1ull << 32) && static_cast<std::uint32_t>(dt_ + ddt) == dt && fits(ddt, 18) &&
            fits(d2 - d2_, 6) && fits(std::int64_t{d3} - d3_, 5)) {
            out.small_step(static_cast<std::int32_t>(ddt), d2 - d2_, d3 - d3_);
        } else if (s1 >= s1_ && dt < (1ull << 29) && fits(d2, 16) && fits(d3, 16)) {
            out.shot_step(static_cast<std::uint32_t>(dt), d2, d3);
            dt_ = static_cast<std::uint32_t>(dt);
            d2_ = d2;
            d3_ = d3;
        } else if (s1 < (1ull << 49) && s2 < (1u << 22) && s3 < (1u << 22)) {
            out.full_shot(s1, s2, s3);
        } else {
            return false;
        }
        s1_ = s1;
        s2_ = s2;
        s3_ = s3;
        return true;
    }

    bool echo(std::int32_t e1, std::uint16_t e2, std::int16_t e3, std::uint16_t e4, std::int16_t e5)
    {
        if (e4 != 0) return false;
        const std::int64_t d1 = std::int64_t{e1} - e1_;
        const auto d2 = static_cast<std::int16_t>(e2 - e2_);
        const auto d3 = static_cast<std::int16_t>(static_cast<std::int16_t>(e3 - e3_) - d2);
        const auto d5 = static_cast<std::int16_t>(e5 - e5_);
        if (have_echo_ && fits(d1, 26) && fits(d2, 14) && fits(d3, 10) && fits(d5, 11)) {
            out.echo_step(static_cast<std::int32_t>(d1), d2, d3, d5);
        } else if (fits(e1, 26)) {
            out.full_echo(e1, e2, static_cast<std::uint16_t>(e3 - e2), e5);
        } else {
            return false;
        }
        have_echo_ = true;
        e1_ = e1;
        e2_ = e2;
        e3_ = e3;
        e5_ = e5;
        return true;
    }

private:
    static bool fits(std::int64_t v, unsigned bits)
    {
        return v >= -(std::int64_t{1} << (bits - 1)) && v < (std::int64_t{1} << (bits - 1));
    }
    static std::int32_t sign24(std::uint32_t v)
    {
        v &= 0xFFFFFFu;
        return v & 0x800000u ? static_cast<std::int32_t>(v) - 0x1000000 : static_cast<std::int32_t>(v);
    }

    std::uint64_t s1_ = 0;
    std::uint32_t s2_ = 0, s3_ = 0, dt_ = 0;
    std::int32_t d2_ = 0, d3_ = 0;
    bool have_echo_ = false;
    std::int32_t e1_ = 0;
    std::uint16_t e2_ = 0;
    std::int16_t e3_ = 0, e5_ = 0;
};

} // namespace testsupport
