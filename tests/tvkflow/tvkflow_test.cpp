/*
 * Tests the packet stream layer, where tvk_ostream writes packets with their ids into a framed
 * stream and tvk_istream reads the ids and payloads back. Small helpers build header packets (id
 * 1.0) that carry an id list, wrap word vectors as packets, read a stream to its end and capture
 * what a writer emits. Expected streams are modelled with the lookup table's write_header and
 * apply_header and compared byte for byte. Reading always goes id first and then the packet, and
 * the end of input only shows as eof after an id read fails.
 */
#include "scanlib/tvkflow.hpp"

#include "scanlib/arraysink.hpp"
#include "scanlib/connection.hpp"
#include "scanlib/faultbase.hpp"

#include "../support/byte_source.hpp"
#include "../support/frames.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

using scanlib::package_id;
using scanlib::tvk_istream;
using scanlib::tvk_ostream;
using scanlib::tvk_packet;
using words = std::vector<std::uint32_t>;
namespace fs = std::filesystem;

namespace {

// A scratch folder per test, removed afterwards.
class StreamFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id and the test name go into the folder name, so concurrent runs and
        // different tests never share a folder.
        dir = fs::temp_directory_path() /
              ("tvkflow_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
    }
    // Removes the folder with every file in it, including outputs that a test leaves unclosed.
    void TearDown() override { fs::remove_all(dir); }
    std::string path(const std::string& name) const { return (dir / name).string(); }
    fs::path dir;
};

