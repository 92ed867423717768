// The sub-package decoders of the decompressor, the bit cursor and the
// test-side writer of sub-packages.
#include "scanlib/bitaddress.hpp"
#include "scanlib/decompressor.hpp"

#include "../support/roundtrip.hpp"
#include "../support/subpackets.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using scanlib::package_id;
using testsupport::plain;
using testsupport::subpackets;
using words = std::vector<std::uint32_t>;

namespace {

// Ids framing version 2 and version 3 sub-package payloads; the decoder keeps separate running
// values for each version.
const package_id v2_id(86, 0), v3_id(109, 0);

// Expected hr shot: s1 split into its low and high 32-bit words, s2 shifted left by 8, and s3 as
// given.
plain hr(std::uint64_t s1, std::uint32_t s2, std::uint32_t s3)
{
    return {{67, 0}, {static_cast<std::uint32_t>(s1), static_cast<std::uint32_t>(s1 >> 32), s2 << 8, s3}};
}
// Expected echo: f1, then f2 in the low and f3 in the high half of the second word, then f5 in the
// high half of the third, whose low half is always 0.
plain ech(std::int32_t f1, std::uint16_t f2, std::int16_t f3, std::int16_t f5)
{
    return {{42, 0},
            {static_cast<std::uint32_t>(f1), f2 | (std::uint32_t{static_cast<std::uint16_t>(f3)} << 16),
             std::uint32_t{static_cast<std::uint16_t>(f5)} << 16}};
}
// Expected channel header: h1 in two words, h2, a zero word, then the element words.
plain header(std::uint64_t h1, std::uint32_t h2, const words& elements)
{
    plain p{{110, 0}, {static_cast<std::uint32_t>(h1), static_cast<std::uint32_t>(h1 >> 32), h2, 0}};
    p.words.insert(p.words.end(), elements.begin(), elements.end());
    return p;
}
plain data(std::uint32_t first, const words& samples)
{
    plain p{{90, 0}, {first}};
    p.words.insert(p.words.end(), samples.begin(), samples.end());
    return p;
}

// owner is declared before d because d takes its address in the constructor, and members are built
// in declaration order.
struct decoder {
    explicit decoder(bool skip = false) : d(&owner, skip) {}
    // Decodes one packet from a buffer of exactly its size.
    void run(package_id id, const words& payload) { d.decompress(testsupport::packet_of({id, payload})); }
    testsupport::collecting_owner owner;
    scanlib::decompressor<testsupport::collecting_owner> d;
};

} // namespace

