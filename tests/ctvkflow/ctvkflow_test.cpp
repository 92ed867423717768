/*
 * Tests scanlib's packing of scan packets. The compressor turns runs of shot and echo packets into
 * key and frame packets, the decompressor and ctvk_istream turn them back, and ctvk_ostream writes
 * them to files. Packets are handled as testsupport plain values, an id with its 32-bit words,
 * built by the lr, hr, ech and stop helpers and turned into tvk_packet at each call. The tests
 * check exact output words, which packets break a frame, that refused or failing packets leave the
 * state unchanged, round trips in memory and through files, and that steady reading allocates
 * nothing, as counted by the program's own operator new.
 */
#include "scanlib/ctvkflow.hpp"

#include "../support/roundtrip.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

using scanlib::compressor;
using scanlib::ctvk_istream;
using scanlib::ctvk_ostream;
using scanlib::package_id;
using scanlib::tvk_packet;
using testsupport::plain;
using words = std::vector<std::uint32_t>;
namespace fs = std::filesystem;

namespace {

// The shot and echo ids used as input. The lines below hold the key and frame ids the compressor
// writes for each kind, plus the measurement stop.
const package_id lr_shot(10, 2), rd_shot(20, 0), hr_shot(67, 0), echo_id(42, 0), echo1_id(94, 0);
const package_id lr_key(45, 0), lr_frame(46, 0), rd_key(51, 0), rd_frame(52, 0), hr_key(63, 0), hr_frame(64, 0);
const package_id echo_key(47, 0), echo_frame(48, 0), hr_echo_key(65, 0), hr_echo_frame(66, 0);
const package_id meas_stop(32, 0);

plain lr(std::uint32_t s1, std::uint32_t s2, std::uint32_t s3) { return {lr_shot, {s1, s2, s3}}; }
// An hr shot: field 1 is split into its low and high 32-bit halves and field 2 is moved up 8 bits,
// so hr(7, 0x123456, 9) gives {7, 0, 0x12345600, 9}.
plain hr(std::uint64_t s1, std::uint32_t s2, std::uint32_t s3)
{
    return {hr_shot, {static_cast<std::uint32_t>(s1), static_cast<std::uint32_t>(s1 >> 32), s2 << 8, s3}};
}
// An echo of three words: field 1 as is, then fields 2 and 3 as the low and high 16 bits of word
// 2, and fields 4 and 5 the same way in word 3. For example ech(100000, 200, -5, 3, 7) gives
// {0x186A0, 0xFFFB00C8, 0x00070003}, the same words as the first echo key below.
plain ech(std::int32_t f1, std::uint16_t f2, std::int16_t f3, std::uint16_t f4, std::int16_t f5,
          package_id id = echo_id)
{
    return {id,
            {static_cast<std::uint32_t>(f1), f2 | (std::uint32_t{static_cast<std::uint16_t>(f3)} << 16),
             f4 | (std::uint32_t{static_cast<std::uint16_t>(f5)} << 16)}};
}
plain stop() { return {meas_stop, {}}; }

std::vector<package_id> ids_of(const std::vector<plain>& v)
{
    std::vector<package_id> ids;
    for (auto const& p : v) ids.push_back(p.id);
    return ids;
}

// Packs and unpacks in memory and checks the round-trip property.
void check_packed_roundtrip(const std::vector<plain>& input)
{
    // The result is compared with expect_roundtrip(input), not with the input itself;
    // check_roundtrip reports any difference as text, and empty text means a match.
    const auto packed = testsupport::compress_all(input);
    const auto back = testsupport::expand_all(packed);
    EXPECT_EQ(testsupport::check_roundtrip(testsupport::expect_roundtrip(input), back), "");
}

// A scratch folder per test, removed afterwards.
class Files : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The folder name joins the process id and the test name, so no two tests share files;
        // TearDown removes the folder with its contents.
        dir = fs::temp_directory_path() / ("ctvkflow_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string path(const std::string& name) const { return (dir / name).string(); }
    fs::path dir;
};

// Reads an id and then its packet, checking the packet carries that id; the loop ends at the first
// id read that leaves the stream not good.
std::vector<plain> read_all(const std::string& name)
{
    std::vector<plain> out;
    ctvk_istream in(name);
    package_id id;
    for (in >> id; in.good(); in >> id) {
        tvk_packet p;
        in >> p;
        EXPECT_EQ(p.id, id);
        out.push_back(testsupport::plain_of(p));
    }
    return out;
}

void write_plain(const std::string& name, const std::vector<plain>& packets)
{
    scanlib::tvk_ostream out(name, true);
    for (auto const& p : packets) out << testsupport::packet_of(p);
    out.close();
}

} // namespace

