// The compressed packet layer: what reaches the handlers of a class derived
// from it, the packet count, and agreement with the compressed input stream.
#include "scanlib/compressed_packets.hpp"
#include "scanlib/ctvkflow.hpp"

#include "../support/roundtrip.hpp"
#include "../support/subpackets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

using scanlib::package_id;
using testsupport::plain;
using testsupport::subpackets;
using words = std::vector<std::uint32_t>;

namespace {

// Ids under which the tests frame packets of version 2 and version 3 sub-packages;
// subpackage_stream gives every packet it builds one of the two, by version.
const package_id v2_id(86, 0), v3_id(109, 0);

// A packet as the decoder takes it: explicit id word, then the payload.
words framed(const plain& p)
{
    // The id word holds main in its upper 16 bits and sub in its lower 16, so id {42, 0} with
    // payload {1, 2, 3} frames as 0xFF, 0x2A0000, 1, 2, 3.
    words w{0xFFu, (p.id.main << 16) | p.id.sub};
    w.insert(w.end(), p.words.begin(), p.words.end());
    return w;
}

template <class V>
plain packet(const V& value)
{
    // Encodes the typed value as a tvk packet and turns that into a plain id and word list, so
    // typed packed packets can go through framed like any other.
    return testsupport::plain_of(scanlib::tvk_packet(value));
}

// The tests read the key's f2 as the number of echoes its shot owes; the cast keeps only the low
// byte, so 256 would become 0.
plain lr_key(std::uint32_t s1, unsigned echoes)
{
    scanlib::packed_key_laser_shot_2angles<void> k{};
    k.f1 = s1;
    k.f2 = static_cast<unsigned char>(echoes);
    return packet(k);
}

// Records the plain handlers it is given: the name of each call, and each
// packet once (an lr shot at its newest revision, a plain packet at its
// first on_id, a rebuilt one at its handler).
class recorder : public scanlib::compressed_packets {
public:
    // skip goes straight to the base; with true, SkippingWaveformsLeavesShotsAndEchoes expects
    // only the hr shots and echoes of the same stream.
    explicit recorder(bool skip = false) : compressed_packets(skip) {}

    std::vector<std::string> calls;
    std::vector<plain> packets;
    // When set, the laser_shot_2angles handler clears the base's pending flag, to check that the
    // 1angle and plain laser_shot handlers still get the rebuilt shot.
    bool stop_at_2angles = false;

    // Keeps the bounds of the words being dispatched before the base decodes them, so seen can
    // tell a view into those words from a view into a buffer of rebuilt words.
    std::uint8_t on_dispatch(unsigned int const* const& begin, unsigned int const* const& end) override
    {
        dispatched_begin = begin;
        dispatched_end = end;
        return compressed_packets::on_dispatch(begin, end);
    }
    // Records a packet only when the dispatched id is the packet's own and its type is not one the
    // layer decodes (the packed types from packed_frame_echo to packed_key_laser_shot_2angles_rad
    // and the two sub-package types), so a decoded packet is recorded once, by its handlers, and
    // not also here.
    void on_id(const package_id& id, const scanlib::basic_package<unsigned int const*>& p) override
    {
        const unsigned type = static_cast<package_id::type>(id);
        const bool decoded = (type >= package_id::packed_frame_echo && type <= package_id::packed_key_laser_shot_2angles_rad) ||
                             type == package_id::packed_shot_echos_hr || type == package_id::packed_shot_echos_sbl_hr;
        if (id == p.id && !decoded) packets.push_back({id, words(p.payload_begin, p.packet_end)});
    }
    void on_laser_shot_2angles(const scanlib::laser_shot_2angles<const unsigned*>& p) override
    {
        // Id {10, 2} makes seen keep the shot's first word, which the 1angle and plain laser_shot
        // handlers compare against, so all three calls are shown to carry the same shot.
        seen("laser_shot_2angles", {10, 2}, p);
        if (stop_at_2angles) pending = false;
    }
    void on_laser_shot_1angle(const scanlib::laser_shot_1angle<const unsigned*>& p) override
    {
        calls.push_back("laser_shot_1angle");
        EXPECT_EQ(p.words()[0], last_lr_word);
    }
    void on_laser_shot(const scanlib::laser_shot<const unsigned*>& p) override
    {
        calls.push_back("laser_shot");
        EXPECT_EQ(p.words()[0], last_lr_word);
    }
    void on_laser_shot_2angles_rad(const scanlib::laser_shot_2angles_rad<const unsigned*>& p) override
    {
        seen("laser_shot_2angles_rad", {20, 0}, p);
    }
    void on_laser_shot_2angles_hr(const scanlib::laser_shot_2angles_hr<const unsigned*>& p) override
    {
        seen("laser_shot_2angles_hr", {67, 0}, p);
    }
    void on_echo(const scanlib::echo<const unsigned*>& p) override { seen("echo", {42, 0}, p); }
    void on_sbl_dg_channel_header_1(const scanlib::sbl_dg_channel_header_1<const unsigned*>& p) override
    {
        seen("sbl_dg_channel_header_1", {110, 0}, p);
    }
    void on_sbl_dg_channel_data_compressed(const scanlib::sbl_dg_channel_data_compressed<const unsigned*>& p) override
    {
        seen("sbl_dg_channel_data_compressed", {90, 0}, p);
    }