std::vector<char> file_bytes(const std::string& name)
{
    std::ifstream in(name, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// A header packet payload: three texts and the id list.
words header_payload(const std::vector<package_id>& ids)
{
    // The twelve leading zero words are the fixed part of the payload, so ids start at index 12. A
    // header payload shorter than this is refused with range_error (see AnnouncedIdAndSizeChecks).
    words p(12, 0u);
    p[0] = 0x74736554u;  // "Test"
    // Main goes in the upper 16 bits and sub in the lower, so {10, 2} becomes 0x000A0002.
    for (auto const& id : ids) p.push_back((id.main << 16) | id.sub);
    return p;
}

tvk_packet packet(package_id id, const words& payload)
{
    return tvk_packet(id, payload.data(), payload.data() + payload.size());
}

// Owns its words, so the results stay comparable after the stream has moved on. The defaulted ==
// compares both id and payload.
struct read_packet {
    package_id id;
    words payload;
    bool operator==(const read_packet&) const = default;
};

std::vector<read_packet> read_all(tvk_istream& in)
{
    std::vector<read_packet> out;
    package_id id;
    // The eof test comes after each id read, because the end only shows once a read has failed.
    // The payload is copied into owned words before the next read.
    for (in >> id; !in.eof(); in >> id) {
        tvk_packet p;
        in >> p;
        out.push_back({p.id, words(p.begin, p.end)});
    }
    return out;
}

// Everything written through wrcon (no preamble) as words.
template <class F>
words written_words(F&& f)
{
    std::vector<char> bytes;
    {
        // Built inside its own scope so the stream is gone before the bytes are converted. close
        // pushes everything still held in the ring into the vector.
        tvk_ostream out;
        out.wrcon(std::make_shared<scanlib::vector_wconnection>(bytes));
        f(out);
        out.close();
    }
    return testsupport::words_of(bytes);
}

} // namespace

TEST_F(StreamFiles, RandomSequencesRoundTripThroughFiles)
{
    std::mt19937 rng(424242);
    const std::vector<package_id> listed = {{10, 2}, {27, 2}, {3, 0}, {7, 1}, {12, 0}};
    std::vector<read_packet> sent;
    auto add = [&](package_id id, std::size_t len) {
        words p(len);
        // About one word in five lands in the range 0xFFFFFF00 to 0xFFFFFFFF, so many payload
        // words need escapes.
        for (auto& w : p) w = rng() % 5 == 0 ? 0xFFFFFF00u + rng() % 0x100 : rng();
        sent.push_back({id, p});
    };
    sent.push_back({{1, 0}, header_payload(listed)});
    for (int i = 0; i < 2000; ++i) {
        const unsigned pick = rng() % 10;
        // Picks 0 to 4 choose listed ids and 5 to 9 choose unlisted ones (205.x to 209.x). Picks 8
        // and 9 are then overridden with the two ids that have fixed codes.
        package_id id = pick < 5 ? listed[pick] : package_id(200 + pick, rng() % 3);
        if (pick == 9) id = package_id(65535, 65535);
        if (pick == 8) id = package_id(50, 0);
        add(id, rng() % 30);
        // A single 10000-word packet mixed in with the short ones.
        if (i == 1000) add({10, 2}, 10000);
        // A second header halfway through changes the id table for the rest of the stream.
        if (i == 1500) sent.push_back({{1, 0}, header_payload({{9, 0}, {10, 2}})});
    }
    const std::string name = path("random.tvk");
    {
        // The second argument is the keep flag (see KeepFlagDecidesWhetherAnUnclosedOutputStays).
        tvk_ostream out(name, true);
        for (auto const& p : sent) out << packet(p.id, p.payload);
        out.close();
    }
    {
        // A plain name is opened as "file:" followed by it.
        tvk_istream in(name);
        EXPECT_EQ(read_all(in), sent);
        // The reader's position counts the 16 preamble bytes, so after the last packet it equals
        // the file size.
        EXPECT_EQ(in.tellg(), fs::file_size(name));
    }
    {
        // The same bytes past the preamble, 1 to 3 bytes per delivery.
        auto bytes = file_bytes(name);
        // The first 16 bytes are the preamble. A connection attached with rdcon expects none (see
        // AttachedConnectionExpectsNoPreamble).
        std::vector<std::uint8_t> body(bytes.begin() + 16, bytes.end());
        tvk_istream in;
        // The pattern {1, 2, 3} sets the size of each delivery in turn, so words and escapes get
        // split across deliveries.
        in.rdcon(std::make_shared<testsupport::byte_source>(body, std::vector<std::size_t>{1, 2, 3}));
        EXPECT_EQ(read_all(in), sent);
    }
}

// Packets of many ids and lengths, written well past the writer's ring (so
// that it wraps many times) and read back: the stream's bytes are those of
// the header words the table gives followed by the payload, framed as one
// window each, and the reader hands every packet back as it was written.
// Covers escapes at the payload's edges and in an explicit id word, packets
// longer than the short ones, announced ids and a second header.
TEST(StreamWriter, ManyPacketsByteExactAcrossTheRingAndBack)
{
    std::mt19937 rng(5150);
    const std::vector<package_id> listed = {{10, 2}, {27, 2}, {3, 0}, {7, 1}, {12, 0}};
    std::vector<read_packet> sent;
    sent.push_back({{1, 0}, header_payload(listed)});
    for (int i = 0; i < 60000; ++i) {
        const unsigned pick = rng() % 9;
        package_id id = pick < 5 ? listed[pick] : package_id(200 + pick, rng() % 3);
        if (pick == 7) id = package_id(0xFFFF, 0xFF00u + rng() % 0x100);  // escaped id word
        if (pick == 8) id = package_id(65535, 65535);
        // Every 50th packet may be up to 199 words long; all the others have at most 7.
        const std::size_t len = i % 50 == 0 ? rng() % 200 : rng() % 8;
        words p(len);
        for (auto& w : p) w = rng() % 7 == 0 ? 0xFFFFFF00u + rng() % 0x100 : rng();
        if (len > 0 && i % 4 == 0) p.front() = 0xFFFFFFFFu;
        if (len > 0 && i % 4 == 1) p.back() = 0xFFFFFF00u;
        sent.push_back({id, p});
        if (i == 30000) sent.push_back({{1, 0}, header_payload({{9, 0}, {10, 2}, {0xFFFF, 0xFF07}})});
    }

    // The expected words: header words as the writer's table gives them.
    std::vector<words> framed;
    scanlib::lookup_table table;
    for (auto const& p : sent) {
        unsigned int head[2];
        std::size_t h;
        // Header packets are always written in the explicit form: the start word 0xFFFFFFFF, then
        // the id word 0x00010000.
        if (p.id == package_id(1, 0)) {
            head[0] = 0xFFFFFFFFu;
            head[1] = 0x00010000u;
            h = 2;
        } else {
            h = scanlib::write_header(table, p.id, head);
        }
        words w(head, head + h);
        w.insert(w.end(), p.payload.begin(), p.payload.end());
        framed.push_back(std::move(w));
        // After each header the model table is rebuilt from scratch with only that header's ids,
        // because the writer forgets codes from earlier headers (see
        // ReaderAndWriterDivergeAfterASecondHeader).
        if (p.id == package_id(1, 0)) {
            table = scanlib::lookup_table();
            scanlib::apply_header(table, p.payload.data(), p.payload.data() + p.payload.size());
        }
    }
    const std::vector<char> expected = testsupport::frame_packets(framed, false);
    // Makes sure the expected stream is larger than 4 * 0x30000 bytes, so the test keeps covering
    // many wraps of the ring.
    ASSERT_GT(expected.size(), 4u * 0x30000u);

    std::vector<char> bytes;
    {
        tvk_ostream out;
        out.wrcon(std::make_shared<scanlib::vector_wconnection>(bytes));
        for (std::size_t i = 0; i < sent.size(); ++i) {
            // Every third packet is announced with its own id first, and the next one gets
            // package_id(), which clears an announcement. Neither kind may change the bytes that
            // are written.
            if (i % 3 == 0) out << sent[i].id;
            if (i % 3 == 1) out << package_id();
            out << packet(sent[i].id, sent[i].payload);
        }
        out.close();
    }
    // EXPECT_TRUE on == rather than EXPECT_EQ, so a failure does not print megabytes of bytes.
    EXPECT_TRUE(bytes == expected);

    std::vector<std::uint8_t> body(bytes.begin(), bytes.end());
    tvk_istream in;
    in.rdcon(std::make_shared<testsupport::byte_source>(body));
    EXPECT_EQ(read_all(in), sent);
}

TEST(StreamWriter, HeaderWordsByteExact)
{
    std::vector<package_id> list;
    // Ids 1001 to 1254 become entries 1 to 254. Entry 3 is then replaced by 7.1, so after the
    // header 7.1 is written as code 0xFFFFFF03.
    for (unsigned i = 1; i <= 254; ++i) list.push_back({1000 + i, 0});
    list[2] = {7, 1};
    const words got = written_words([&](tvk_ostream& out) {
        out << packet({7, 1}, {5u});  // no header yet: explicit
        out << packet({1, 0}, header_payload(list));
        out << packet({7, 1}, {6u});
        out << packet({8, 0}, {});
        // 1253 is 0x04E5, which gives the id word 0x04E50000 in the expected stream.
        out << packet({1253, 0}, {});  // entry 253 and 254: explicit
        out << packet({1254, 0}, {});
        // The payload word 0xFFFFFFFF goes out escaped as 0xFFFFFF00 followed by 0, after the
        // fixed code 0xFFFFFFFE.
        out << packet({65535, 65535}, {0xFFFFFFFFu});
        out << packet({50, 0}, {});
        out << packet({1, 0}, header_payload({}));  // always explicit
    });
    words expected = {0xFFFFFFFFu, 0x00070001u, 5u, 0xFFFFFFFFu, 0x00010000u};
    const words h = header_payload(list);
    expected.insert(expected.end(), h.begin(), h.end());
    const words rest = {0xFFFFFF03u, 6u,
                        0xFFFFFFFFu, 0x00080000u,
                        0xFFFFFFFFu, 0x04E50000u,
                        0xFFFFFFFFu, 0x04E60000u,
                        0xFFFFFFFEu, 0xFFFFFF00u, 0u,
                        0xFFFFFFFDu,
                        0xFFFFFFFFu, 0x00010000u};
    expected.insert(expected.end(), rest.begin(), rest.end());
    const words h0 = header_payload({});
    expected.insert(expected.end(), h0.begin(), h0.end());
    EXPECT_EQ(got, expected);
}

TEST(StreamTables, CodeTakenOverByALaterEntryOfALongListIsNotWritten)
{
    // A header of 257 ids: entries 255 and 256 get no code, entry 257 takes
    // code 1 from entry 1. Entry 1's id must then go out in the explicit
    // form, else a reader of the same header takes it for entry 257's id.
    std::vector<package_id> list;
    for (unsigned k = 1; k <= 257; ++k) list.push_back({100, k});
    std::vector<char> bytes;
    {
        tvk_ostream out;
        out.wrcon(std::make_shared<scanlib::vector_wconnection>(bytes));
        out << packet({1, 0}, header_payload(list)) << packet({100, 1}, {1u})
            << packet({100, 257}, {2u}) << packet({100, 2}, {3u});
        out.close();
    }
    tvk_istream in;
    in.rdcon(std::make_shared<testsupport::byte_source>(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    const auto got = read_all(in);
    // got[0] is the header. Each later packet must come back with its own id, which shows that
    // 100.1 was not sent as code 1.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[1], (read_packet{{100, 1}, {1u}}));
    EXPECT_EQ(got[2], (read_packet{{100, 257}, {2u}}));
    EXPECT_EQ(got[3], (read_packet{{100, 2}, {3u}}));
}

TEST(StreamReader, DecodesCodesExplicitIdsAndFixedCodes)
{
    // Trace: code 7 with an empty table reads as 0.7. 0xFFFFFFFF with 0x002A0003 reads as 42.3.
    // 0xFFFFFFFD and 0xFFFFFFFE are the fixed codes for 50.0 and 65535.65535. 0xFFFFFFFF with
    // 0x00010000 starts a header.
    const words stream = {0xFFFFFF07u, 1u,          0xFFFFFFFFu, 0x002A0003u, 2u,
                          0xFFFFFFFDu, 0xFFFFFFFEu, 0xFFFFFFFFu, 0x00010000u};
    words full = stream;
    const words h = header_payload({{3, 0}, {7, 1}, {8, 0}, {9, 0}, {11, 0}});
    full.insert(full.end(), h.begin(), h.end());
    full.push_back(0xFFFFFF07u);
    full.push_back(0xFFFFFF02u);
    tvk_istream in;
    in.rdcon(std::make_shared<testsupport::byte_source>(testsupport::bytes_of(full)));
    const auto got = read_all(in);
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(got[0], (read_packet{{0, 7}, {1u}}));  // empty table
    EXPECT_EQ(got[1], (read_packet{{42, 3}, {2u}}));
    EXPECT_EQ(got[2].id, package_id(50, 0));
    EXPECT_EQ(got[3].id, package_id(65535, 65535));
    EXPECT_EQ(got[4].id, package_id(1, 0));
    EXPECT_EQ(got[5].id, package_id(0, 7));  // beyond the table's 5 entries
    // Code 2 selects the header's second id.
    EXPECT_EQ(got[6].id, package_id(7, 1));
}

TEST(StreamTables, ReaderAndWriterDivergeAfterASecondHeader)
{
    const words first = header_payload({{3, 0}, {7, 1}});
    const words second = header_payload({{9, 0}});
    const words got = written_words([&](tvk_ostream& out) {
        out << packet({1, 0}, first) << packet({7, 1}, {1u});
        out << packet({1, 0}, second) << packet({7, 1}, {2u}) << packet({9, 0}, {3u});
    });
    // The writer forgot 7.1 after the second header.
    words expected = {0xFFFFFFFFu, 0x00010000u};
    expected.insert(expected.end(), first.begin(), first.end());
    expected.insert(expected.end(), {0xFFFFFF02u, 1u, 0xFFFFFFFFu, 0x00010000u});
    expected.insert(expected.end(), second.begin(), second.end());
    expected.insert(expected.end(), {0xFFFFFFFFu, 0x00070001u, 2u, 0xFFFFFF01u, 3u});
    EXPECT_EQ(got, expected);

    // The reader keeps code 2 for 7.1 across the second header.
    words input = expected;
    input.insert(input.end(), {0xFFFFFF02u, 4u});
    tvk_istream in;
    in.rdcon(std::make_shared<testsupport::byte_source>(testsupport::bytes_of(input)));
    const auto back = read_all(in);
    ASSERT_EQ(back.size(), 6u);
    EXPECT_EQ(back[3], (read_packet{{7, 1}, {2u}}));
    EXPECT_EQ(back[4], (read_packet{{9, 0}, {3u}}));
    EXPECT_EQ(back[5], (read_packet{{7, 1}, {4u}}));
    // The reader overwrites only the entries the new header lists and keeps the others, so entry 2
    // still holds 7.1.
    EXPECT_EQ(in.lookup.id_at(1), package_id(9, 0));
    EXPECT_EQ(in.lookup.id_at(2), package_id(7, 1));
}

TEST(StreamWriter, AnnouncedIdAndSizeChecks)
{
    std::vector<char> bytes;
    tvk_ostream out;
    out.wrcon(std::make_shared<scanlib::vector_wconnection>(bytes));
    // Announcing 3.0 makes the next packet's id a checked expectation.
    out << package_id(3, 0) << packet({3, 0}, {1u});
    try {
        out << packet({4, 0}, {2u});
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "tvk_ostream: id mismatch: expected 3.0 got 4.0");
    }
    // Announcing 0.0 clears the expectation, so 4.0 is accepted again.
    out << package_id(0, 0) << packet({4, 0}, {2u});
    // An 11-word header payload is shorter than the 12-word fixed part.
    EXPECT_THROW(out << packet({1, 0}, words(11, 0u)), std::range_error);
    // 0x10000 words with the explicit header word do not fit the area.
    EXPECT_THROW(out << packet({4, 0}, words(0xFFFF, 0u)), std::out_of_range);
    out.close();
    // The packets that failed wrote nothing, so only the two good packets appear, both in explicit
    // form.
    EXPECT_EQ(testsupport::words_of(bytes),
              (words{0xFFFFFFFFu, 0x00030000u, 1u, 0xFFFFFFFFu, 0x00040000u, 2u}));
    EXPECT_FALSE(out.is_open());
    out.close();  // a second close does nothing
}

TEST(StreamReader, BrokenPacketsAndMissingDecoder)
{
    tvk_istream none;
    // Without a decoder, tellg and seekg throw, while an id read just sets eof.
    EXPECT_THROW(none.tellg(), std::runtime_error);
    EXPECT_THROW(none.seekg(0), std::runtime_error);
    package_id id;
    none >> id;
    EXPECT_TRUE(none.eof());

    // A start word 0xFFFFFFFF without its id word, then a short header in
    // the middle of the stream, then a header cut short by the end of the
    // input, which is handed out as it is.
    const words input = {0xFFFFFFFFu, 0xFFFFFF05u, 1u, 0xFFFFFFFFu, 0x00010000u, 0u,
                         0xFFFFFF05u, 2u, 0xFFFFFFFFu, 0x00010000u, 7u};
    tvk_istream in;
    in.rdcon(std::make_shared<testsupport::byte_source>(testsupport::bytes_of(input)));
    EXPECT_THROW(in >> id, std::runtime_error);
    // A failed packet does not end the stream; reading goes on at the next start word.
    EXPECT_FALSE(in.eof());
    in >> id;
    EXPECT_EQ(id, package_id(0, 5));
    EXPECT_THROW(in >> id, std::range_error);
    in >> id;
    EXPECT_EQ(id, package_id(0, 5));
    in >> id;
    EXPECT_EQ(id, package_id(1, 0));
    tvk_packet p;
    in >> p;
    EXPECT_EQ(words(p.begin, p.end), words{7u});
    in >> id;
    EXPECT_TRUE(in.eof());
}

TEST_F(StreamFiles, FailedOpenLeavesAStreamWithNothingToRead)
{
    // An input that cannot be opened: the stream has no decoder to read from,
    // so reading must end the stream rather than touch a missing decoder.
    tvk_istream in;
    EXPECT_ANY_THROW(in.open(path("missing.tvk")));
    // A read that hits the end must leave the id untouched, and repeating it stays at eof.
    package_id id(7, 7);
    in >> id;
    EXPECT_TRUE(in.eof());
    EXPECT_EQ(id, package_id(7, 7));
    in >> id;
    EXPECT_TRUE(in.eof());
}

TEST(StreamReader, AttachedConnectionExpectsNoPreamble)
{
    // These are the same four preamble words that the frame layer writes. A reader attached with
    // rdcon treats the first one as a packet start and rejects it.
    const words input = {0x10u, 0x0B000000u, 0x746E6156u, 0x586C6572u, 0xFFFFFF01u};
    tvk_istream in;
    in.rdcon(std::make_shared<testsupport::byte_source>(testsupport::bytes_of(input)));
    package_id id;
    try {
        in >> id;
        FAIL();
    } catch (const scanlib::scanlib_exception& e) {
        EXPECT_NE(std::string(e.what()).find("Start escape missing!"), std::string::npos);
    }
}

TEST(StreamReader, DrainTakesWhatIsBufferedUpToTheLimit)
{
    words input = {0xFFFFFF01u};
    for (unsigned i = 0; i < 100; ++i) input.push_back(i);
    input.push_back(0xFFFFFF02u);
    for (unsigned i = 0; i < 300; ++i) input.push_back(i);
    tvk_istream in;
    in.rdcon(std::make_shared<testsupport::byte_source>(testsupport::bytes_of(input)));
    package_id id;
    in >> id;
    std::vector<unsigned int> out(0x4000);
    // 0x10000 bytes would be 0 taken modulo 65536.
    const std::uint16_t n = in.drain(out.data(), 0x10000);
    // 301 words are buffered after the first packet, namely the second start word and its 300
    // payload words, giving 1204 bytes.
    EXPECT_EQ(n, 4u * 301u);
    EXPECT_EQ(out[0], 0xFFFFFF02u);
    EXPECT_EQ(out[300], 299u);
    EXPECT_TRUE(in.eof());
}

TEST_F(StreamFiles, SeekBackAfterTheEnd)
{
    const std::string name = path("seek.tvk");
    {
        tvk_ostream out(name, true);
        // Not closed; the keep flag set to true makes the destructor finish the file.
        out << packet({1, 0}, header_payload({{5, 0}})) << packet({5, 0}, {1u}) << packet({5, 0}, {2u});
    }
    tvk_istream in(name);
    package_id id;
    in >> id >> id;
    const auto at = in.tellg();  // the start word of the third packet
    const auto all = read_all(in);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(in.eof());
    // Seeking back after the end clears eof, and reading starts again at the packet found there.
    in.seekg(at);
    in >> id;
    EXPECT_EQ(id, package_id(5, 0));
    tvk_packet p;
    in >> p;
    EXPECT_EQ(words(p.begin, p.end), (words{2u}));
}

TEST_F(StreamFiles, KeepFlagDecidesWhetherAnUnclosedOutputStays)
{
    struct row {
        std::string name;
        bool keep;
        bool file_uri;
        bool exists;
    };
    const std::vector<row> rows = {{"a.tvk", false, false, false},
                                   {"b.tvk", true, false, true},
                                   {"c.tvk", false, true, false},
                                   {"d.tvk", true, true, true}};
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string file = path(r.name);
        {
            // Each name is opened either plainly or with the "file:" prefix, so both spellings are
            // checked against the keep flag.
            tvk_ostream out(r.file_uri ? "file:" + file : file, r.keep);
            out << packet({5, 0}, words(1000, 7u));
        }
        EXPECT_EQ(fs::exists(file), r.exists);
        if (r.exists) {
            // 16 preamble bytes plus 1002 words: the start word, the explicit id word and 1000
            // payload words. With no header, 5.0 has no code.
            EXPECT_EQ(fs::file_size(file), 16u + 4u * 1002u);  // complete
        }
    }
    // A closed stream is never removed.
    const std::string closed = path("closed.tvk");
    {
        // Even with keep set to false, close makes the file stay.
        tvk_ostream out(closed, false);
        out << packet({5, 0}, {1u});
        out.close();
    }
    EXPECT_TRUE(fs::exists(closed));
}

TEST(StreamPacket, CopiesOwnTheirWordsAndValueFormsEncode)
{
    const words payload = {1u, 2u, 3u};
    tvk_packet view;
    view.begin = payload.data();
    view.end = payload.data() + 3;
    view.id = {10, 2};
    // Copying a packet that only views external words gives the copy its own storage, so its begin
    // differs from the view's.
    tvk_packet copy(view);
    EXPECT_NE(copy.begin, view.begin);
    EXPECT_EQ(words(copy.begin, copy.end), payload);
    tvk_packet empty(package_id(4, 0), nullptr, nullptr);
    // Copying an empty packet keeps both of its pointers null.
    tvk_packet empty_copy = empty;
    EXPECT_EQ(empty_copy.begin, nullptr);
    EXPECT_EQ(empty_copy.end, nullptr);

    scanlib::laser_shot_2angles<void> v;
    v.f1 = 11;
    v.f2 = 22;
    v.f3 = 33;
    // Building from a laser_shot_2angles value takes the id 10.2 and turns f1, f2 and f3 into the
    // payload words, in that order.
    tvk_packet built(v);
    EXPECT_EQ(built.id, package_id(10, 2));
    EXPECT_EQ(words(built.begin, built.end), (words{11u, 22u, 33u}));
    tvk_packet moved(std::move(built));
    EXPECT_EQ(words(moved.begin, moved.end), (words{11u, 22u, 33u}));
}
