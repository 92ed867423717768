// The compressor's range limits, each at its bound and one past it: a value
// that fits goes into the open frame, one past starts a new key, and both come
// back unchanged. Expected packets are worked out from the packed layouts.
#include "scanlib/ctvkflow.hpp"

#include "../support/roundtrip.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using scanlib::package_id;
using testsupport::plain;
using words = std::vector<std::uint32_t>;

namespace {

const package_id lr_key(45, 0), lr_frame(46, 0), rd_key(51, 0), rd_frame(52, 0), hr_key(63, 0), hr_frame(64, 0);
const package_id echo_key(47, 0), echo_frame(48, 0), hr_echo_key(65, 0), hr_echo_frame(66, 0);
const package_id meas_stop(32, 0);

enum kind { lr, rd, hr };
const char* const kind_names[] = {"lr", "rd", "hr"};

plain shot(kind k, std::uint64_t s1, std::uint32_t s2, std::uint32_t s3)
{
    switch (k) {
    case lr: return {package_id(10, 2), {static_cast<std::uint32_t>(s1), s2, s3}};
    case rd: return {package_id(20, 0), {static_cast<std::uint32_t>(s1), s2, s3, 0x4D2}};
    default:
        return {package_id(67, 0), {static_cast<std::uint32_t>(s1), static_cast<std::uint32_t>(s1 >> 32), s2 << 8, s3}};
    }
}

plain ech(std::int32_t f1, std::uint16_t f2, std::int16_t f3, std::uint16_t f4, std::int16_t f5)
{
    return {package_id(42, 0),
            {static_cast<std::uint32_t>(f1), f2 | (std::uint32_t{static_cast<std::uint16_t>(f3)} << 16),
             f4 | (std::uint32_t{static_cast<std::uint16_t>(f5)} << 16)}};
}

plain stop() { return {meas_stop, {}}; }

package_id key_of(kind k) { return k == lr ? lr_key : k == rd ? rd_key : hr_key; }
package_id frame_of(kind k) { return k == lr ? lr_frame : k == rd ? rd_frame : hr_frame; }

std::vector<package_id> ids_of(const std::vector<plain>& v)
{
    std::vector<package_id> ids;
    for (auto const& p : v) ids.push_back(p.id);
    return ids;
}

std::string check_roundtrip(const std::vector<plain>& input)
{
    return testsupport::check_roundtrip(testsupport::expect_roundtrip(input),
                                        testsupport::expand_all(testsupport::compress_all(input)));
}

// Field 1 of the header may step at most this far.
std::int64_t max_dt(kind k) { return k == hr ? (1 << 28) - 1 : 255; }
// The second difference of field 1 in an entry.
std::int64_t max_ddt(kind k) { return k == hr ? 131071 : 1; }

struct limit_case {
    std::string name;
    std::vector<plain> input;
    std::vector<package_id> output;
};

void run(const std::vector<limit_case>& cases)
{
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ids_of(testsupport::compress_all(c.input)), c.output);
        EXPECT_EQ(check_roundtrip(c.input), "");
    }
}

} // namespace

// A key shot, then a shot that differs from it by the limit (the frame opens)
// or by one more (a second key).
TEST(CompressorLimits, HeaderDifferences)
{
    const std::uint64_t t0 = 5000;
    const std::uint32_t a0 = 100000, b0 = 200000;
    std::vector<limit_case> cases;
    for (kind k : {lr, rd, hr}) {
        const std::string n = kind_names[k];
        const std::vector<package_id> fits{key_of(k), frame_of(k), meas_stop}, not_fit{key_of(k), key_of(k), meas_stop};
        auto add = [&](const std::string& what, std::int64_t dt, std::int64_t d2, std::int64_t d3, bool fit) {
            cases.push_back({n + " " + what,
                             {shot(k, t0, a0, b0),
                              shot(k, static_cast<std::uint64_t>(static_cast<std::int64_t>(t0) + dt),
                                   static_cast<std::uint32_t>(a0 + d2), static_cast<std::uint32_t>(b0 + d3)),
                              stop()},
                             fit ? fits : not_fit});
        };
        add("dt at its limit", max_dt(k), 0, 0, true);
        add("dt one past", max_dt(k) + 1, 0, 0, false);
        add("dt zero", 0, 0, 0, true);
        add("dt negative", -1, 0, 0, false);
        for (int sign : {1, -1}) {
            const std::string s = sign > 0 ? " +" : " -";
            add("d2" + s + "32767", 1, sign * 32767, 0, true);
            add("d2" + s + "32768", 1, sign * 32768, 0, false);
            add("d3" + s + "32767", 1, 0, sign * 32767, true);
            add("d3" + s + "32768", 1, 0, sign * 32768, false);
        }
    }
    run(cases);
}