    // Each packet gets its own framed buffer that dies at the end of the iteration, so the bounds
    // kept by on_dispatch point into it only while that packet is being dispatched.
    void feed(const std::vector<plain>& stream)
    {
        for (auto const& p : stream) {
            const words w = framed(p);
            const unsigned* b = w.data();
            const unsigned* e = b + w.size();
            dispatch(b, e);
        }
    }

private:
    // Always appends the call name; appends a copy of the view's bound words under the given id
    // only when the view is rebuilt.
    template <class View>
    void seen(const char* name, package_id id, const View& p)
    {
        calls.push_back(name);
        if (id == package_id(10, 2)) last_lr_word = p.words()[0];
        // A view outside the dispatched words is rebuilt, unless it is the
        // zero-padded copy of a plain packet shorter than its type.
        const bool rebuilt = (p.words() < dispatched_begin || p.words() >= dispatched_end) &&
                             p.bound_words() >= View::min_words;
        if (rebuilt) packets.push_back({id, words(p.words(), p.words() + p.bound_words())});
    }

    const unsigned* dispatched_begin = nullptr;
    const unsigned* dispatched_end = nullptr;
    unsigned last_lr_word = 0;
};

// Concatenates n copies of v in order; n = 0 gives an empty list.
std::vector<std::string> repeat(std::vector<std::string> v, std::size_t n)
{
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), v.begin(), v.end());
    return out;
}

// The order in which one lr shot reaches the handlers, checked wherever shot keys are fed.
const std::vector<std::string> lr_calls{"laser_shot_2angles", "laser_shot_1angle", "laser_shot"};

} // namespace

TEST(CompressedPackets, CountsPacketsAsTheLayersAboveSeeThem)
{
    {
        recorder r;
        r.feed({{{2, 0}, {1, 2, 3, 4}}, {{42, 0}, {1, 2, 3}}, {{32, 0}, {}}});
        // Three plain packets give three both in packet_count and in dispatch_count.
        EXPECT_EQ(r.packet_count(), 3u);
        EXPECT_EQ(r.dispatch_count, 3u);
    }
    {
        recorder r;
        // A shot frame before any shot key: counted, dropped.
        scanlib::packed_frame_laser_shot_2angles<void> early{};
        early.f1 = 5;
        r.feed({packet(early)});
        EXPECT_EQ(r.packet_count(), 1u);
        EXPECT_TRUE(r.calls.empty());

        // A key owing 3 echoes, a frame shot owing 2, then one echo frame of 5.
        scanlib::packed_frame_laser_shot_2angles<void> frame{};
        frame.f1 = 10;
        frame.f2 = 2;
        frame.seq.resize(1);
        frame.seq[0].r1 = -2;  // the filler: no entry
        // packet_count becomes 3: the early frame, the key's shot and the frame; the frame's shot
        // is held back while the key still owes echoes, so only one lr_calls triple arrives.
        r.feed({lr_key(100, 3), packet(frame)});
        EXPECT_EQ(r.packet_count(), 3u);
        EXPECT_EQ(r.calls, lr_calls);
        r.calls.clear();
        scanlib::packed_frame_echo<void> echoes{};
        echoes.seq.resize(5);
        for (int i = 0; i < 5; ++i) echoes.seq[i].r1 = i + 1;
        r.feed({packet(echoes)});
        // 9 is the 3 before plus the 5 echoes and the held frame shot; the order below is the
        // key's three echoes, then the frame's shot, then its two echoes, while dispatch_count is
        // 4, one per packet fed in this block.
        EXPECT_EQ(r.packet_count(), 9u);
        std::vector<std::string> expected = repeat({"echo"}, 3);
        expected.insert(expected.end(), lr_calls.begin(), lr_calls.end());
        expected.push_back("echo");
        expected.push_back("echo");
        EXPECT_EQ(r.calls, expected);
        EXPECT_EQ(r.dispatch_count, 4u);
    }
}

