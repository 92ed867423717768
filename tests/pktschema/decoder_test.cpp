// The packet decoder: header words, lookup table, revision steps and checks.
#include "scanlib/pktdecoder.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using scanlib::package_id;
using words = std::vector<unsigned>;

// Decimal "main.sub" form used in the call log, e.g. "27.2".
std::string text(const package_id& id) { return std::to_string(id.main) + "." + std::to_string(id.sub); }

// Records every call; handlers named in `consume` clear the pending flag.
struct recorder : scanlib::basic_packets {
    // Log of on_id and handler calls, in order, for a single run.
    std::vector<std::string> calls;
    // Handler names that clear pending; as the tests show, the decoder then stops offering the
    // packet to older revisions.
    std::vector<std::string> consume;
    // Words from packet start to payload start, as seen by the latest on_id; stays -1 until on_id
    // is first called.
    std::ptrdiff_t payload_offset = -1;

    void on_id(const package_id& id, const scanlib::basic_package<const unsigned*>& p) override
    {
        calls.push_back("id " + text(id));
        // The expected value reuses p.id.sub, so in effect only the main number is compared with
        // the id passed in.
        EXPECT_EQ(p.id, package_id(id.main, p.id.sub));
        payload_offset = p.payload_begin - p.packet_begin;
    }
    void hit(const std::string& name)
    {
        calls.push_back(name);
        // A name listed twice just clears the flag twice.
        for (const auto& c : consume)
            if (c == name) pending = false;
    }
#define SCANLIB_RECORD(index, name)                                                                    \
    void on_##name(const scanlib::name<const unsigned*>&) override { hit(#name); }
    SCANLIB_PACKET_TYPES(SCANLIB_RECORD)
#undef SCANLIB_RECORD
    void on_unknown(unsigned main, unsigned sub, const unsigned* const&, const unsigned* const&) override
    {
        hit("unknown " + std::to_string(main) + "." + std::to_string(sub));
    }

    // Clears the log, dispatches the whole vector and expects dispatch to return 0; the log of
    // this run alone is returned.
    std::vector<std::string> run(const words& w)
    {
        calls.clear();
        EXPECT_EQ(dispatch(w.data(), w.data() + w.size()), 0);
        return calls;
    }
};

using calls = std::vector<std::string>;

words packet(std::uint32_t main, std::uint32_t sub, std::size_t payload_words, unsigned fill = 0)
{
    // The explicit form: 0xFFFFFFFF, then main in the high half and sub in the low half of the
    // second word; e.g. packet(27, 2, 7) is 9 words whose second word is 0x001B0002.
    words w{0xFFFFFFFFu, (main << 16) | sub};
    w.resize(2 + payload_words, fill);
    return w;
}

TEST(Decoder, RevisionSteps)
{
    recorder r;
    const auto p = packet(27, 2, 7);
    // With nothing consuming, the packet walks down from 27.2 through 27.1 to 27.0, each step
    // preceded by on_id; dispatch_count counts packets, not steps.
    EXPECT_EQ(r.run(p), (calls{"id 27.2", "atmosphere_2", "id 27.1", "atmosphere_1", "id 27.0", "atmosphere"}));
    EXPECT_EQ(r.dispatch_count, 1u);
    EXPECT_TRUE(r.pending);
    EXPECT_EQ(r.current_id, package_id(27, 0));

    r.consume = {"atmosphere_2"};
    // Consuming at the first step ends the walk there.
    EXPECT_EQ(r.run(p), (calls{"id 27.2", "atmosphere_2"}));
    EXPECT_FALSE(r.pending);
    EXPECT_EQ(r.dispatch_count, 2u);

    // A sub newer than every known revision: offered once under its own id,
    // then once to each older revision.
    r.consume.clear();
    EXPECT_EQ(r.run(packet(27, 9, 7)), (calls{"id 27.9", "atmosphere_4", "id 27.3", "atmosphere_3", "id 27.2",
                                              "atmosphere_2", "id 27.1", "atmosphere_1", "id 27.0", "atmosphere"}));
    // Kinds of one revision, and those whose type ignores the sub, get one step.
    EXPECT_EQ(r.run(packet(1, 5, 12)), (calls{"id 1.5", "header"}));
    // datagram_separator ignores the sub, so 60926 and 3 each take a single step.
    EXPECT_EQ(r.run(packet(65226, 60926, 1)), (calls{"id 65226.60926", "datagram_separator"}));
    EXPECT_EQ(r.run(packet(65226, 3, 1)), (calls{"id 65226.3", "datagram_separator"}));
    EXPECT_EQ(r.run(packet(4242, 65535, 0)), (calls{"id 4242.65535", "unknown 4242.65535"}));
}

