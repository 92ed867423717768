/*
 * Tests the packet encoder, which takes packets word by word through dispatch and writes them
 * through a frame encoder into a byte vector. The encoded fixture builds that chain and reads the
 * words back after a flush. Header packets fill the encoder's view of incoming codes, while it
 * writes with its own table and codes. The tests check a decode, encode, decode round trip over
 * the generated types, and the choice between code and explicit form. They also cover revision
 * downgrade and cutting, errors when the window is too small, recovery after a failed write, and a
 * null sink.
 */
#include "scanlib/pktencoder.hpp"

#include "scanlib/arraysink.hpp"
#include "scanlib/faultbase.hpp"
#include "scanlib/tvkflow.hpp"

#include "../support/byte_source.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using scanlib::basic_buffer;
using scanlib::encoder_packets;
using scanlib::encoder_tvkframe;
using scanlib::package_id;
using words = std::vector<std::uint32_t>;

namespace {

// A packet encoder writing into a frame encoder on a byte vector.
struct encoded {
    // Members are built in declaration order: bytes, then con on bytes, then sink on con, then enc
    // on sink.get(), so each exists before the next refers to it. size and headroom go straight to
    // encoder_tvkframe.
    explicit encoded(std::uint64_t size = 0x20000, std::uint64_t headroom = 0x10000)
        : con(std::make_shared<scanlib::vector_wconnection>(bytes)),
          sink(std::make_unique<encoder_tvkframe>(con, size, headroom, false)), enc(sink.get())
    {
    }
    // Everything written so far.
    words output()
    {
        // Without the flush, data still buffered in the frame encoder would be missing from bytes.
        sink->flush();
        return testsupport::words_of(bytes);
    }
    // Copies the ends into named pointers before dispatch, the same way the decode loop and the
    // null-sink test call it.
    void dispatch(const words& packet)
    {
        const unsigned int* b = packet.data();
        const unsigned int* e = packet.data() + packet.size();
        enc.dispatch(b, e);
    }