TEST(CompressedPackets, RebuiltLrShotsReachAllThreeHandlersWhateverTheSelectorOrPendingSay)
{
    // Each of the four runs feeds two keys owing no echoes, so each key's shot must arrive as a
    // full triple whether pending is cleared or laser_shot_2angles is deselected.
    for (const bool stop : {false, true}) {
        for (const bool deselect : {false, true}) {
            recorder r;
            r.stop_at_2angles = stop;
            if (deselect) r.selector.reset(package_id::laser_shot_2angles);
            r.feed({lr_key(7, 0), lr_key(9, 0)});
            EXPECT_EQ(r.calls, repeat(lr_calls, 2)) << stop << deselect;
            EXPECT_EQ(r.packet_count(), 2u);
        }
    }
    // Without the packed types selected nothing arrives from them.
    recorder r;
    // Clearing select_packed turns off the packed types; the key and the v2 sub-package packet
    // still count, so packet_count is 3 while only the plain echo reaches a handler.
    r.selector &= ~scanlib::select_packed;
    subpackets v2(2);
    v2.full_shot(1, 2, 3);
    r.feed({lr_key(7, 0), {v2_id, v2.words}, {{42, 0}, {1, 2, 3}}});
    EXPECT_EQ(r.calls, std::vector<std::string>{"echo"});
    EXPECT_EQ(r.packet_count(), 3u);
}

TEST(CompressedPackets, MtaShotKeysDecodeAsHrKeys)
{
    scanlib::packed_key_echo_hr<void> e{};
    e.f1 = 1000;
    e.f2 = 7;
    // The (63, 0) key and the (63, 1) key with one extra trailing word must yield the same
    // packets; the hr shot built from either has the third word's low 8 bits cleared, 0x34567802
    // becoming 0x34567800.
    const words hr_key{5, 1, 0x34567802, 9};
    words mta = hr_key;
    mta.push_back(0xDEADBEEF);
    std::vector<plain> got[2];
    for (int i = 0; i < 2; ++i) {
        recorder r;
        r.feed({{i ? package_id(63, 1) : package_id(63, 0), i ? mta : hr_key}, packet(e), packet(e)});
        got[i] = r.packets;
    }
    EXPECT_EQ(got[1], got[0]);
    ASSERT_EQ(got[0].size(), 3u);
    EXPECT_EQ(got[0][0], (plain{{67, 0}, {5, 1, 0x34567800, 9}}));
}