TEST(Decoder, SelectorNarrowsTheSteps)
{
    struct only_atmosphere : recorder {
        std::vector<float> seen;
        void on_atmosphere(const scanlib::atmosphere<const unsigned*>& a) override
        {
            hit("atmosphere");
            // The first four payload words are read in order as floats.
            seen = {a.f1, a.f2, a.f3, a.f4};
        }
    } r;
    r.selector.reset();
    // Only the type atmosphere stays selected, so the steps for 27.2 and 27.1 get neither on_id
    // nor a handler call.
    r.selector.set(package_id::atmosphere);
    auto p = packet(27, 2, 7);
    const float values[] = {1.5f, -2.0f, 3.25f, 1e10f, 5, 6, 7};
    // Stores each float's bit pattern in payload words 2..8.
    for (int i = 0; i < 7; ++i) std::memcpy(&p[2 + i], &values[i], 4);
    EXPECT_EQ(r.run(p), (calls{"id 27.0", "atmosphere"}));
    EXPECT_EQ(r.seen, (std::vector<float>{1.5f, -2.0f, 3.25f, 1e10f}));
    // Nothing selected: the packet is dropped after its revisions were tried.
    r.selector.reset();
    EXPECT_EQ(r.run(p), calls{});
    // The dropped packet still counts as dispatched.
    EXPECT_EQ(r.dispatch_count, 2u);
}

TEST(Decoder, VoidDataAndUnknownCodes)
{
    recorder r;
    // A lone 0xFFFFFFFE needs no id word and decodes as void_data 65535.65535; pending ends false
    // even though nothing consumes it.
    EXPECT_EQ(r.run(words{0xFFFFFFFEu}), (calls{"id 65535.65535", "void_data"}));
    EXPECT_FALSE(r.pending);
    r.selector.reset(package_id::void_data);
    // Deselected: no calls, the trailing words are ignored, and pending is still false.
    EXPECT_EQ(r.run(words{0xFFFFFFFEu, 1, 2}), calls{});
    EXPECT_FALSE(r.pending);

    recorder u;
    // A code missing from the empty lookup table decodes as 0.code, here 0.7, which reaches
    // on_unknown.
    EXPECT_EQ(u.run(words{0xFFFFFF07u, 9}), (calls{"id 0.7", "unknown 0.7"}));
    // Clearing type 0 silences on_unknown, and on_id as well.
    u.selector.reset(0);
    EXPECT_EQ(u.run(words{0xFFFFFF07u, 9}), calls{});
}

TEST(Decoder, RangesThatAreNoPacketAreNotRead)
{
    recorder r;
    const auto one = std::make_unique<unsigned[]>(1);
    // This word needs a following id word, so a one-word range and an empty range give neither
    // calls nor a dispatch count.
    one[0] = 0xFFFFFFFFu;   // code 0xFF without its id word
    EXPECT_EQ(r.dispatch(one.get(), one.get() + 1), 0);
    EXPECT_EQ(r.dispatch(one.get(), one.get()), 0);
    EXPECT_TRUE(r.calls.empty());
    EXPECT_EQ(r.dispatch_count, 0u);
}