// ---------------------------------------------------------------------------
// Compressor output, word for word

TEST(CompressorWords, OneGroupPerKind)
{
    // Each case lists the exact packets expected: a key for a kind's first shot, a frame of steps
    // for the shots after it, and an echo key and frame for the echoes. The lr key {1000,
    // 0x12345601, 500} holds the first shot with field 2 moved up 8 bits, and the first echo's
    // words reappear unchanged as the echo key.
    struct fixture {
        const char* name;
        std::vector<plain> input;
        std::vector<plain> output;
    };
    const std::vector<fixture> cases = {
        {"lr: key, frame with filler, echo key and frame",
         {lr(1000, 0x123456, 500), ech(100000, 200, -5, 3, 7), lr(1010, 0x12345B, 497),
          ech(100010, 190, -4, 2, 5), ech(99990, 191, -4, 9, 6), lr(1021, 0x12345E, 494),
          lr(1030, 0x123472, 480), stop()},
         {{lr_key, {1000, 0x12345601, 500}},
          {lr_frame, {0x0005020A, 0x0079FFFD, 0x00020ABF}},
          {echo_key, {0x000186A0, 0xFFFB00C8, 0x00070003}},
          {echo_frame, {0xFB00000A, 0xFF10003F, 0x00FFFFEC, 0x00C80000}},
          stop()}},
        {"rd: key and frame carrying field 4",
         {{rd_shot, {50, 0x10, 100, 0xBEEF}}, {rd_shot, {53, 9, 109, 0x1234}}, {rd_shot, {56, 2, 118, 0x4321}}, stop()},
         {{rd_key, {50, 0x1000, 100, 0xBEEF}}, {rd_frame, {0xFFF90003, 0x12340009, 0x43210000}}, stop()}},
        {"hr: key, frame, hr echo key and frame",
         {hr((1ull << 32) + 5, 0x345678, 100), ech(-5000, 1000, 1000, 0, -3),
          hr((1ull << 32) + 100005, 0x34568C, 99), ech(-4000, 1100, 900, 15, -1003),
          hr((1ull << 32) + 130005, 0x3456AF, 83), stop()},
         {{hr_key, {5, 1, 0x34567801, 100}},
          {hr_frame, {0x100186A0, 0xFFFF0014, 0x08BEEE90}},
          {hr_echo_key, {0xFFFFEC78, 0x03E803E8, 0xFFFD0000}},
          {hr_echo_frame, {0xC80003E8, 0x831FF380}},
          stop()}},
    };
    // Beyond matching word for word, every case must come back through the decompressor as
    // expect_roundtrip predicts.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(testsupport::compress_all(c.input), c.output);
        check_packed_roundtrip(c.input);
    }
}

// Shots 0 to 130 change by +7, +3 and -2 at each step. The output is a key for shot 0, one frame,
// and a second key holding shot 130, whose fields 100+7*130, 1000+3*130 and 5000-2*130 are checked
// below.
TEST(CompressorWords, ConstantStepsFillOneFrameOf128Entries)
{
    std::vector<plain> input;
    for (std::uint32_t i = 0; i < 131; ++i) input.push_back(lr(100 + 7 * i, 1000 + 3 * i, 5000 - 2 * i));
    input.push_back(stop());
    const auto out = testsupport::compress_all(input);
    ASSERT_EQ(ids_of(out), (std::vector<package_id>{lr_key, lr_frame, lr_key, meas_stop}));
    EXPECT_EQ(out[0].words, (words{100, 1000 << 8, 5000}));
    // The first frame word holds the steps 7 and 3 in its two 16-bit halves, and the second holds
    // -2 as 0xFFFE; every other word stays zero except the last.
    words frame(66, 0u);
    frame[0] = 7 | (3u << 16);
    frame[1] = 0xFFFE;
    frame[65] = 2u << 16;  // the filler closes 128 entries
    EXPECT_EQ(out[1].words, frame);
    EXPECT_EQ(out[2].words, (words{100 + 7 * 130, (1000 + 3 * 130) << 8, 5000 - 2 * 130}));
    check_packed_roundtrip(input);
}