TEST(CompressedPackets, RebuiltPacketsCarryNoBitsOfTheOnesBefore)
{
    // Channel data with every bit set, then packets whose unwritten bits lie
    // under those words: an hr shot (bits 64-71), a header (bits 122-127) and
    // an rd shot (bits 112-127).
    subpackets v3(3);
    v3.data(-1, 15, 31, 127, {~0u, ~0u, ~0u, ~0u, ~0u});
    v3.full_shot(3, 4, 5);
    v3.data(-1, 15, 31, 127, {~0u, ~0u, ~0u, ~0u, ~0u});
    v3.header(0xFFFF, {});
    v3.data(-1, 15, 31, 127, {~0u, ~0u, ~0u, ~0u, ~0u});
    scanlib::packed_key_laser_shot_2angles_rad<void> rd{};
    rd.f1 = 1;
    rd.f5 = 0xFFFF;
    recorder r;
    r.feed({{v3_id, v3.words}, packet(rd)});
    const std::vector<plain> expected{
        {{90, 0}, {0xFFFFFFFFu, ~0u, ~0u, ~0u, ~0u, ~0u}}, {{67, 0}, {3, 0, 4u << 8, 5}},
        {{90, 0}, {0xFFFFFFFFu, ~0u, ~0u, ~0u, ~0u, ~0u}}, {{110, 0}, {3, 0, 0xFFFF, 0}},
        {{90, 0}, {0xFFFFFFFFu, ~0u, ~0u, ~0u, ~0u, ~0u}}, {{20, 0}, {1, 0, 0, 0xFFFF}}};
    // Each rebuilt packet is compared whole, so any set bit left over from the all-ones data in
    // the hr shot, the header or the rd shot would show as a mismatch.
    EXPECT_EQ(r.packets, expected);
}

TEST(CompressedPackets, DecoderErrorsLeaveWhatCameBefore)
{
    subpackets v3(3);
    v3.full_shot(3, 4, 5);
    v3.raw(6);
    v3.full_shot(6, 6, 6);
    recorder r;
    const words w = framed({v3_id, v3.words});
    const unsigned* b = w.data();
    const unsigned* e = b + w.size();
    try {
        // The unknown tag 6 throws mid-payload; the shot before it is already recorded and the
        // shot after it never is.
        r.dispatch(b, e);
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& x) {
        EXPECT_STREQ(x.what(), "Unknown subpackage v3: 6");
    }
    EXPECT_EQ(r.packets, (std::vector<plain>{{{67, 0}, {3, 0, 4u << 8, 5}}}));
}

namespace {

// Scan lines as v2 or v3 sub-package packets (v3 with waveform channels),
// from the items the encoder can carry.
std::vector<plain> subpackage_stream(std::mt19937& gen, int version, bool waves)
{
    // Reduces the shared Mersenne twister to 32-bit draws; each draw advances the caller's
    // generator, so the caller's later draws depend on how much this stream used.
    auto rng = [&gen] { return static_cast<std::uint32_t>(gen()); };
    testsupport::subpacket_encoder enc(version);
    std::vector<plain> out;
    std::uint64_t s1 = rng() % 100000;
    std::uint32_t s2 = rng() % 0x300000, s3 = rng() % 0x300000;
    std::int32_t e1 = 5000;
    std::uint16_t e2 = 100;
    std::int16_t e3 = 100, e5 = 0;
    for (int packets = 0; packets < 6; ++packets) {
        for (int shot = 0; shot < 40; ++shot) {
            // s1 grows by about 1000 per shot, and one shot in 50 on average jumps by up to 10^8
            // more, giving both small and large increments.
            s1 += 1000 + rng() % 5 + (rng() % 50 == 0 ? rng() % 100000000 : 0);
            // s2 wraps within 22 bits; s3 moves by -1, 0 or +1 through unsigned wraparound, with
            // an occasional jump by a whole 32-bit draw.
            s2 = (s2 + 30 + rng() % 3) & 0x3FFFFF;
            s3 += rng() % 3 - 1 + (rng() % 40 == 0 ? rng() : 0);
            enc.shot(s1, s2, s3);
            // Every third shot of a waveform stream gets a data sub-package, about half of the
            // time after a header with one element.
            if (waves && shot % 3 == 0) {
                if (rng() % 2) enc.out.header(rng() & 0xFFFF, {{rng() % 16, rng() % 0x40000, rng() % 0x400}});
                enc.out.data(static_cast<std::int32_t>(rng() % 65536) - 32768, rng() % 2 ? 5 : rng() % 16, rng() % 32,
                             rng() % 128, {static_cast<std::uint32_t>(rng()), static_cast<std::uint32_t>(rng())});
            }
            // Zero to three echoes per shot, their values drifting by small steps with rare large
            // jumps; the remainder keeps e1 below 30000000 in magnitude.
            for (unsigned k = rng() % 4; k > 0; --k) {
                e1 += static_cast<std::int32_t>(rng() % 2001) - 1000 + (rng() % 30 == 0 ? 10000000 : 0);
                e1 %= 30000000;
                e2 = static_cast<std::uint16_t>(e2 + rng() % 21 - 10);
                e3 = static_cast<std::int16_t>(e3 + rng() % 21 - 10 + (rng() % 30 == 0 ? 5000 : 0));
                e5 = static_cast<std::int16_t>(e5 + rng() % 11 - 5);
                enc.echo(e1, e2, e3, 0, e5);
            }
        }
        // About half of the version 2 packets end with the end tag, so both endings of a v2
        // payload are fed.
        if (version == 2 && rng() % 2) enc.out.end();
        // Each of the 6 outer passes becomes one packet of 40 shots; only the written words are
        // cleared, the encoder itself is kept for the next packet.
        out.push_back({version == 2 ? v2_id : v3_id, enc.out.words});
        enc.out.words.clear();
    }
    return out;
}

} // namespace