// A key, a header shot with constant steps, and a shot whose second
// difference is at the limit (an entry) or one past (the frame closes and the
// shot becomes a key).
TEST(CompressorLimits, EntryDifferences)
{
    const std::uint32_t a0 = 100000, b0 = 200000;
    const std::int64_t d2 = 40, d3 = -30;
    std::vector<limit_case> cases;
    for (kind k : {lr, rd, hr}) {
        const std::string n = kind_names[k];
        const std::int64_t dt = k == hr ? 200000 : 100;
        const std::vector<package_id> fits{key_of(k), frame_of(k), meas_stop},
            not_fit{key_of(k), frame_of(k), key_of(k), meas_stop};
        auto add = [&](const std::string& what, std::int64_t ddt, std::int64_t dd2, std::int64_t dd3, bool fit) {
            const std::uint64_t t0 = 7000;
            cases.push_back({n + " " + what,
                             {shot(k, t0, a0, b0), shot(k, t0 + dt, static_cast<std::uint32_t>(a0 + d2), static_cast<std::uint32_t>(b0 + d3)),
                              shot(k, static_cast<std::uint64_t>(static_cast<std::int64_t>(t0) + 2 * dt + ddt),
                                   static_cast<std::uint32_t>(a0 + 2 * d2 + dd2), static_cast<std::uint32_t>(b0 + 2 * d3 + dd3)),
                              stop()},
                             fit ? fits : not_fit});
        };
        for (int sign : {1, -1}) {
            const std::string s = sign > 0 ? " +" : " -";
            add("ddt" + s + "limit", sign * max_ddt(k), 0, 0, true);
            add("ddt" + s + "one past", sign * (max_ddt(k) + 1), 0, 0, false);
            add("dd2" + s + "15", 0, sign * 15, 0, true);
            add("dd2" + s + "16", 0, sign * 16, 0, false);
            add("dd3" + s + "15", 0, 0, sign * 15, true);
            add("dd3" + s + "16", 0, 0, sign * 16, false);
        }
    }
    run(cases);
}

// 130 shots with constant steps are a key and a frame of 128 entries; the
// 131st starts a new key.
TEST(CompressorLimits, EntriesPerFrame)
{
    std::vector<limit_case> cases;
    for (kind k : {lr, rd, hr}) {
        for (int shots : {130, 131}) {
            std::vector<plain> input;
            for (int i = 0; i < shots; ++i)
                input.push_back(shot(k, 10 + 9 * static_cast<std::uint64_t>(i), 500 + 2 * i, 900 - 3 * i));
            input.push_back(stop());
            std::vector<package_id> out{key_of(k), frame_of(k)};
            if (shots == 131) out.push_back(key_of(k));
            out.push_back(meas_stop);
            cases.push_back({std::string(kind_names[k]) + " " + std::to_string(shots) + " shots", input, out});
        }
    }
    run(cases);
}

