// A waveform layer that keeps a copy of every waveform it is handed, and
// helpers that build the digitiser's packets for its tests.
#pragma once

#include "scanlib/wave.hpp"

#include "../support/scan_builder.hpp"

#include <array>
#include <cstdint>
#include <type_traits>
#include <stdexcept>
#include <string>
#include <vector>

namespace wave_test {

// The collector exposes the base's protected state through the using declarations below, so tests
// can inspect and change it directly.
class collector : public scanlib::wave {
public:
    // sync and expand go to scanlib::wave unchanged.
    explicit collector(bool sync = false, bool expand = true) : scanlib::wave(sync, expand) {}

    // shot_seen is a snapshot of the base's shot fields, taken at each on_shot call.
    struct shot_seen {
        double time;
        double origin[3];
        double direction[3];
        double line_angle;
    };
    // got holds copies of the waveforms, so they stay valid after the base reuses w.
    std::vector<waveform> got;
    std::vector<shot_seen> shots;
    // throw_at is compared with calls before the increment, so 0 throws on the first call and -1
    // never throws. The throwing call still counts but adds nothing to got.
    int throw_at = -1;  // on_wave call (0-based) that throws
    int calls = 0;

    void on_wave(waveform& w) override
    {
        if (calls++ == throw_at) throw std::runtime_error("on_wave failed");
        got.push_back(w);
    }
    void on_shot() override
    {
        shot_seen s{shot_time, {}, {}, line_angle};
        for (int i = 0; i < 3; ++i) {
            s.origin[i] = beam_origin[i];
            s.direction[i] = beam_direction[i];
        }
        shots.push_back(s);
    }

    // feed wraps one packet in a fresh scan_builder and dispatches it at once. The collector's
    // state carries over between calls, and feed returns *this so calls can be chained.
    template <template <class> class P>
    collector& feed(const P<void>& v)
    {
        testsupport::scan_builder b;
        b.add(v);
        b.dispatch(*this);
        return *this;
    }

    using wave::channel_mask;
    using wave::channels;
    using wave::clock;
    using wave::hr_counter_unit;
    using wave::pending_waveforms;
    using wave::reference_channel_index;
    using wave::t_null_pdae;
    using wave::table_0_10;
    using wave::table_1_11;
    using wave::table_2_12;
    using wave::table_3_13;
};

// The name buffer is zeroed and then filled with at most 32 characters, so a 32-character name has
// no terminator. The rate is per second, the wavelength is in nanometres and the width defaults to
// 12 bits.
inline scanlib::sbl_dg_channel<void> channel_packet(unsigned index, const std::string& name, double rate,
                                                   float delta_st = 0.0f, float wavelength_nm = 0.0f,
                                                   unsigned bits = 12)
{
    scanlib::sbl_dg_channel<void> c{};
    c.f1 = static_cast<unsigned char>(index);
    c.f2 = {};
    for (std::size_t i = 0; i < name.size() && i < 32; ++i) c.f2[i] = name[i];
    c.f3 = static_cast<unsigned char>(bits);
    c.f4 = rate;
    c.f5 = delta_st;
    c.f6 = wavelength_nm;
    return c;
}

// Units with the high-resolution counter, the simulated wheel and three
// channels (high, low and super-high power) sampled at 2 GHz.
inline testsupport::scan_builder channel_setup()
{
    // The builder is returned unsent; the caller adds further packets and dispatches it. No
    // reference channel is added here.
    testsupport::scan_builder b;
    scanlib::units_3<void> u{};
    u.f1 = 0.00025f;
    u.f2 = 16384;
    u.f3 = 1u << 22;
    u.f4 = 1e-7f;
    u.f5 = 0.01f;
    u.f6 = static_cast<float>(1e-7 / 524288);
    u.f7 = 49;
    b.add(u);
    b.add(testsupport::wheel_packet());
    b.add(channel_packet(0, "high_power", 2e9));
    b.add(channel_packet(1, "low_power", 2e9));
    b.add(channel_packet(2, "super_high_power", 2e9));
    return b;
}

// Each stats triple is narrowed into a record: the first value to unsigned char, the second as is
// and the third to unsigned short.
inline scanlib::sbl_dg_channel_header_1<void> header_1(std::uint64_t counter,
                                                     std::vector<std::array<unsigned, 3>> stats = {})
{
    scanlib::sbl_dg_channel_header_1<void> h{};
    h.f1 = counter;
    for (const auto& s : stats) {
        scanlib::sbl_dg_channel_header_1_record<void> r{};
        r.r1 = static_cast<unsigned char>(s[0]);
        r.r2 = s[1];
        r.r3 = static_cast<unsigned short>(s[2]);
        h.seq.push_back(r);
    }
    return h;
}

// The same builder serves any data-packet revision P: the width is converted to whatever type f4
// has there, and each word becomes one record.
template <template <class> class P>
P<void> data_packet(int first, unsigned channel, unsigned valid, unsigned width, const std::vector<std::uint32_t>& words)
{
    P<void> d{};
    d.f1 = static_cast<short>(first);
    d.f2 = static_cast<unsigned char>(channel);
    d.f3 = static_cast<unsigned char>(valid);
    d.f4 = static_cast<decltype(d.f4)>(width);
    for (const auto w : words) {
        typename std::remove_reference_t<decltype(d.seq)>::value_type r{};
        r.r1 = w;
        d.seq.push_back(r);
    }
    return d;
}

// f1 holds the text length, and each character becomes one record with no terminator appended.
inline scanlib::tvk_parameters<void> parameters_packet(const std::string& text)
{
    scanlib::tvk_parameters<void> t{};
    t.f1 = static_cast<std::uint32_t>(text.size());
    for (const char c : text) {
        scanlib::tvk_parameters_record<void> r{};
        r.r1 = c;
        t.seq.push_back(r);
    }
    return t;
}

// Writes samples of `width` bits back to back, least significant bit first.
struct bit_writer {
    std::vector<std::uint32_t> words;
    // bits counts every bit written so far; bits / 32 picks the word and bits % 32 the position
    // inside it.
    std::uint64_t bits = 0;
    // put writes the low width bits of v and appends a zero word whenever a bit crosses into a new
    // one. For example, three 12-bit samples fill bits 0 to 35, so the third sample spans word 0
    // and word 1, and valid() then returns 4.
    void put(std::uint32_t v, unsigned width)
    {
        for (unsigned i = 0; i < width; ++i, ++bits) {
            if (bits / 32 >= words.size()) words.push_back(0);
            if ((v >> i) & 1u) words[bits / 32] |= 1u << (bits % 32);
        }
    }
    // Valid bits of the last word as the packets give it (0: all 32).
    unsigned valid() const { return static_cast<unsigned>(bits % 32); }
};

} // namespace wave_test