TEST(CompressedPackets, GivesWhatTheCompressedInputStreamGives)
{
    // The pid in the name keeps concurrent runs from sharing one file.
    const std::string name =
        (std::filesystem::temp_directory_path() / ("cpackets_" + std::to_string(::getpid()))).string();
    std::mt19937 rng(77);
    auto next = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
    for (int kind = 0; kind < 6; ++kind) {
        SCOPED_TRACE("kind " + std::to_string(kind));
        std::vector<plain> stream;
        // Kinds 0 to 3 use random key and frame streams; kind 3 also mixes in sub-package packets,
        // and kinds 4 and 5 consist of sub-package packets only.
        if (kind < 4) stream = testsupport::compress_all(testsupport::random_stream(next, kind, 4));
        // Sub-package packets, alone or mixed into key and frame packets.
        if (kind >= 3) {
            // v2 packets are inserted at random positions among the packets already there; v3
            // packets go at the end.
            for (auto const& p : subpackage_stream(rng, 2, false)) stream.insert(stream.begin() + rng() % (stream.size() + 1), p);
            for (auto const& p : subpackage_stream(rng, 3, true)) stream.push_back(p);
        }
        {
            // Scoped so the writer is destroyed before the reader opens the file.
            scanlib::tvk_ostream out(name, true);
            for (auto const& p : stream) out << testsupport::packet_of(p);
        }
        std::vector<plain> from_stream;
        {
            scanlib::ctvk_istream in(name);
            package_id id;
            scanlib::tvk_packet p;
            // The id is read first and the loop ends when that read leaves the stream not good, so
            // a packet body is read only after its id.
            for (in >> id; in.good(); in >> id) {
                in >> p;
                from_stream.push_back(testsupport::plain_of(p));
            }
        }
        recorder r;
        r.feed(stream);
        // A floor on how much the reference reader produced, so an empty or failed read cannot
        // pass the equality below.
        ASSERT_GT(from_stream.size(), stream.size() / 2);
        EXPECT_EQ(r.packets, from_stream);
    }
    std::filesystem::remove(name);
}

TEST(CompressedPackets, SkippingWaveformsLeavesShotsAndEchoes)
{
    std::mt19937 rng(5);
    const auto stream = subpackage_stream(rng, 3, true);
    recorder with(false), without(true);
    with.feed(stream);
    without.feed(stream);
    std::vector<plain> kept;
    for (auto const& p : with.packets)
        if (p.id == package_id(67, 0) || p.id == package_id(42, 0)) kept.push_back(p);
    EXPECT_LT(kept.size(), with.packets.size());
    // Skipping must leave exactly the hr shots and echoes of the full run, in the same order; the
    // EXPECT_LT makes sure there were waveform packets to skip.
    EXPECT_EQ(without.packets, kept);
}