TEST(Decoder, HeaderWords)
{
    struct row {
        words w;
        std::string id;
        std::ptrdiff_t payload;
    };
    recorder r;
    // Assigning code 3 pads code 2 with a 0.0 entry, so 0xFFFFFF02 below decodes as 0.0 while code
    // 4, beyond the table, decodes as 0.4.
    r.lookup.assign({27, 0}, 1);
    r.lookup.assign({27, 1}, 3);
    r.selector.reset();
    // The rows show that only the low byte picks a code (0x00000003 and 0xABCDEF01 decode like
    // 0xFFFFFF03 and 0xFFFFFF01); 0xFD and 0xFE are fixed to 50.0 and 65535.65535; 0xFF takes the
    // id from the next word, which moves the payload offset to 2.
    const row rows[] = {
        {{0xFFFFFF01u}, "27.0", 1},          {{0xFFFFFF03u}, "27.1", 1},    {{0xFFFFFF02u}, "0.0", 1},
        {{0xFFFFFF04u}, "0.4", 1},           {{0x00000003u}, "27.1", 1},    {{0xABCDEF01u}, "27.0", 1},
        {{0xFFFFFF00u}, "0.0", 1},           {{0xFFFFFFFDu}, "50.0", 1},    {{0xFFFFFFFEu}, "65535.65535", 1},
        {{0xFFFFFFFFu, 0x001B0002u}, "27.2", 2}, {{0x000000FFu, 0xFFFF0001u}, "65535.1", 2},
    };
    for (const auto& x : rows) {
        SCOPED_TRACE(x.w[0]);
        // With every type selected, on_id fires for whatever the first word decodes to.
        r.selector.set();
        r.run(x.w);
        ASSERT_FALSE(r.calls.empty());
        EXPECT_EQ(r.calls[0], "id " + x.id);
        EXPECT_EQ(r.payload_offset, x.payload);
    }
}

words header_packet(const std::vector<std::pair<unsigned, unsigned>>& ids, std::size_t text_words = 12)
{
    // An id 1.0 packet whose fixed part is text_words filler words, followed by one main<<16|sub
    // word per listed id.
    words w{0xFFFFFFFFu, 0x00010000u};
    w.resize(2 + text_words, 0x41414141u);
    for (const auto& [main, sub] : ids) w.push_back((main << 16) | sub);
    return w;
}

TEST(Decoder, HeaderPacketRebuildsTheTableOnlyWhenSelected)
{
    recorder off;
    off.selector.reset(package_id::header);
    off.run(header_packet({{27, 0}, {1, 0}}));
    // A deselected header never reaches the table, so code 1 still decodes as 0.1.
    EXPECT_TRUE(off.lookup.ids.empty());
    EXPECT_EQ(off.run(words{0xFFFFFF01u}), (calls{"id 0.1", "unknown 0.1"}));

    recorder on;
    // Listed ids take codes from 1 by position: 27.0 gets 1 and 1.0 gets 2.
    EXPECT_EQ(on.run(header_packet({{27, 0}, {1, 0}})), (calls{"id 1.0", "header"}));
    EXPECT_EQ(on.run(words{0xFFFFFF01u, 0, 0, 0, 0}), (calls{"id 27.0", "atmosphere"}));
    EXPECT_EQ(on.lookup.id_at(2), package_id(1, 0));

    // 11 payload words: refused before the table changes.
    recorder shorter;
    try {
        // Eleven words is one short of the header's fixed part, so binding throws before on_header
        // and before the table changes.
        shorter.run(header_packet({}, 11));
        ADD_FAILURE() << "no exception";
    } catch (const std::range_error& e) {
        EXPECT_STREQ(e.what(), "Missing data for sequence.");
    }
    EXPECT_EQ(shorter.calls, calls{"id 1.0"});   // after on_id, before on_header
    EXPECT_TRUE(shorter.lookup.ids.empty());
    // A valid header with an empty list also leaves the table empty.
    shorter.run(header_packet({}));
    EXPECT_TRUE(shorter.lookup.ids.empty());
}

TEST(LookupTable, CodesFromHeaderLists)
{
    recorder r;
    r.run(header_packet({{27, 0}, {1, 0}, {27, 1}}));
    EXPECT_EQ(r.lookup.id_at(1), package_id(27, 0));
    EXPECT_EQ(r.lookup.id_at(3), package_id(27, 1));
    // A code beyond the list decodes as 0.code, and code_of gives 0 for an id that has no code.
    EXPECT_EQ(r.lookup.id_at(4), package_id(0, 4));
    EXPECT_EQ(r.lookup.code_of({27, 1}), 3);
    EXPECT_EQ(r.lookup.code_of({50, 0}), 0);

    // An id listed twice decodes from both codes; its code is the last one.
    recorder twice;
    twice.run(header_packet({{5, 0}, {7, 0}, {5, 1}, {5, 2}, {7, 0}}));
    EXPECT_EQ(twice.lookup.id_at(2), package_id(7, 0));
    EXPECT_EQ(twice.lookup.id_at(5), package_id(7, 0));
    EXPECT_EQ(twice.lookup.code_of({7, 0}), 5);

    // A second, shorter list overwrites the first entries only.
    recorder again;
    again.run(header_packet({{1, 1}, {2, 2}, {3, 3}, {4, 4}}));
    // The codes map keeps the overwritten ids 1.1 and 2.2 at their old codes 1 and 2, even though
    // those codes now decode as 8.8 and 9.9.
    again.run(header_packet({{8, 8}, {9, 9}}));
    EXPECT_EQ(again.lookup.id_at(1), package_id(8, 8));
    EXPECT_EQ(again.lookup.id_at(2), package_id(9, 9));
    EXPECT_EQ(again.lookup.id_at(3), package_id(3, 3));
    EXPECT_EQ(again.lookup.id_at(4), package_id(4, 4));
    EXPECT_EQ(again.lookup.code_of({1, 1}), 1);
    EXPECT_EQ(again.lookup.code_of({2, 2}), 2);
}