// A shot, an echo, and an echo that differs from it by the limit (an echo
// frame entry) or by one more (a second echo key).
TEST(CompressorLimits, EchoDifferences)
{
    struct limits {
        std::int64_t d1, d23, d5;
    };
    std::vector<limit_case> cases;
    for (kind k : {lr, rd, hr}) {
        const limits lim = k == hr ? limits{16777215, 2047, 1023} : limits{4194303, 8191, 255};
        const package_id ek = k == hr ? hr_echo_key : echo_key, ef = k == hr ? hr_echo_frame : echo_frame;
        const std::vector<package_id> fits{key_of(k), ek, ef, meas_stop}, not_fit{key_of(k), ek, ek, meas_stop};
        const std::int32_t e1 = 30000000;
        const std::uint16_t e2 = 20000;
        const std::int16_t e3 = 0, e5 = 0;
        auto add = [&](const std::string& what, std::int64_t d1, std::int64_t d2, std::int64_t d3, std::int64_t d5,
                       bool fit) {
            cases.push_back({std::string(kind_names[k]) + " " + what,
                             {shot(k, 10, 20, 30), ech(e1, e2, e3, 9, e5),
                              ech(static_cast<std::int32_t>(e1 + d1), static_cast<std::uint16_t>(e2 + d2),
                                  static_cast<std::int16_t>(e3 + d3), 9, static_cast<std::int16_t>(e5 + d5)),
                              stop()},
                             fit ? fits : not_fit});
        };
        for (int sign : {1, -1}) {
            const std::string s = sign > 0 ? " +" : " -";
            add("d1" + s + "limit", sign * lim.d1, 0, 0, 0, true);
            add("d1" + s + "one past", sign * (lim.d1 + 1), 0, 0, 0, false);
            add("d2" + s + "limit", 0, sign * lim.d23, 0, 0, true);
            add("d2" + s + "one past", 0, sign * (lim.d23 + 1), 0, 0, false);
            add("d3" + s + "limit", 0, 0, sign * lim.d23, 0, true);
            add("d3" + s + "one past", 0, 0, sign * (lim.d23 + 1), 0, false);
            add("d5" + s + "limit", 0, 0, 0, sign * lim.d5, true);
            add("d5" + s + "one past", 0, 0, 0, sign * (lim.d5 + 1), false);
        }
    }
    run(cases);
}

// 257 echoes are a key and a frame of 256 entries; the 258th starts a new
// key. They are spread over two shots (one shot holds at most 255), the
// second a key of its own, which does not close the echoes.
TEST(CompressorLimits, EntriesPerEchoFrame)
{
    std::vector<limit_case> cases;
    for (kind k : {lr, hr}) {
        const package_id ek = k == hr ? hr_echo_key : echo_key, ef = k == hr ? hr_echo_frame : echo_frame;
        for (int echoes : {257, 258}) {
            std::vector<plain> input{shot(k, 10, 0, 0)};
            for (int i = 0; i < echoes; ++i) {
                if (i == 200) input.push_back(shot(k, 1u << 29, 0, 0));
                input.push_back(ech(1000 + 3 * i, 7, 7, 1, static_cast<std::int16_t>(-i)));
            }
            input.push_back(stop());
            std::vector<package_id> out{key_of(k), key_of(k), ek, ef};
            if (echoes == 258) out.push_back(ek);
            out.push_back(meas_stop);
            cases.push_back({std::string(kind_names[k]) + " " + std::to_string(echoes) + " echoes", input, out});
        }
    }
    run(cases);
}

// The echo count fields at their widths: 15 in a 4-bit entry (and in the hr
// header), 255 in the 8-bit header. A round trip cannot tell a shot that
// stayed in the frame from one written as a key of its own, so the words are
// checked.
TEST(CompressorLimits, EchoCountsAtTheirWidths)
{
    auto echoes = [](std::vector<plain>& v, int n, std::int32_t from) {
        for (int i = 0; i < n; ++i) v.push_back(ech(from + i, 5, 5, 0, 0));
    };
    // The echo key, and a frame of n - 1 entries with field 1 stepping by 1.
    auto packed_echoes = [](package_id key, package_id frame, int n, std::int32_t from) {
        std::vector<plain> v{{key, {static_cast<std::uint32_t>(from), 0x00050005, 0}}};
        words w;
        for (int i = 1; i < n; ++i) w.insert(w.end(), {1u, 0u});
        v.push_back({frame, w});
        return v;
    };
    {
        SCOPED_TRACE("lr entry with 15 echoes");
        // key; header dt 10 with 0 echoes; entry 0 (15 echoes); entry 1; filler.
        std::vector<plain> in{shot(lr, 0, 0, 0), shot(lr, 10, 0, 0), shot(lr, 20, 0, 0)};
        echoes(in, 15, 1000);
        in.push_back(shot(lr, 30, 0, 0));
        in.push_back(stop());
        std::vector<plain> out{{lr_key, {0, 0, 0}}, {lr_frame, {0x0000000A, 0xF0000000, 0x00020000}}};
        for (auto const& p : packed_echoes(echo_key, echo_frame, 15, 1000)) out.push_back(p);
        out.push_back(stop());
        EXPECT_EQ(testsupport::compress_all(in), out);
        EXPECT_EQ(check_roundtrip(in), "");
    }
    {
        SCOPED_TRACE("hr header and entry with 15 echoes each");
        std::vector<plain> in{shot(hr, 0, 0, 0), shot(hr, 10, 0, 0)};
        echoes(in, 15, 1000);
        in.push_back(shot(hr, 20, 0, 0));
        echoes(in, 15, 1015);
        in.push_back(shot(hr, 30, 0, 0));
        in.push_back(stop());
        std::vector<plain> out{{hr_key, {0, 0, 0, 0}}, {hr_frame, {0xF000000A, 0, 0xF0000000, 0}}};
        for (auto const& p : packed_echoes(hr_echo_key, hr_echo_frame, 30, 1000)) out.push_back(p);
        out.push_back(stop());
        EXPECT_EQ(testsupport::compress_all(in), out);
        EXPECT_EQ(check_roundtrip(in), "");
    }
    {
        SCOPED_TRACE("lr header with 255 echoes");
        std::vector<plain> in{shot(lr, 0, 0, 0), shot(lr, 10, 0, 0)};
        echoes(in, 255, 1000);
        in.push_back(shot(lr, 20, 0, 0));
        in.push_back(stop());
        // One entry: an odd count, no filler.
        std::vector<plain> out{{lr_key, {0, 0, 0}}, {lr_frame, {0x0000FF0A, 0}}};
        for (auto const& p : packed_echoes(echo_key, echo_frame, 255, 1000)) out.push_back(p);
        out.push_back(stop());
        EXPECT_EQ(testsupport::compress_all(in), out);
        EXPECT_EQ(check_roundtrip(in), "");
    }
}