// Shots and echoes that do not fit a frame, and the packets that pass.
TEST(CompressorWords, WhatLeavesAFrame)
{
    // Sixteen echoes after one shot are too many for that shot to stay a frame entry, as the first
    // two cases show.
    std::vector<plain> sixteen;
    for (int i = 0; i < 16; ++i) sixteen.push_back(ech(1000 + i, 5, 5, 0, 0));
    auto with = [](std::vector<plain> a, const std::vector<plain>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct fixture {
        const char* name;
        std::vector<plain> input;
        std::vector<package_id> output;
    };
    const std::vector<fixture> cases = {
        {"an entry's shot with 16 echoes goes out as a key after its frame",
         with(with({lr(0, 0, 0), lr(10, 0, 0), lr(20, 0, 0)}, sixteen), {lr(30, 0, 0), stop()}),
         {lr_key, lr_frame, lr_key, echo_key, echo_frame, lr_key, meas_stop}},
        {"an hr header shot with 16 echoes leaves no frame to write",
         with(with({hr(0, 0, 0), hr(10, 0, 0)}, sixteen), {hr(20, 0, 0), stop()}),
         {hr_key, hr_key, hr_echo_key, hr_echo_frame, hr_key, meas_stop}},
        {"255 echoes fit a key",
         [] {
             std::vector<plain> v{lr(0, 0, 0)};
             for (int i = 0; i < 255; ++i) v.push_back(ech(i, 0, 0, 0, 0));
             v.push_back(lr(10, 0, 0));
             v.push_back(stop());
             return v;
         }(),
         {lr_key, lr_frame, echo_key, echo_frame, meas_stop}},
        {"an echo with field 4 of 16 starts a new echo key",
         {lr(0, 0, 0), ech(1, 1, 1, 3, 1), ech(2, 2, 2, 16, 2), ech(3, 3, 3, 4, 3), stop()},
         {lr_key, echo_key, echo_key, echo_frame, meas_stop}},
        {"an hr shot going back in time closes the frame",
         {hr(1000, 0, 0), hr(1100, 0, 0), hr(1200, 0, 0), hr(1199, 0, 0), stop()},
         {hr_key, hr_frame, hr_key, meas_stop}},
        {"a shot of another kind flushes: each echo written once",
         {lr(0, 0, 0), ech(1, 1, 1, 1, 1), hr(5, 0, 0), ech(2, 2, 2, 2, 2), stop()},
         {lr_key, echo_key, hr_key, hr_echo_key, meas_stop}},
        {"echoes that no shot takes pass unchanged",
         {ech(1, 1, 1, 1, 1, echo1_id), lr(0, 0, 0), stop(), ech(2, 2, 2, 2, 2)},
         {echo1_id, lr_key, meas_stop, echo_id}},
        {"a shot or echo of another length or revision passes",
         {lr(0, 0, 0), {lr_shot, {1, 2, 3, 4}}, {package_id(67, 1), {1, 2, 3, 4}}, {echo_id, {1, 2}}, stop()},
         {lr_shot, package_id(67, 1), echo_id, lr_key, meas_stop}},
        {"line_start_segment_1 and meas_start close nothing, frame_stop closes",
         {lr(0, 0, 0), {package_id(99, 0), {}}, lr(10, 0, 0), {package_id(31, 0), {}}, lr(20, 0, 0),
          {package_id(15, 0), {}}},
         {package_id(99, 0), lr_key, package_id(31, 0), lr_frame, package_id(15, 0)}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ids_of(testsupport::compress_all(c.input)), c.output);
        check_packed_roundtrip(c.input);
    }
}

// Each case feeds a few packets, then one packet the compressor must refuse with the given
// message, then more. The output must equal compressing the same packets without the refused one,
// so a refusal changes no state. Refused are wrong lengths, revisions or ids, field 2 of lr or rd
// reaching 1 << 24, and a 256th echo of either echo id.
TEST(CompressorErrors, RefusalsChangeNothing)
{
    std::vector<plain> before{lr(0, 0, 0), ech(1, 1, 1, 1, 1), lr(10, 1, 1)};
    std::vector<plain> echoes255{lr(0, 0, 0)};
    for (int i = 0; i < 255; ++i) echoes255.push_back(ech(i, 0, 0, 0, 0));
    struct fixture {
        std::vector<plain> before;
        plain refused;
        const char* text;
    };
    const char* unsupported = "Incompressible data packet: unsupported packet type";
    const std::vector<fixture> cases = {
        {before, {package_id(10, 0), {1}}, unsupported},
        {before, {package_id(10, 1), {1, 2}}, unsupported},
        {before, {package_id(50010, 0), {1, 2, 3, 4}}, unsupported},
        {before, {package_id(50011, 0), {1, 2, 3, 4, 5, 6, 7}}, unsupported},
        {before, {package_id(11, 0), {1, 2}}, unsupported},
        {before, {package_id(11, 1), {1, 2, 3}}, unsupported},
        {before, lr(20, 1u << 24, 1), unsupported},
        {before, {rd_shot, {20, 1u << 24, 1, 0}}, unsupported},
        {echoes255, ech(300, 0, 0, 0, 0), "Incompressible data packet: too many echoes"},
        {echoes255, ech(300, 0, 0, 0, 0, echo1_id), "Incompressible data packet: too many echoes"},
    };
    const std::vector<plain> after{lr(20, 2, 2), ech(5, 5, 5, 5, 5), stop()};
    for (auto const& c : cases) {
        SCOPED_TRACE(testsupport::describe(c.refused));
        compressor comp;
        std::vector<plain> out;
        for (auto const& p : c.before) comp << testsupport::packet_of(p);
        try {
            comp << testsupport::packet_of(c.refused);
            ADD_FAILURE() << "not refused";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
        for (auto const& p : after) comp << testsupport::packet_of(p);
        // Drains the compressor's output queue with front and pop until it is empty.
        for (; !comp.empty(); comp.pop()) out.push_back(testsupport::plain_of(comp.front()));
        auto without = c.before;
        without.insert(without.end(), after.begin(), after.end());
        EXPECT_EQ(out, testsupport::compress_all(without));
    }
}

// ---------------------------------------------------------------------------
// Round trips

TEST(RoundTrip, RandomStreamsInMemory)
{
    // The fixed seed gives the same random streams on every run; next(n) returns a number below n.
    std::mt19937 rng(20261217);
    auto next = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
    for (int kind = 0; kind < 4; ++kind) {
        for (int run = 0; run < 6; ++run) {
            SCOPED_TRACE("kind " + std::to_string(kind) + " run " + std::to_string(run));
            const auto input = testsupport::random_stream(next, kind, 6);
            check_packed_roundtrip(input);
        }
    }
}

TEST_F(Files, RandomStreamsThroughFiles)
{
    std::mt19937 rng(7);
    auto next = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
    for (int kind = 0; kind < 4; ++kind) {
        SCOPED_TRACE("kind " + std::to_string(kind));
        const auto input = testsupport::random_stream(next, kind, 5);
        const std::string name = path("k" + std::to_string(kind));
        {
            // The scope ends the stream before reading, so whatever it still holds is written out
            // first.
            ctvk_ostream out(name);
            ASSERT_TRUE(out.good());
            for (auto const& p : input) out << package_id(1, 0) << testsupport::packet_of(p);  // ids are not checked
        }
        EXPECT_EQ(testsupport::check_roundtrip(testsupport::expect_roundtrip(input), read_all(name)), "");
    }
}

// ---------------------------------------------------------------------------
// Decompressor

namespace {

// Records what it is given; can fail the n-th emit once.
struct recording_owner : testsupport::collecting_owner {
    // -1 never matches, so by default no emit fails.
    int fail_at = -1;
    int calls = 0;
    void check()
    {
        // calls is raised even on the failing call, so the failure happens once, at the emit
        // numbered fail_at counted from zero.
        if (calls++ == fail_at) throw std::runtime_error("owner refused");
    }
    // Each emit may throw first; only when it does not is the value handed to collecting_owner's
    // keep.
    void emit_shot(const scanlib::laser_shot_2angles<void>& v) { check(), keep(v); }
    void emit_shot_rad(const scanlib::laser_shot_2angles_rad<void>& v) { check(), keep(v); }
    void emit_shot_hr(const scanlib::laser_shot_2angles_hr<void>& v) { check(), keep(v); }
    void emit_echo(const scanlib::echo<void>& v) { check(), keep(v); }
};

// Decodes a list of packets with a new decompressor and returns everything emitted, as plain
// packets.
std::vector<plain> decode(const std::vector<plain>& packets)
{
    recording_owner owner;
    scanlib::decompressor<recording_owner> d(&owner);
    for (auto const& p : packets) d.decompress(testsupport::packet_of(p));
    return owner.out;
}

} // namespace

// Each case gives packets and the exact values the owner receives. The lr cases show that the
// number of entries follows the frame length (2 words give one shot, 3 words three), unless a
// filler entry ends the frame early, as {5, 0, 0x00010002} giving only two shots shows.
TEST(Decompressor, HandMadePackets)
{
    struct fixture {
        const char* name;
        std::vector<plain> input;
        std::vector<plain> output;
    };
    const std::vector<fixture> cases = {
        {"hr_1 echo key and frame carry field 3 as a difference from field 2",
         {{hr_key, {7, 0, 0x00000102, 9}},
          {package_id(92, 0), {0xFFFFFFFF, 0x0020FFF0, 0x00050003}},
          {package_id(93, 0), {0x13FFFFFD, 0x00BFFE00}}},
         {hr(7, 1, 9), ech(-1, 0xFFF0, 0x0010, 3, 5), ech(-4, 0xFFF4, 0x0012, 3, 10)}},
        {"a filler entry ends the frame",
         {{lr_key, {100, 0x500, 7}}, {lr_frame, {0x00000005, 0x00000000, 0x00010002}}},
         {lr(100, 5, 7), lr(105, 5, 7), lr(110, 5, 7)}},
        {"an lr frame of 2 words has one entry, one of 3 words three",
         {{lr_key, {0, 0, 0}}, {lr_frame, {1, 0}}, {lr_frame, {1, 0, 0}}},
         {lr(0, 0, 0), lr(1, 0, 0), lr(2, 0, 0), lr(3, 0, 0), lr(4, 0, 0), lr(5, 0, 0), lr(6, 0, 0)}},
        {"an rd frame sets field 4 per entry",
         {{rd_key, {1, 0x100, 2, 0xAAAA}}, {rd_frame, {1, 0xBBBB0000, 0xCCCC0000}}},
         {{rd_shot, {1, 1, 2, 0xAAAA}}, {rd_shot, {2, 1, 2, 0xBBBB}}, {rd_shot, {3, 1, 2, 0xCCCC}}}},
        {"an hr entry with a negative step adds it modulo 2^32",
         {{hr_key, {1000, 0, 0, 0}}, {hr_frame, {5, 0, 0x3FFF6}}},
         {hr(1000, 0, 0), hr(1005, 0, 0), hr(1005 + 0xFFFFFFFBull, 0, 0)}},
        {"a frame before the first key waits and comes out before the key's shot",
         {{lr_frame, {2, 0}}, {lr_key, {50, 0, 0}}},
         {lr(2, 0, 0), lr(4, 0, 0), lr(50, 0, 0)}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode(c.input), c.output);
    }
}

TEST(Decompressor, ResetAtAShotKeyAfterEchoes)
{
    // key1 decodes to lr(1, 1, 0) and key0 to lr(2, 0, 0); in both expected outputs exactly one
    // echo follows key1's shot and none follows key0's.
    const plain key1{lr_key, {1, 1 << 8 | 1, 0}}, key0{lr_key, {2, 0, 0}};
    const plain echoes3{echo_key, {10, 0, 0}}, more{echo_frame, {1, 0, 1, 0}};
    // Echoes before the first key are dropped by it; surplus echoes by the next.
    EXPECT_EQ(decode({echoes3, key1, echoes3, more, key1, {echo_key, {20, 0, 0}}}),
              (std::vector<plain>{lr(1, 1, 0), ech(10, 0, 0, 0, 0), lr(1, 1, 0), ech(20, 0, 0, 0, 0)}));
    // No echo packet in between: no reset, the second key waits its turn.
    EXPECT_EQ(decode({key1, key0, echoes3}),
              (std::vector<plain>{lr(1, 1, 0), ech(10, 0, 0, 0, 0), lr(2, 0, 0)}));
}

TEST(Decompressor, LrAndHrShareTheOwedEchoes)
{
    const std::vector<plain> input{{lr_key, {1, 1, 0}}, {hr_key, {9, 0, 0, 0}}, {echo_key, {10, 0, 0}}};
    // The hr shot waits for the lr shot's echo, and then for an hr packet.
    EXPECT_EQ(decode(input), (std::vector<plain>{lr(1, 0, 0), ech(10, 0, 0, 0, 0)}));
    auto more = input;
    // An hr echo frame with no words is enough to release the waiting hr shot.
    more.push_back({hr_echo_frame, {}});
    EXPECT_EQ(decode(more), (std::vector<plain>{lr(1, 0, 0), ech(10, 0, 0, 0, 0), hr(9, 0, 0)}));
}

// For each fail_at one emit throws, and the test then feeds an empty echo frame. The owner must
// still get every value exactly once and in order, so the entry whose emit failed is emitted again
// rather than lost or repeated.
TEST(Decompressor, AnEmitThatThrowsGetsTheSameEntryAgain)
{
    for (int fail_at = 0; fail_at < 4; ++fail_at) {
        SCOPED_TRACE(fail_at);
        recording_owner owner;
        owner.fail_at = fail_at;
        scanlib::decompressor<recording_owner> d(&owner);
        const std::vector<plain> input{{lr_key, {1, 2, 0}}, {echo_key, {10, 0, 0}}, {echo_frame, {1, 0}},
                                       {lr_key, {5, 0, 0}}};
        for (auto const& p : input) {
            try {
                d.decompress(testsupport::packet_of(p));
            } catch (const std::runtime_error&) {
                d.decompress(testsupport::packet_of({echo_frame, {}}));  // drains only
            }
        }
        EXPECT_EQ(owner.out, (std::vector<plain>{lr(1, 0, 0), ech(10, 0, 0, 0, 0), ech(11, 0, 0, 0, 0), lr(5, 0, 0)}));
    }
}

// Each bad packet, fed after some good ones, must throw, and the packets fed afterwards must give
// the same output as if it had never come. A known packet that is too short throws
// std::range_error; an unknown id or revision, or an echo of the wrong length, throws a plain
// std::runtime_error.
TEST(Decompressor, ErrorsChangeNothing)
{
    struct fixture {
        plain bad;
        bool range;  // std::range_error, else std::runtime_error
    };
    const std::vector<fixture> cases = {
        {{package_id(63, 1), {1, 2, 3, 4, 5}}, false}, {{package_id(108, 0), {1}}, false},
        {{echo_id, {1, 2, 3}}, false},
        {{lr_frame, {1}}, true},                       {{rd_frame, {1}}, true},
        {{hr_frame, {1}}, true},                       {{lr_key, {1, 2}}, true},
        {{rd_key, {1, 2, 3}}, true},                   {{hr_key, {1, 2, 3}}, true},
        {{echo_key, {1, 2}}, true},                    {{hr_echo_key, {1, 2}}, true},
        {{package_id(92, 0), {}}, true},
    };
    const std::vector<plain> before{{lr_key, {1, 1, 0}}, {echo_key, {10, 0, 0}}, {lr_key, {2, 2, 0}}};
    const std::vector<plain> after{{echo_frame, {1, 0, 1, 0}}, {hr_key, {3, 0, 0, 0}}};
    auto all = before;
    all.insert(all.end(), after.begin(), after.end());
    const auto expected = decode(all);
    for (auto const& c : cases) {
        SCOPED_TRACE(testsupport::describe(c.bad));
        recording_owner owner;
        scanlib::decompressor<recording_owner> d(&owner);
        for (auto const& p : before) d.decompress(testsupport::packet_of(p));
        if (c.range) {
            try {
                d.decompress(testsupport::packet_of(c.bad));
                ADD_FAILURE() << "accepted";
            } catch (const std::range_error& e) {
                EXPECT_STREQ(e.what(), "Missing data for sequence.");
            }
        } else {
            try {
                d.decompress(testsupport::packet_of(c.bad));
                ADD_FAILURE() << "accepted";
            } catch (const std::range_error&) {
                ADD_FAILURE() << "range error";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Unknown tvk_packet for decompressor");
            }
        }
        for (auto const& p : after) d.decompress(testsupport::packet_of(p));
        EXPECT_EQ(owner.out, expected);
    }
}

// Decodes 400 lr shots with one echo each. After one full pass it records the capacity of the
// decompressor's v1 echo and lr shot queues, and three more passes must leave both unchanged; four
// passes of 800 values give 3200.
TEST(Decompressor, SteadyDecodingKeepsItsQueues)
{
    testsupport::collecting_owner owner;
    scanlib::decompressor<testsupport::collecting_owner> d(&owner);
    const auto packed = testsupport::compress_all([] {
        std::vector<plain> v;
        for (std::uint32_t i = 0; i < 400; ++i) {
            v.push_back(lr(10 * i, 0, 0));
            v.push_back(ech(static_cast<std::int32_t>(i), 0, 0, 0, 0));
        }
        return v;
    }());
    for (auto const& p : packed) d.decompress(testsupport::packet_of(p));
    const auto echo_capacity = d.v1.echoes.capacity(), shot_capacity = d.v1.lr_shots.capacity();
    for (int round = 0; round < 3; ++round)
        for (auto const& p : packed) d.decompress(testsupport::packet_of(p));
    EXPECT_EQ(d.v1.echoes.capacity(), echo_capacity);
    EXPECT_EQ(d.v1.lr_shots.capacity(), shot_capacity);
    EXPECT_EQ(owner.out.size(), 4u * 800u);
}

// ---------------------------------------------------------------------------
// Streams

TEST_F(Files, PlainStreamReadsBackUnchanged)
{
    // Packets written by tvk_ostream, shots and echoes included, must come back from ctvk_istream
    // exactly as written.
    const std::vector<plain> packets{{package_id(2, 0), {1, 2, 3, 4}}, lr(1, 2, 3), ech(4, 5, 6, 7, 8),
                                     {package_id(108, 0), {9}}, {package_id(99, 0), {}}, stop()};
    write_plain(path("plain"), packets);
    EXPECT_EQ(read_all(path("plain")), packets);
}

// Packets still held for compression must reach the file both when the stream is destroyed and
// when it is closed.
TEST_F(Files, UnflushedShotsAreWrittenAtCloseAndDestruction)
{
    const std::vector<plain> input{{package_id(2, 0), {1, 2, 3, 4}}, lr(0, 0, 0), ech(1, 1, 1, 1, 1), lr(10, 0, 0),
                                   ech(2, 2, 2, 2, 2), lr(20, 0, 0)};
    const std::vector<plain> expected{input[0], input[1], input[2], input[3], input[4], input[5]};
    {
        ctvk_ostream out(path("destroyed"));
        for (auto const& p : input) out << testsupport::packet_of(p);
    }
    EXPECT_EQ(read_all(path("destroyed")), expected);

    ctvk_ostream out(path("closed"));
    for (auto const& p : input) out << testsupport::packet_of(p);
    // A one-word packet with id 10 is refused with a runtime_error and a 65536-word packet with
    // out_of_range; neither stops the packets given earlier from reaching the file.
    EXPECT_THROW(out << testsupport::packet_of({package_id(10, 0), {1}}), std::runtime_error);
    // A packet the output refuses does not hold back the ones after it.
    EXPECT_THROW(out << testsupport::packet_of({package_id(2, 0), words(0x10000, 1u)}), std::out_of_range);
    out.close();
    // After close the stream is not good, converts to a null pointer, and throws on any further
    // write.
    EXPECT_FALSE(out.good());
    EXPECT_EQ(static_cast<void*>(out), nullptr);
    EXPECT_EQ(read_all(path("closed")), expected);
    EXPECT_THROW(out << testsupport::packet_of(lr(1, 1, 1)), std::runtime_error);
}

TEST_F(Files, ReaderExpandsMtaKeysDropsEarlyFramesAndStaysAtEnd)
{
    // The file starts with a frame before any key, which the reader drops. The five-word packet
    // with id 63 and revision 1 comes out as hr(7, 0x123456, 9), and the lr key and frame expand
    // to shots 100, 105 and 110.
    write_plain(path("in"), {{lr_frame, {5, 0}},
                             {package_id(63, 1), {7, 0, 0x12345600, 9, 0xDEAD}},
                             {package_id(108, 0), {1, 2}},
                             {lr_key, {100, 0, 0}},
                             {lr_frame, {5, 0}},
                             stop()});
    ctvk_istream in(path("in"));
    std::vector<plain> got;
    package_id id;
    for (in >> id; in; in >> id) {
        tvk_packet p;
        in >> p;
        got.push_back(testsupport::plain_of(p));
        in >> p;  // a second hand-out is empty
        EXPECT_EQ(p.size(), 0u);
        EXPECT_EQ(p.id, package_id());
    }
    EXPECT_EQ(got, (std::vector<plain>{hr(7, 0x123456, 9), {package_id(108, 0), {1, 2}}, lr(100, 0, 0),
                                       lr(105, 0, 0), lr(110, 0, 0), stop()}));
    EXPECT_FALSE(in.good());
    // At end of file, a further read must leave both the id and the stream position as they were.
    const auto pos = in.tellg();
    id = package_id(5, 5);
    in >> id;
    EXPECT_FALSE(in.good());
    EXPECT_EQ(id, package_id(5, 5));
    EXPECT_EQ(in.tellg(), pos);
}

// The two-word lr key makes the first read throw std::range_error, and the next read goes past it
// and returns the stop packet.
TEST_F(Files, ReaderPassesDecoderErrors)
{
    write_plain(path("short"), {{lr_key, {1, 2}}, stop()});
    ctvk_istream in(path("short"));
    package_id id;
    EXPECT_THROW(in >> id, std::range_error);
    in >> id;
    EXPECT_EQ(id, meas_stop);
}

// ---------------------------------------------------------------------------
// Allocations of the reading loop

// Counted by the replaced operator new of this test program.
extern std::atomic<std::uint64_t> allocations;

TEST_F(Files, SteadyReadingAllocatesNothingPerPacket)
{
    // Scan lines of lr and hr shots with one to three echoes, a boundary
    // after each line; every line of a kind fills the queues alike.
    std::vector<plain> input;
    std::uint64_t t = 1000;
    for (int line = 0; line < 40; ++line) {
        for (std::uint32_t i = 0; i < 100; ++i) {
            t += 100 + i % 3;
            input.push_back(line % 2 ? hr(t, 1000 + 5 * i, 300) : lr(static_cast<std::uint32_t>(t), 1000 + 5 * i, 300));
            for (std::uint32_t e = 0; e < 1 + i % 3; ++e)
                input.push_back(ech(static_cast<std::int32_t>(5000 + i % 50 + 1000 * e), 10, 10, 1, 1));
        }
        // A packet with id 17 ends each scan line.
        input.push_back({package_id(17, 0), {}});
    }
    {
        ctvk_ostream out(path("steady"));
        for (auto const& p : input) out << testsupport::packet_of(p);
    }
    ctvk_istream in(path("steady"));
    package_id id;
    tvk_packet p;
    std::size_t n = 0;
    // The counter is sampled at the half and three-quarter points of the file. It must not grow
    // between them, and a nonzero count at the half shows the counting itself works.
    std::uint64_t before = 0, after = 0;
    // Counted from the middle of the file, when every kind of line has been
    // read, to well before its end (where the reader looks for a next part).
    for (in >> id; in.good(); in >> id) {
        in >> p;
        EXPECT_EQ(p.id, id);
        ++n;
        if (n == input.size() / 2) before = allocations.load();
        if (n == input.size() * 3 / 4) after = allocations.load();
    }
    EXPECT_EQ(n, input.size());
    EXPECT_GT(before, 0u);
    EXPECT_EQ(after - before, 0u);
    // Finally, the same file read through read_all must pass the round-trip check.
    EXPECT_EQ(testsupport::check_roundtrip(testsupport::expect_roundtrip(input), read_all(path("steady"))), "");
}