TEST(SubpackageWriter, HandComputedWords)
{
    struct fixture {
        const char* name;
        int version;
        void (*write)(subpackets&);
        words expected;
    };
    // The first words of the v2 and v3 full shots differ only in bit 0, the sub-package tag: 1 for
    // a v2 full shot and 0 for v3, as the truncation errors below number them.
    const std::vector<fixture> cases = {
        {"full shot", 2, [](subpackets& w) { w.full_shot((1ull << 32) + 5, 0x345678, 100); },
         {0x29, 0x67800008, 0x19345}},
        {"v3 full shot", 3, [](subpackets& w) { w.full_shot((1ull << 32) + 5, 0x345678, 100); },
         {0x28, 0x67800008, 0x19345}},
        {"shot step", 2, [](subpackets& w) { w.shot_step(1000, -3, 5); }, {0x1f42, 0x5fffd}},
        {"small shot step", 2, [](subpackets& w) { w.small_step(-2, 1, -1); }, {0xf83ffff3}},
        {"full echo", 2, [](subpackets& w) { w.full_echo(-5000, 1000, 24, -3); }, {0x1fff63c4, 0xa003007d, 0x1fff}},
        {"echo step", 2, [](subpackets& w) { w.echo_step(100, 5, -5, -2); }, {0xa0000325, 0xffdfd800}},
        {"channel header", 3, [](subpackets& w) { w.header(0x1234, {{3, 0x2ABCD, 0x155}, {15, 1, 0x3FF}}); },
         {0x400091a5, 0x556abcd3, 0xffc0001f}},
        {"channel data", 3, [](subpackets& w) { w.data(-7, 5, 17, 100, {0xDEADBEEF, 0x01234567}); },
         {0x17, 0xc915fff9, 0xdeadbeef, 0x1234567}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        subpackets w(c.version);
        c.write(w);
        EXPECT_EQ(w.words, c.expected);
    }
}

TEST(BitAddress, AddMovesBySignedBitCounts)
{
    const unsigned buf[4] = {0x80000001u, 0x3u, 0, 0};
    using cursor = bpl::bit_address<const unsigned*, bpl::little_endian, long>;
    struct step {
        long n;
        long word;
        unsigned bit;
    };
    // The cursor starts at bit 5 of word 1: +27 reaches word 2 bit 0, -1 goes back to word 1 bit
    // 31, -32 and -31 reach word 0 bits 31 and 0, +70 lands at word 2 bit 6 (70 = 2·32 + 6), -38
    // returns to word 1 bit 0 and -1 to word 0 bit 31.
    cursor c(buf + 1, 5);
    for (const step s : {step{0, 1, 5}, step{27, 2, 0}, step{-1, 1, 31}, step{-32, 0, 31}, step{-31, 0, 0},
                         step{70, 2, 6}, step{-38, 1, 0}, step{-1, 0, 31}}) {
        c.add(s.n);
        EXPECT_EQ(c.word - buf, s.word) << s.n;
        EXPECT_EQ(c.bit, s.bit) << s.n;
    }
    // A field that runs past bit 31 goes on in the next word.
    EXPECT_EQ((c.get<unsigned, 3>()), 7u);
}

TEST(SubpackagesV2, EveryTagThenTheEndTagAndRunningValuesCarriedOn)
{
    subpackets w(2);
    w.full_shot((1ull << 32) + 5, 0x345678, 100);
    w.shot_step(1000, -3, 5);
    // A small step adds its deltas to the saved full step without replacing it: (1000, -3, 5) plus
    // (-2, 1, -1) moves by 998, -2 and 4.
    w.small_step(-2, 1, -1);
    // The echo's third argument is an offset from f2: 1000 + 24 gives 1024, and the step (5, -5)
    // moves f2 to 1005 and the offset to 19, which again gives 1024.
    w.full_echo(-5000, 1000, 24, -3);
    w.echo_step(100, 5, -5, -2);
    w.end();
    w.raw(0xFFFFFFFEu);  // tag 6: never looked at
    w.raw(0xFFFFFFFFu);
    decoder d;
    d.run(v2_id, w.words);
    const std::uint64_t t = 1ull << 32;
    EXPECT_EQ(d.owner.out, (std::vector<plain>{hr(t + 5, 0x345678, 100), hr(t + 1005, 0x345675, 105),
                                               hr(t + 2003, 0x345673, 109), ech(-5000, 1000, 1024, -3),
                                               ech(-4900, 1005, 1024, -5)}));
    // The next packet steps on from there, the saved steps included.
    subpackets next(2);
    // With the saved step still (1000, -3, 5), a zero small step in the next packet moves s1 from
    // t+2003 to t+3003, s2 down by 3 and s3 up by 5.
    next.small_step(0, 0, 0);
    next.echo_step(1, 1, 0, 1);
    d.owner.out.clear();
    d.run(v2_id, next.words);
    EXPECT_EQ(d.owner.out, (std::vector<plain>{hr(t + 3003, 0x345670, 114), ech(-4899, 1006, 1025, -4)}));

    // A tag 0 first word: nothing at all.
    d.owner.out.clear();
    // A first word of tag 0 and an empty payload both yield nothing.
    d.run(v2_id, {0x0, 0xFFFFFFFFu});
    d.run(v2_id, {});
    EXPECT_TRUE(d.owner.out.empty());
}

TEST(SubpackagesV3, ShotsEchoesHeadersAndDataInOrder)
{
    subpackets w(3);
    w.full_shot((1ull << 32) + 5, 0x345678, 100);
    w.full_echo(-5000, 1000, 0, -3);  // x = 0: e3 = e2
    w.header(0x1234, {{3, 0x2ABCD, 0x155}, {15, 1, 0x3FF}});
    w.data(-7, 5, 17, 100, {0xDEADBEEF, 0x01234567});
    w.shot_step(10, 1, 1);
    w.echo_step(3, 5, -5, 0);
    w.small_step(1, 0, 0);
    decoder d;
    d.run(v3_id, w.words);
    const std::uint64_t t = 1ull << 32;
    // The header takes as h1 the s1 of the shot before it, t+5; the shot step (10, 1, 1) is then
    // saved, so the small step (1, 0, 0) moves by 11, 1 and 1.
    EXPECT_EQ(d.owner.out,
              (std::vector<plain>{hr(t + 5, 0x345678, 100), ech(-5000, 1000, 1000, -3),
                                  header(t + 5, 0x1234, {0x556abcd3, 0xffc0001f}),
                                  data(0xc915fff9, {0xDEADBEEF, 0x01234567}), hr(t + 15, 0x345679, 101),
                                  ech(-4997, 1005, 1000, -3), hr(t + 26, 0x34567a, 102)}));
    // Version 2 keeps running values of its own.
    subpackets v2(2);
    v2.small_step(0, 0, 0);
    d.owner.out.clear();
    // v2 running values start from zero though v3 values were set above: a zero small step gives a
    // shot of all zeros.
    d.run(v2_id, v2.words);
    EXPECT_EQ(d.owner.out, (std::vector<plain>{hr(0, 0, 0)}));
}

TEST(SubpackagesV3, ChannelFiveDataFollowAHeader)
{
    // The channel given to the writer, 5 or 2, lands at bit 16 of the rebuilt data word when the
    // other fields are 0.
    const std::uint32_t ch5 = 5u << 16, ch2 = 2u << 16;
    struct fixture {
        const char* name;
        void (*write)(subpackets&);
        std::vector<plain> expected;  // after the shot
    };
    const std::vector<fixture> cases = {
        {"right after a shot: the default header, then the data",
         [](subpackets& w) { w.data(0, 5, 0, 0, {1}); },
         {header(77, 0, {5}), data(ch5, {1})}},
        {"a second channel before the next shot: data only",
         [](subpackets& w) { w.data(0, 5, 0, 0, {1}), w.data(0, 5, 0, 0, {}); },
         {header(77, 0, {5}), data(ch5, {1}), data(ch5, {})}},
        {"after a header sub-package: data only",
         [](subpackets& w) { w.header(9, {{1, 2, 3}}), w.data(0, 5, 0, 0, {1}); },
         {header(77, 9, {1 | 2 << 4 | 3 << 22}), data(ch5, {1})}},
        {"another channel: data only", [](subpackets& w) { w.data(0, 2, 0, 0, {1}); }, {data(ch2, {1})}},
        {"a header without elements", [](subpackets& w) { w.header(4, {}); }, {header(77, 4, {})}},
        {"a shot in between asks for a header again",
         [](subpackets& w) { w.data(0, 5, 0, 0, {}), w.small_step(0, 0, 0), w.data(0, 5, 0, 0, {}); },
         {header(77, 0, {5}), data(ch5, {}), hr(77, 0, 0), header(77, 0, {5}), data(ch5, {})}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        subpackets w(3);
        w.full_shot(77, 0, 0);
        c.write(w);
        w.full_echo(1, 2, 0, 3);
        for (const bool skip : {false, true}) {
            // With skip set, only the hr shot and the echo remain, and the echo must still decode
            // correctly after the skipped sub-packages.
            decoder d(skip);
            d.run(v3_id, w.words);
            std::vector<plain> expected{hr(77, 0, 0)};
            for (auto const& p : c.expected)
                if (!skip || p.id == package_id(67, 0)) expected.push_back(p);
            expected.push_back(ech(1, 2, 2, 3));  // the cursor stays aligned
            EXPECT_EQ(d.owner.out, expected) << (skip ? "skipping waveforms" : "");
        }
    }
}

TEST(SubpackageErrors, UnknownAndTruncatedSubpackagesStopTheRest)
{
    struct fixture {
        package_id id;
        words tail;  // after a full shot
        std::string what;
    };
    // Writes one sub-package and keeps only its first keep words, giving a cut-off sub-package.
    auto v2 = [](void (*f)(subpackets&), std::size_t keep) {
        subpackets w(2);
        f(w);
        w.words.resize(keep);
        return w.words;
    };
    auto v3 = [](void (*f)(subpackets&), std::size_t keep) {
        subpackets w(3);
        f(w);
        w.words.resize(keep);
        return w.words;
    };
    const std::vector<fixture> cases = {
        {v2_id, {6}, "Unknown subpackage v2: 6"},
        {v2_id, {0xFFFFFFFFu, 1}, "Unknown subpackage v2: 7"},
        {v3_id, {6}, "Unknown subpackage v3: 6"},
        {v2_id, v2([](subpackets& w) { w.full_shot(1, 1, 1); }, 2), "Truncated subpackage v2: 1"},
        {v2_id, v2([](subpackets& w) { w.shot_step(1, 1, 1); }, 1), "Truncated subpackage v2: 2"},
        {v2_id, v2([](subpackets& w) { w.full_echo(1, 1, 1, 1); }, 2), "Truncated subpackage v2: 4"},
        {v2_id, v2([](subpackets& w) { w.echo_step(1, 1, 1, 1); }, 1), "Truncated subpackage v2: 5"},
        {v3_id, v3([](subpackets& w) { w.full_shot(1, 1, 1); }, 1), "Truncated subpackage v3: 0"},
        {v3_id, v3([](subpackets& w) { w.shot_step(1, 1, 1); }, 1), "Truncated subpackage v3: 1"},
        {v3_id, v3([](subpackets& w) { w.full_echo(1, 1, 1, 1); }, 2), "Truncated subpackage v3: 3"},
        {v3_id, v3([](subpackets& w) { w.echo_step(1, 1, 1, 1); }, 1), "Truncated subpackage v3: 4"},
        {v3_id, v3([](subpackets& w) { w.header(1, {{1, 1, 1}, {2, 2, 2}}); }, 2), "Truncated subpackage v3: 5"},
        {v3_id, v3([](subpackets& w) { w.data(1, 5, 1, 1, {}); }, 1), "Truncated subpackage v3: 7"},
        {v3_id, v3([](subpackets& w) { w.data(1, 5, 1, 1, {1, 2, 3}); }, 4), "Truncated subpackage v3: 7"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        subpackets w(c.id == v3_id ? 3 : 2);
        w.full_shot(5, 6, 7);
        w.words.insert(w.words.end(), c.tail.begin(), c.tail.end());
        w.full_shot(9, 9, 9);  // after the fault: not decoded
        // Drops the trailing full shot of three words, so the truncated sub-package is the last
        // thing in the payload.
        if (c.what.rfind("Truncated", 0) == 0) w.words.resize(w.words.size() - 3);  // the fault ends the payload
        decoder d;
        // The payload in an allocation of exactly its size: any read past it
        // shows under the address sanitizer.
        const std::vector<std::uint32_t> payload(w.words.begin(), w.words.end());
        const unsigned* const b = payload.data();
        const unsigned* const e = b + payload.size();
        try {
            // The view type chosen by id decides which sub-package version the decompressor reads,
            // as the v2 and v3 in the messages show.
            if (c.id == v2_id)
                d.d.decompress(scanlib::packed_shot_echos_hr<const unsigned*>(b, e));
            else
                d.d.decompress(scanlib::packed_shot_echos_sbl_hr<const unsigned*>(b, e));
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& x) {
            EXPECT_EQ(std::string(x.what()), c.what);
        }
        // What came before the fault stays emitted; nothing after it.
        EXPECT_EQ(d.owner.out, (std::vector<plain>{hr(5, 6, 7)}));
    }
}