// Every boundary packet writes what the parts hold before it is queued;
// other packets pass at once and close nothing.
TEST(CompressorLimits, BoundaryPacketsFlush)
{
    struct row {
        package_id id;
        bool boundary;
    };
    const std::vector<row> rows = {
        {package_id(14, 0), true},   {package_id(23, 0), true},   {package_id(22, 0), true},
        {package_id(15, 0), true},   {package_id(16, 0), true},   {package_id(25, 0), true},
        {package_id(24, 0), true},   {package_id(17, 0), true},   {package_id(32, 0), true},
        {package_id(99, 0), false},  {package_id(100, 0), false}, {package_id(101, 0), false},
        {package_id(31, 0), false},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(testsupport::describe({r.id, {}}));
        const std::vector<plain> input{shot(lr, 0, 0, 0), ech(5, 1, 1, 1, 1), shot(lr, 10, 0, 0), {r.id, {}},
                                       shot(lr, 20, 0, 0), stop()};
        const auto ids = ids_of(testsupport::compress_all(input));
        if (r.boundary)
            EXPECT_EQ(ids, (std::vector<package_id>{lr_key, lr_frame, echo_key, r.id, lr_key, meas_stop}));
        else
            EXPECT_EQ(ids, (std::vector<package_id>{lr_key, r.id, lr_frame, echo_key, meas_stop}));
        EXPECT_EQ(check_roundtrip(input), "");
    }
}

namespace {

std::vector<plain> decode(const std::vector<plain>& packets)
{
    testsupport::collecting_owner owner;
    scanlib::decompressor<testsupport::collecting_owner> d(&owner);
    for (auto const& p : packets) d.decompress(testsupport::packet_of(p));
    return owner.out;
}

} // namespace

// A group left short of echoes: the next shot key (after an echo packet)
// starts afresh, its shot is not held back by the echoes the last group owed.
TEST(DecompressorReset, OwedEchoesEndWithTheirGroup)
{
    const plain key3{lr_key, {100, 3, 0}};        // echo count 3
    const plain key1{lr_key, {200, 1, 0}};        // echo count 1
    const plain one_echo{echo_key, {10, 0, 0}};
    const plain hr_key1{hr_key, {300, 0, 1, 0}};  // echo count 1
    const plain hr_one_echo{hr_echo_key, {20, 0, 0}};
    EXPECT_EQ(decode({key3, one_echo, key1, {echo_key, {11, 0, 0}}}),
              (std::vector<plain>{shot(lr, 100, 0, 0), ech(10, 0, 0, 0, 0), shot(lr, 200, 0, 0), ech(11, 0, 0, 0, 0)}));
    EXPECT_EQ(decode({key3, one_echo, hr_key1, hr_one_echo}),
              (std::vector<plain>{shot(lr, 100, 0, 0), ech(10, 0, 0, 0, 0), shot(hr, 300, 0, 0), ech(20, 0, 0, 0, 0)}));
}