std::vector<std::pair<unsigned, unsigned>> distinct_ids(unsigned n)
{
    std::vector<std::pair<unsigned, unsigned>> ids;
    // e.g. k = 253 gives id 1253.253.
    for (unsigned k = 1; k <= n; ++k) ids.emplace_back(1000 + k, k);
    return ids;
}

TEST(LookupTable, LongLists)
{
    // 254 ids: entries 253 and 254 exist, yet the fixed codes keep their ids
    // and writers write those ids in full.
    recorder r;
    r.run(header_packet(distinct_ids(254)));
    EXPECT_EQ(r.lookup.ids.size(), 254u);
    EXPECT_EQ(r.lookup.code_of({1253, 253}), 253);
    r.selector.reset();
    r.selector.set(0);
    r.selector.set(package_id::crc32_check);
    r.selector.set(package_id::void_data);
    // Codes 253 and 254 are in the table, yet the words 0xFFFFFFFD and 0xFFFFFFFE still decode as
    // crc32_check and void_data.
    EXPECT_EQ(r.run(words{0xFFFFFFFDu, 0, 0}), (calls{"id 50.0", "crc32_check"}));
    EXPECT_EQ(r.run(words{0xFFFFFFFEu}), (calls{"id 65535.65535", "void_data"}));
    unsigned out[2] = {};
    // 1253.253 has code 253, which no one-word header can carry, so the writer falls back to two
    // words; 1252.252 fits in one word with low byte 0xFC.
    EXPECT_EQ(scanlib::write_header(r.lookup, {1253, 253}, out), 2u);
    EXPECT_EQ(out[0], 0xFFFFFFFFu);
    EXPECT_EQ(out[1], (1253u << 16) | 253u);
    EXPECT_EQ(scanlib::write_header(r.lookup, {1252, 252}, out), 1u);
    EXPECT_EQ(out[0], 0xFFFFFFFCu);

    // 257 ids with the checks off: the 255th gets no code, the 256th its
    // earlier code or none, the 257th takes code 1.
    recorder l;
    auto ids = distinct_ids(257);
    // Index 255 is the 256th entry; it repeats 1010.10, which already holds code 10.
    ids[255] = ids[9];   // the 256th repeats the 10th
    l.run(header_packet(ids));
    // The table stays at 254 entries: 1255.255 gets no code, the repeated id keeps code 10, and
    // 1257.257 lands on code 1.
    EXPECT_EQ(l.lookup.ids.size(), 254u);
    EXPECT_EQ(l.lookup.code_of({1255, 255}), 0);
    EXPECT_EQ(l.lookup.code_of({1010, 10}), 10);
    EXPECT_EQ(l.lookup.id_at(1), package_id(1257, 257));
    EXPECT_EQ(l.lookup.code_of({1257, 257}), 1);

    // With the checks on, more than 254 ids is an error after the rebuild.
    recorder checked;
    checked.check_lengths = true;
    try {
        checked.run(header_packet(distinct_ids(255)));
        ADD_FAILURE() << "no exception";
    } catch (const scanlib::packet_error& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("pktschema : 1791 : header: sequence too long 255"), std::string::npos) << what;
    }
    // The table has already been rebuilt to 254 entries when the length error is thrown.
    EXPECT_EQ(checked.lookup.ids.size(), 254u);
}