    // Must stay declared first: con keeps a reference to it, and it must outlive the frame encoder
    // that writes into it.
    std::vector<char> bytes;
    std::shared_ptr<scanlib::vector_wconnection> con;
    std::unique_ptr<encoder_tvkframe> sink;
    encoder_packets enc;
};

// Builds an explicit header packet: the explicit word, the id word 0x00010000 for 1.0, 12 filler
// words, then one word per id. Each id word is main in the high half and sub in the low half, so
// {10, 2} becomes 0x000A0002. Ids take codes by position from 1.
words header_packet(const std::vector<package_id>& ids)
{
    words p = {0xFFFFFFFFu, 0x00010000u};
    for (int i = 0; i < 12; ++i) p.push_back(0x41424344u + static_cast<unsigned>(i));
    for (auto const& id : ids) p.push_back((id.main << 16) | id.sub);
    return p;
}

// Explicit form: 0xFFFFFFFF, the id word (main << 16 | sub), then the payload unchanged.
words explicit_packet(package_id id, const words& payload)
{
    words p = {0xFFFFFFFFu, (id.main << 16) | id.sub};
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

words concat(std::initializer_list<words> parts)
{
    words all;
    for (auto const& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// One packet of the type with exactly the words its view spans: the fixed
// part, two records, or a text filling its words.
template <template <class> class P>
void add_type(std::vector<scanlib::tvk_packet>& out, std::mt19937& rng)
{
    using V = P<unsigned int const*>;
    using scanlib::detail::payload_kind;
    // The header type is skipped here; the test adds its header by hand with a chosen id list,
    // which sets the table checked later.
    if constexpr (V::type_index != scanlib::header_info::type_index) {
        std::size_t n = 0;
        if constexpr (V::kind == payload_kind::fixed) n = V::min_words;
        // Bits up to the sequence start plus two records, rounded up to whole words; for example
        // seq_start 32 and record_bits 16 give (32 + 32 + 31) / 32 = 2 words.
        if constexpr (V::kind == payload_kind::sequence) n = (V::seq_start + 2 * V::record_bits + 31) / 32;
        if constexpr (V::kind == payload_kind::utf8) n = 3;
        words payload(n);
        for (auto& w : payload) w = static_cast<unsigned int>(rng());
        // Both text words get a value with no zero byte, so the text fills its words and the
        // encoder has nothing to cut.
        if constexpr (V::kind == payload_kind::utf8) payload[1] = payload[2] = 0x61626364u;
        out.emplace_back(package_id(V::main_id, V::sub_id), payload.data(), payload.data() + n);
    }
}

} // namespace

TEST(PacketEncoder, DecodeEncodeDecodeKeepsEveryType)
{
    std::mt19937 rng(13101);
    std::vector<scanlib::tvk_packet> sent;
    // Twelve filler words, then three ids. The encoder's table ends up with exactly these three
    // entries, as the check after encoding expects.
    words list_payload(12, 0x20202020u);
    for (package_id id : {package_id(10, 2), package_id(27, 2), package_id(49, 0)})
        list_payload.push_back((id.main << 16) | id.sub);
    sent.emplace_back(package_id(1, 0), list_payload.data(), list_payload.data() + list_payload.size());
// Expands to one add_type call per type that SCANLIB_PACKET_TYPES lists; the assert below fixes
// the count at 266.
#define SCANLIB_TEST_ADD(index, name) add_type<scanlib::name>(sent, rng);
    SCANLIB_PACKET_TYPES(SCANLIB_TEST_ADD)
#undef SCANLIB_TEST_ADD
    ASSERT_EQ(sent.size(), 266u);

    // Write the stream, decode it into the encoder, read what it wrote.
    std::vector<char> stream;
    {
        // close() ends the stream, so everything is in stream before the decoder reads it.
        scanlib::tvk_ostream out;
        out.wrcon(std::make_shared<scanlib::vector_wconnection>(stream));
        for (auto const& p : sent) out << p;
        out.close();
    }
    encoded e;
    {
        std::vector<std::uint8_t> in(stream.begin(), stream.end());
        // The decoder reads frames back into word buffers. An empty buffer from get ends the loop.
        scanlib::decoder_tvkframe dec(std::make_shared<testsupport::byte_source>(in), 0x400, 0x154, false);
        basic_buffer<unsigned int*> b;
        for (dec.get(b); !b.empty(); dec.get(b)) {
            const unsigned int* begin = b.begin;
            const unsigned int* end = b.end;
            e.enc.dispatch(begin, end);
        }
    }
    // Reads back the encoder's output and checks each packet against sent: same id and same words,
    // in the same order, with none missing or extra.
    const words out = e.output();
    EXPECT_EQ(e.enc.table().ids.size(), 3u);
    scanlib::tvk_istream in;
    in.rdcon(std::make_shared<testsupport::byte_source>(testsupport::bytes_of(out)));
    std::size_t i = 0;
    package_id id;
    // Reads the id first, then checks eof; only then is the packet read. i counts packets, and the
    // ASSERT_LT stops a runaway stream.
    for (in >> id; !in.eof(); in >> id, ++i) {
        ASSERT_LT(i, sent.size());
        scanlib::tvk_packet p;
        in >> p;
        EXPECT_EQ(p.id, sent[i].id) << i;
        EXPECT_EQ(words(p.begin, p.end), words(sent[i].begin, sent[i].end)) << p.id.string();
    }
    EXPECT_EQ(i, sent.size());
}

TEST(PacketEncoder, HeaderWordsByTheOwnTable)
{
    const words shot = {1u, 2u, 3u};
    {
        // With no header seen, 10.2 goes out explicit, 50.0 as the single word 0xFFFFFFFD before
        // its payload, and 0xFFFFFFFE passes through unchanged.
        encoded e;  // empty own table: explicit form
        e.dispatch(explicit_packet({10, 2}, shot));
        e.dispatch(explicit_packet({50, 0}, {7u, 8u}));
        e.dispatch({0xFFFFFFFEu});
        EXPECT_EQ(e.output(), (words{0xFFFFFFFFu, 0x000A0002u, 1u, 2u, 3u, 0xFFFFFFFDu, 7u, 8u,
                                     0xFFFFFFFEu}));
    }
    {
        encoded e;
        // 10.2 is fifth in the list, so it takes code 5 and the coded word 0xFFFFFF05 names it.
        std::vector<package_id> list = {{3, 0}, {4, 0}, {5, 0}, {6, 0}, {10, 2}};
        e.dispatch(header_packet(list));
        e.dispatch({0xFFFFFF05u, 1u, 2u, 3u});
        // A later header is written with the own list, whatever it carries.
        e.dispatch(header_packet({{10, 2}}));
        e.dispatch({0xFFFFFF01u, 4u, 5u, 6u});
        const words h = header_packet(list);
        const words expected = concat({h, {0xFFFFFF05u, 1u, 2u, 3u}, h, {0xFFFFFF05u, 4u, 5u, 6u}});
        EXPECT_EQ(e.output(), expected);
    }
    {
        // Codes 253 and 254 are never written.
        std::vector<package_id> list;
        // Entry 253 is 10.2, so its code would be 253. Because that code is never written, the
        // shot must end the output in explicit form.
        for (unsigned k = 1; k <= 254; ++k) list.push_back({10, k == 253 ? 2u : 100u + k});
        encoded e;
        e.dispatch(header_packet(list));
        e.dispatch(explicit_packet({10, 2}, shot));
        const words out = e.output();
        EXPECT_EQ(words(out.end() - 5, out.end()), (words{0xFFFFFFFFu, 0x000A0002u, 1u, 2u, 3u}));
    }
}

TEST(PacketEncoder, RevisionsAndCutting)
{
    // One case: the input packet, whether atmosphere_4 is taken out of the selector, and the exact
    // words expected.
    struct row {
        const char* name;
        words packet;
        bool without_atmosphere_4;
        words expected;
    };
    const words nine = {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u};
    const package_id json_id(scanlib::json_parameters_info::main_id, scanlib::json_parameters_info::sub_id);
    // 27.7 is newer than any known revision, so it is written as 27.4 with the nine words that
    // layout spans. With atmosphere_4 deselected it falls back to 27.3 with eight words. Words
    // beyond a layout and a trailing part of an element are cut, and text keeps only the words its
    // bytes reach.
    const std::vector<row> rows = {
        {"own revision", explicit_packet({27, 2}, words(nine.begin(), nine.begin() + 7)), false,
         explicit_packet({27, 2}, words(nine.begin(), nine.begin() + 7))},
        {"newer than known", explicit_packet({27, 7}, concat({nine, {10u}})), false,
         explicit_packet({27, 4}, nine)},
        {"newest not selected", explicit_packet({27, 7}, nine), true,
         explicit_packet({27, 3}, words(nine.begin(), nine.begin() + 8))},
        {"extra words cut", explicit_packet({10, 2}, {1u, 2u, 3u, 4u, 5u}), false,
         explicit_packet({10, 2}, {1u, 2u, 3u})},
        {"one whole element", explicit_packet({scanlib::biaxial_geometry_info::main_id,
                                               scanlib::biaxial_geometry_info::sub_id},
                                              {1u, 2u, 3u, 4u, 5u, 6u}),
         false,
         explicit_packet({scanlib::biaxial_geometry_info::main_id, scanlib::biaxial_geometry_info::sub_id},
                         {1u, 2u, 3u, 4u, 5u})},
        {"no elements", explicit_packet({scanlib::packed_sdf_info::main_id, scanlib::packed_sdf_info::sub_id}, {}),
         false, explicit_packet({scanlib::packed_sdf_info::main_id, scanlib::packed_sdf_info::sub_id}, {})},
        {"text of five bytes", explicit_packet(json_id, {9u, 0x64636261u, 0x65u, 0u, 0u}), false,
         explicit_packet(json_id, {9u, 0x64636261u, 0x65u})},
        {"text of four bytes", explicit_packet(json_id, {9u, 0x64636261u, 0u, 0u}), false,
         explicit_packet(json_id, {9u, 0x64636261u})},
        // Length checks off: a packet shorter than its layout is written as
        // far as it goes, never beyond its words.
        {"short fixed packet", explicit_packet({10, 2}, {1u}), false, explicit_packet({10, 2}, {1u})},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        encoded e;
        // Deselecting atmosphere_4 makes the encoder pick the next older revision it knows.
        if (r.without_atmosphere_4) e.enc.selector.reset(scanlib::package_id::atmosphere_4);
        e.dispatch(r.packet);
        EXPECT_EQ(e.output(), r.expected);
    }
}

TEST(PacketEncoder, WindowTooSmall)
{
    // The second constructor argument is the headroom in words; each case sets it just below or at
    // what a part needs.
    const auto calib = package_id(scanlib::calib_2D_table_info::main_id, scanlib::calib_2D_table_info::sub_id);
    {
        // Two header words and 13 more: the fixed part (14 words) does not fit.
        encoded e(64, 15);
        EXPECT_THROW(e.dispatch(explicit_packet(calib, words(14, 0u))), std::range_error);
        // After a range_error the next packet still goes out whole, so a refused packet leaves no
        // words in the window.
        e.dispatch(explicit_packet({10, 2}, {1u, 2u, 3u}));  // the window is intact
        EXPECT_EQ(e.output(), explicit_packet({10, 2}, {1u, 2u, 3u}));
    }
    {
        // The fixed part fits, its elements do not.
        encoded e(64, 16);
        // Here the fixed part fits and the elements do not: out_of_range is thrown, and nothing of
        // the packet reaches the output.
        EXPECT_THROW(e.dispatch(explicit_packet(calib, words(15, 0u))), std::out_of_range);
        EXPECT_TRUE(e.output().empty());
    }
    {
        encoded e(64, 13);  // a header needs 12 words after its two
        EXPECT_THROW(e.dispatch(header_packet({})), std::range_error);
    }
}

TEST(PacketEncoder, SinkFailureLeavesTheWholeWindowForTheNextPacket)
{
    // Ring part of 8 words: a shot whose three payload words all need an
    // escape frames to 8 words and overflows; the next packet, a channel
    // header whose 4-word fixed part does not fit into the failed shot's 5
    // words, must still find the whole window.
    encoded e(24, 16);
    // The failure comes from the sink, as a scanlib_exception.
    EXPECT_THROW(e.dispatch(explicit_packet({10, 2}, {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu})),
                 scanlib::scanlib_exception);
    const package_id channel(scanlib::sbl_dg_channel_header_info::main_id,
                             scanlib::sbl_dg_channel_header_info::sub_id);
    const words next = explicit_packet(channel, {1u, 2u, 3u, 4u});
    // This succeeds only if the failed shot's words were all released; the channel header's fixed
    // part would not fit in what is left after them.
    EXPECT_NO_THROW(e.dispatch(next));
    EXPECT_EQ(e.output(), next);
}

TEST(PacketEncoder, CodeTakenOverByALaterEntryOfALongListIsNotWritten)
{
    // A header of 257 ids: entry 257 takes code 1 from entry 1 (10.2), so a
    // reader of the header written takes code 1 for 999.1; 10.2 must go out
    // in the explicit form.
    std::vector<package_id> list = {{10, 2}};
    // Ids 2 to 256 fill the codes; entry 257 (999.1) then takes code 1 back from 10.2.
    for (unsigned k = 2; k <= 256; ++k) list.push_back({1000, k});
    list.push_back({999, 1});
    encoded e;
    e.dispatch(header_packet(list));
    // Confirms the takeover: the first table entry is now 999.1, so the encoder can no longer use
    // code 1 for 10.2.
    ASSERT_EQ(e.enc.table().ids.front(), scanlib::lookup_table::id(999, 1));
    e.dispatch(explicit_packet({10, 2}, {1u, 2u, 3u}));
    const words out = e.output();
    const words shot = explicit_packet({10, 2}, {1u, 2u, 3u});
    ASSERT_GE(out.size(), shot.size());
    // Only the tail is compared; the header written before it is long and not the point here.
    EXPECT_EQ(words(out.end() - static_cast<std::ptrdiff_t>(shot.size()), out.end()), shot);
}

TEST(PacketEncoder, NullSinkWritesNothingButLearnsTheTable)
{
    // With a null sink nothing is written, but headers still fill the table.
    encoder_packets enc(nullptr);
    const words h = header_packet({{10, 2}, {3, 0}});
    const unsigned int* b = h.data();
    const unsigned int* e = h.data() + h.size();
    enc.dispatch(b, e);
    const words shot = explicit_packet({10, 2}, {1u, 2u, 3u});
    b = shot.data();
    e = shot.data() + shot.size();
    enc.dispatch(b, e);
    ASSERT_EQ(enc.table().ids.size(), 2u);
    // Codes count from 1 in list order: {10, 2} gets 1 and {3, 0} gets 2.
    EXPECT_EQ(enc.table().code_of({3, 0}), 2u);
    EXPECT_FALSE(enc.pending);
}