TEST(LookupTable, Assign)
{
    scanlib::lookup_table t;
    t.assign({1, 0}, 1);
    t.assign({2, 0}, 2);
    t.assign({3, 0}, 3);
    t.assign({9, 9}, 0);
    // Code 0 means the next free code: the size plus 1, here 4.
    EXPECT_EQ(t.code_of({9, 9}), 4);
    t.assign({8, 8}, 255);
    // Code 255 is not stored, so the id gets no code.
    EXPECT_EQ(t.code_of({8, 8}), 0);
    t.assign({7, 7}, 10);   // padding with 0.0 entries up to the code
    EXPECT_EQ(t.ids.size(), 10u);
    EXPECT_EQ(t.id_at(6), package_id(0, 0));
    EXPECT_EQ(t.id_at(10), package_id(7, 7));

    scanlib::lookup_table full;
    for (unsigned k = 1; k <= 254; ++k) full.assign({k, 0}, static_cast<unsigned char>(k));
    const auto before = full.ids;
    // In a full table, a code-0 assign adds nothing.
    full.assign({999, 0}, 0);
    EXPECT_EQ(full.ids, before);
    EXPECT_EQ(full.code_of({999, 0}), 0);

    scanlib::lookup_table copy = t;
    EXPECT_EQ(copy.ids, t.ids);
    // A copy keeps both directions of the mapping, ids by code and codes by id.
    EXPECT_EQ(copy.codes, t.codes);
}

TEST(LookupTable, WritersHeaderWords)
{
    scanlib::lookup_table t;
    t.assign({27, 2}, 5);
    struct row {
        package_id id;
        words expected;
    };
    const row rows[] = {
        {{65535, 65535}, {0xFFFFFFFEu}},
        {{50, 0}, {0xFFFFFFFDu}},
        {{27, 2}, {0xFFFFFF05u}},
        {{1, 0}, {0xFFFFFFFFu, 0x00010000u}},
        {{27, 3}, {0xFFFFFFFFu, 0x001B0003u}},
    };
    for (const auto& r : rows) {
        unsigned out[2] = {};
        const auto n = scanlib::write_header(t, r.id, out);
        EXPECT_EQ(words(out, out + n), r.expected) << text(r.id);
    }
}

TEST(Decoder, LengthChecks)
{
    recorder r;
    const auto imu = packet(61, 0, 3);
    // IMU_data needs 4 payload words; with the checks off, 3 words are still delivered.
    EXPECT_EQ(r.run(imu), (calls{"id 61.0", "IMU_data"}));   // checks off: delivered
    r.check_lengths = true;
    try {
        r.run(imu);
        ADD_FAILURE() << "no exception";
    } catch (const scanlib::packet_error& e) {
        const std::string what = e.what();
        const std::string tail = "pktschema : 1293 : IMU_data: missing packet data";
        // The message ends with source name, line, type name and reason, and starts with a fixed
        // prefix.
        EXPECT_EQ(what.substr(what.size() - tail.size()), tail);
        EXPECT_EQ(what.rfind("kelvox-", 0), 0u);
    }
    // The error comes after on_id and before the handler.
    EXPECT_EQ(r.calls, calls{"id 61.0"});
    EXPECT_EQ(r.run(packet(61, 0, 4)), (calls{"id 61.0", "IMU_data"}));

    // wfm_dg_shp holds 2w - 6 records in w payload words: 8192 pass, 8194 do not.
    EXPECT_EQ(r.run(packet(50004, 0, 4099)), (calls{"id 50004.0", "wfm_dg_shp"}));
    try {
        r.run(packet(50004, 0, 4100));
        ADD_FAILURE() << "no exception";
    } catch (const scanlib::packet_error& e) {
        const std::string what = e.what();
        const std::string tail = "pktschema : 2918 : wfm_dg_shp: sequence too long 8194";
        EXPECT_EQ(what.substr(what.size() - tail.size()), tail);
    }
    // The text names the packet's own id, line of header_ext's check.
    try {
        r.check_lengths = true;
        // Main 43 sub 0 is named header_ext in the text; the error is caught through its
        // scanlib_exception base.
        throw scanlib::packet_error(43, 0, "missing packet data", "pktschema", 1802);
    } catch (const scanlib::scanlib_exception& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("pktschema : 1802 : header_ext: missing packet data"), std::string::npos);
    }

    // Too short for the sequence: refused with the checks off as well.
    recorder off;
    // A payload shorter than the fixed part throws range_error whatever check_lengths says.
    EXPECT_THROW(off.run(packet(104, 0, 0)), std::range_error);
    EXPECT_THROW(off.run(packet(155, 0, 1)), std::range_error);
}

} // namespace
