/*
 * These tests cover the file connections of scanlib. file_rconnection delivers common.tvq, then
 * the file's own .tvq, then the data file, then its numbered parts _001, _002 and so on, while
 * also handling seeks, cancellation and a header override. file_wconnection buffers writes until
 * its buffer fills or the connection closes. The fixture replaces patch_double, the header
 * override hook, with a stub that records the override text, copies 8 input bytes and appends
 * "<new>"; the marker shows where the override acted, and TearDown resets the hook. The last two
 * tests check uri splitting and file_connection_imbue.
 */
#include "../connection/test_support.hpp"

#include "scanlib/diskchan.hpp"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

using testsupport::drain;
using testsupport::header_start;
using testsupport::patch_double;

namespace {

namespace fs = boost::filesystem;
using scanlib::file_rconnection;
using scanlib::file_wconnection;

class diskchan_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = fs::temp_directory_path() / fs::unique_path("diskchan-%%%%-%%%%-%%%%");
        fs::create_directories(dir);
        // The stub copies only 8 bytes, yet the expected streams still hold the rest of the input
        // after "<new>", so the connection itself delivers whatever the override leaves unread.
        patch_double() = [this](std::shared_ptr<scanlib::basic_rconnection> in,
                                std::shared_ptr<scanlib::basic_wconnection> out,
                                const std::string& text) {
            seen_texts.push_back(text);
            char b[8];
            in->read(b, 8);
            out->write(b, 8);
            out->write("<new>", 5);
        };
    }
    void TearDown() override
    {
        // Reset so no later test runs with a stub that captures this fixture.
        patch_double() = nullptr;
        fs::remove_all(dir);
    }
    std::string put(const std::string& name, const std::string& content)
    {
        fs::path p = dir / name;
        std::ofstream(p.string(), std::ios::binary) << content;
        return p.string();
    }
    std::string at(const std::string& name) const { return (dir / name).string(); }
    std::string content(const std::string& name) const
    {
        std::ifstream in(at(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The name gets the "file:" scheme; `text` goes in as the third argument, which the override
    // then receives, as seen_texts shows.
    std::shared_ptr<file_rconnection> open(const std::string& name, const std::string& text = "")
    {
        return std::make_shared<file_rconnection>("file:" + at(name), "", text);
    }

    fs::path dir;
    std::vector<std::string> seen_texts;
};

// Only std::runtime_error is caught; any other exception leaves the test.
std::string runtime_error_text(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no exception)";
}

TEST_F(diskchan_test, side_files_and_parts_in_order)
{
    put("common.tvq", "C1");
    put("scan.tvq", "O12");
    put("scan.tvk", "DATA");
    put("scan.tvk_001", "p1");
    put("scan.tvk_002", "p2-");
    for (const std::vector<std::size_t>& req :
         {std::vector<std::size_t>{4096}, std::vector<std::size_t>{1, 2, 3}}) {
        auto c = open("scan.tvk");
        EXPECT_EQ(c->id, at("scan"));
        // length counts only the data file and its parts (4 + 2 + 3 = 9), while tellg ends at 14,
        // the count of every byte delivered, side files included.
        EXPECT_EQ(c->length, 9u);
        EXPECT_EQ(drain(*c, req), "C1O12DATAp1p2-");
        EXPECT_TRUE(c->eof);
        EXPECT_EQ(c->tellg(), 14u);
        EXPECT_EQ(c->continuation(), "");
        EXPECT_EQ(runtime_error_text([&] { char b; c->readsome(&b, 1); }),
                  "file_rconnection::more_input: Error reading from file!");
    }
}

TEST_F(diskchan_test, small_and_large_requests_over_large_files)
{
    std::string data(700000, '\0'), part(300001, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + i / 251);
    for (std::size_t i = 0; i < part.size(); ++i) part[i] = static_cast<char>(i * 7 + 1);
    put("big.tvk", data);
    put("big.tvk_001", part);
    auto c = open("big.tvk");
    EXPECT_EQ(c->length, data.size() + part.size());
    std::string out;
    std::vector<char> buf(300000);
    // Six request sizes used in turn, some larger than a part, so reads start and end at many
    // offsets.
    const std::size_t requests[] = {1, 70000, 3, 300000, 16384, 5};
    for (std::size_t i = 0;; ++i) {
        std::uint64_t k = c->readsome(buf.data(), requests[i % 6]);
        if (k == 0) break;
        out.append(buf.data(), k);
    }
    EXPECT_TRUE(out == data + part);
    // Position 699999 is the data file's last byte, so a 4-byte read spans into the first part.
    c->seekg(699999);
    char b[4];
    c->read(b, 4);
    EXPECT_EQ(std::string(b, 4), data.substr(699999) + part.substr(0, 3));
}

// A call returns fewer bytes than asked for only where the file ends, also
// when the connection's buffer runs dry in the middle of the request.
TEST_F(diskchan_test, short_counts_only_at_the_end_of_a_file)
{
    std::string data(300000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + i / 97);
    put("full.tvk", data);
    put("full.tvk_001", "PART");
    auto c = open("full.tvk");
    struct step {
        std::size_t request;
        std::size_t expected;
    };
    // 1 fills the buffer; 262133 leaves 10 bytes in it; 100 and 262144 both
    // need more than the buffer holds; the last call reaches the file's end.
    const step steps[] = {{1, 1}, {262133, 262133}, {100, 100}, {20000, 20000},
                          {262144, 300000 - 282234}, {100, 4}, {100, 0}};
    std::string out;
    std::vector<char> buf(262144);
    // Running totals: 1, 262134, 262234, 282234; the 262144-byte request gets the remaining 300000
    // − 282234 = 17766 bytes of the file, then "PART", then 0.
    for (const step& s : steps) {
        SCOPED_TRACE(s.request);
        std::uint64_t k = c->readsome(buf.data(), s.request);
        EXPECT_EQ(k, s.expected);
        out.append(buf.data(), static_cast<std::size_t>(k));
    }
    EXPECT_TRUE(out == data + "PART");
    EXPECT_TRUE(c->eof);
}

TEST_F(diskchan_test, one_call_moves_on_to_the_next_part)
{
    put("scan.tvk", "DATA");
    put("scan.tvk_001", "part");
    auto c = open("scan.tvk");
    char b[16];
    // One call stops at the end of the data file even with room left; the part comes with the next
    // call, gcount holds that call's count, and eof is set only once a call returns 0.
    EXPECT_EQ(c->readsome(b, 16), 4u);
    EXPECT_EQ(c->readsome(b, 16), 4u);
    EXPECT_EQ(std::string(b, 4), "part");
    EXPECT_EQ(c->gcount, 4u);
    EXPECT_FALSE(c->eof);
    EXPECT_EQ(c->readsome(b, 16), 0u);
    EXPECT_TRUE(c->eof);
}

TEST_F(diskchan_test, parts_end_at_a_gap_and_empty_parts_are_skipped)
{
    put("gap.tvk", "D");
    put("gap.tvk_001", "1");
    put("gap.tvk_003", "3");
    auto c = open("gap.tvk");
    // _002 is missing, so the parts end after _001 and _003 is never read.
    EXPECT_EQ(c->length, 2u);
    EXPECT_EQ(drain(*c, {10}), "D1");

    put("empty.tvk", "D");
    put("empty.tvk_001", "");
    put("empty.tvk_002", "");
    put("empty.tvk_003", "3");
    auto e = open("empty.tvk");
    char b[10];
    EXPECT_EQ(e->readsome(b, 10), 1u);
    EXPECT_EQ(e->readsome(b, 10), 1u);  // no 0 for the empty parts
    EXPECT_EQ(b[0], '3');
    EXPECT_FALSE(e->eof);
    EXPECT_EQ(e->readsome(b, 10), 0u);
    EXPECT_TRUE(e->eof);
}

// For a file inside "x.d" the id is the path "x" next to the directory, the side file read is
// x.tvq, and common.tvq comes from the directory holding x.d; a name without extension keeps its
// own path as id.
TEST_F(diskchan_test, names_from_the_path)
{
    fs::create_directory(dir / "x.d");
    put("x.d/scan", "DATA");
    put("x.tvq", "own");
    put("common.tvq", "dir");
    auto c = open("x.d/scan");
    EXPECT_EQ(c->id, at("x"));
    EXPECT_EQ(drain(*c, {100}), "dirownDATA");

    put("plain", "P");
    put("plain.tvq", "o");
    auto p = open("plain");
    EXPECT_EQ(p->id, at("plain"));
    EXPECT_EQ(drain(*p, {100}), "diroP");
}

// a.pxp wins over a.override.pxp, the override file alone is used, an empty .pxp turns the
// override off, and text given to the constructor wins over the side file; seen_texts holds
// exactly three entries, proving case c never reached the stub.
TEST_F(diskchan_test, override_side_files)
{
    const std::string stream = header_start + "rest";
    put("a.tvk", stream);
    put("a.pxp", "first");
    put("a.override.pxp", "second");
    EXPECT_EQ(drain(*open("a.tvk"), {100}), header_start + "<new>rest");
    put("b.tvk", stream);
    put("b.override.pxp", "second");
    EXPECT_EQ(drain(*open("b.tvk"), {100}), header_start + "<new>rest");
    put("c.tvk", stream);
    put("c.pxp", "");
    put("c.override.pxp", "second");
    EXPECT_EQ(drain(*open("c.tvk"), {100}), stream);  // empty text: no override
    put("d.tvk", stream);
    put("d.pxp", "side");
    EXPECT_EQ(drain(*open("d.tvk", "given"), {100}), header_start + "<new>rest");
    EXPECT_EQ(seen_texts, (std::vector<std::string>{"first", "second", "given"}));
}

// An override that reads its input to the end, as the header override does
// when the header reaches the end of the file: the rest is delivered and the
// input ends exactly as it does without a side file.
TEST_F(diskchan_test, override_reading_to_the_end)
{
    // This stub takes the 8 header bytes in reads of 3, 3 and 2, then copies the input until
    // readsome returns 0.
    patch_double() = [](std::shared_ptr<scanlib::basic_rconnection> in,
                        std::shared_ptr<scanlib::basic_wconnection> out, const std::string&) {
        char b[3];
        in->read(b, 3);
        out->write(b, 3);
        in->read(b, 3);
        out->write(b, 3);
        in->read(b, 2);
        out->write(b, 2);
        out->write("<new>", 5);
        for (std::uint64_t k; (k = in->readsome(b, sizeof b)) != 0;) out->write(b, k);
    };
    const std::string read_beyond = "basic_rconnection: attempt to read beyond end of input!";
    for (const std::string& rest : {std::string(), std::string("rest of it")}) {
        for (const bool side : {false, true}) {
            SCOPED_TRACE(rest + (side ? ", with a side file" : ""));
            put("e.tvk", header_start + rest);
            if (side) put("e.pxp", "{}");
            const std::string expected = header_start + (side ? "<new>" : "") + rest;
            // Requests of 1 and 4096 bytes both must end with eof, and a further read must throw
            // as it does without a side file.
            for (const std::size_t request : {std::size_t{1}, std::size_t{4096}}) {
                auto c = open("e.tvk");
                EXPECT_EQ(drain(*c, {request}), expected);
                EXPECT_TRUE(c->eof);
                EXPECT_EQ(runtime_error_text([&] { char b; c->readsome(&b, 1); }),
                          "file_rconnection::more_input: Error reading from file!");
            }
            auto c = open("e.tvk");
            char b[64];
            // read() of 64 bytes delivers what there is, with gcount holding the count, and the
            // next read throws read_beyond.
            c->read(b, sizeof b);
            EXPECT_EQ(std::string(b, c->gcount), expected);
            EXPECT_EQ(runtime_error_text([&] { c->read(b, 1); }), read_beyond);
            fs::remove(dir / "e.pxp");
        }
    }
}

TEST_F(diskchan_test, constructor_errors)
{
    // The scheme comparison is case sensitive, and an empty path, a missing file and a directory
    // all fail with the same reading message.
    EXPECT_EQ(runtime_error_text([] { file_rconnection("qsdp://0.0.0.0:20001", "", ""); }),
              "Expected \"file:\" scheme, got \"qsdp:\".");
    EXPECT_EQ(runtime_error_text([] { file_rconnection("FILE:x", "", ""); }),
              "Expected \"file:\" scheme, got \"FILE:\".");
    EXPECT_EQ(runtime_error_text([] { file_rconnection("file:", "", ""); }),
              "Could not open \"\" for reading!");
    const std::string missing = at("missing.tvk");
    EXPECT_EQ(runtime_error_text([&] { file_rconnection("file:" + missing, "", ""); }),
              "Could not open \"" + missing + "\" for reading!");
    EXPECT_EQ(runtime_error_text([&] { file_rconnection("file:" + dir.string(), "", ""); }),
              "Could not open \"" + dir.string() + "\" for reading!");
}

TEST_F(diskchan_test, seekg_across_parts)
{
    put("common.tvq", "C");
    put("s.tvk", "0123");
    put("s.tvk_001", "45");
    put("s.tvk_002", "6789");
    auto c = open("s.tvk");
    EXPECT_EQ(c->length, 10u);
    char b[16];
    EXPECT_EQ(c->readsome(b, 16), 1u);  // the option file

    // Into part 2 while the data file is being read.
    c->seekg(7);
    EXPECT_EQ(c->tellg(), 7u);
    EXPECT_EQ(drain(*c, {16}), "789");
    EXPECT_EQ(c->tellg(), 10u);

    // A boundary position belongs to the earlier file, at its end.
    auto d = open("s.tvk");
    d->seekg(4);
    EXPECT_EQ(d->readsome(b, 16), 1u);  // the option file still comes first
    EXPECT_EQ(d->readsome(b, 16), 2u);
    EXPECT_EQ(std::string(b, 2), "45");

    auto e = open("s.tvk");
    // Seeking to the length itself is allowed; one past it throws and leaves the position at 10.
    EXPECT_NO_THROW(e->seekg(10));
    EXPECT_EQ(runtime_error_text([&] { e->seekg(11); }), "trying to seek beyond eof");
    EXPECT_EQ(e->tellg(), 10u);
}

TEST_F(diskchan_test, seekg_after_the_end_reads_again)
{
    put("s.tvk", "0123");
    put("s.tvk_001", "45");
    auto c = open("s.tvk");
    EXPECT_EQ(drain(*c, {16}), "012345");
    ASSERT_TRUE(c->eof);
    // The seek reopens the last file and clears eof, and seeking back to 1 replays the rest from
    // the data file.
    c->seekg(5);  // into the last file, which is closed at the end
    EXPECT_FALSE(c->eof);
    char b[4];
    c->read(b, 1);
    EXPECT_EQ(b[0], '5');
    c->seekg(1);
    EXPECT_EQ(drain(*c, {16}), "12345");
}

TEST_F(diskchan_test, cancel_before_and_during_reading)
{
    put("s.tvk", std::string(1000, 'x'));
    const std::string canceled = "file_rconnection::more_input: Operation canceled!";
    auto c = open("s.tvk");
    // A cancel before the first read makes the read throw; request_shutdown has the same effect,
    // and every later read keeps throwing.
    c->cancel();
    EXPECT_EQ(runtime_error_text([&] { char b; c->readsome(&b, 1); }), canceled);

    auto d = open("s.tvk");
    char b[10];
    EXPECT_EQ(d->readsome(b, 10), 10u);
    d->request_shutdown();
    EXPECT_EQ(runtime_error_text([&] { d->readsome(b, 10); }), canceled);
    EXPECT_EQ(runtime_error_text([&] { d->readsome(b, 10); }), canceled);

    // Bytes the base holds queued are still delivered after a cancel.
    put("h.tvk", header_start + "rest");
    // The override pushes "<new>" into the base's queue, so after the cancel those 5 bytes are
    // still delivered before the error.
    auto h = open("h.tvk", "{}");
    EXPECT_EQ(h->readsome(b, 8), 8u);
    h->cancel();
    EXPECT_EQ(h->readsome(b, 10), 5u);
    EXPECT_EQ(std::string(b, 5), "<new>");
    EXPECT_EQ(runtime_error_text([&] { h->readsome(b, 10); }), canceled);
}

TEST_F(diskchan_test, cancel_from_another_thread)
{
    // Larger than the file buffer, read in small pieces, so the reader is
    // still busy when the cancel comes.
    put("big.tvk", std::string(4 << 20, 'y'));
    auto c = open("big.tvk");
    std::atomic<bool> started{false};
    std::string result;
    std::thread reader([&] {
        result = runtime_error_text([&] {
            char b[16];
            while (c->readsome(b, sizeof b) != 0) started = true;
        });
    });
    while (!started) std::this_thread::yield();
    c->cancel();
    reader.join();
    EXPECT_EQ(result, "file_rconnection::more_input: Operation canceled!");
}

TEST_F(diskchan_test, file_writer_buffers_until_close)
{
    put("out.tvk", "old content");
    {
        file_wconnection w("file:" + at("out.tvk"));
        EXPECT_EQ(content("out.tvk"), "");  // truncated at construction
        std::string piece(100, 'z');
        // 2000 writes of 100 bytes make 200000 bytes, less than the buffer, so nothing reaches the
        // file even after shutdown; close flushes them.
        for (int i = 0; i < 2000; ++i) EXPECT_EQ(w.write(piece.data(), piece.size()), 100u);
        w.shutdown();
        EXPECT_EQ(content("out.tvk"), "");  // 200000 bytes, all still buffered
        EXPECT_EQ(w.write(nullptr, 0), 0u);
        w.close();
        EXPECT_EQ(content("out.tvk").size(), 200000u);
        // A second close does nothing; a write after close throws, while a zero-length write still
        // returns 0.
        w.close();
        EXPECT_EQ(runtime_error_text([&] { w.write("a", 1); }), "Error writing to file!");
        EXPECT_EQ(w.write(nullptr, 0), 0u);
    }
    {
        file_wconnection w("file:" + at("d.tvk"));
        w.write("abc", 3);
    }
    // The destructor flushes the buffer, and a writer that never writes still leaves an empty file
    // behind.
    EXPECT_EQ(content("d.tvk"), "abc");
    {
        file_wconnection w("file:" + at("empty.tvk"));
    }
    EXPECT_TRUE(fs::exists(at("empty.tvk")));
    EXPECT_EQ(content("empty.tvk"), "");
}

// Writes of a kilobyte and more are buffered too: nothing reaches the file
// before the 256 KiB buffer is full, and every byte arrives in order.
TEST_F(diskchan_test, file_writer_buffers_large_packets)
{
    std::string expected;
    {
        file_wconnection w("file:" + at("big.tvk"));
        // 131 × 2000 = 262000 bytes, below the 262144-byte buffer, so the file stays empty; the
        // 5000-byte write overflows it and part of the data reaches disk.
        for (int i = 0; i < 131; ++i) {  // 262000 bytes
            std::string piece(2000, static_cast<char>('a' + i % 26));
            EXPECT_EQ(w.write(piece.data(), piece.size()), 2000u);
            expected += piece;
        }
        EXPECT_EQ(fs::file_size(at("big.tvk")), 0u);
        std::string piece(5000, '#');
        EXPECT_EQ(w.write(piece.data(), piece.size()), 5000u);
        expected += piece;
        const auto size = fs::file_size(at("big.tvk"));
        EXPECT_GT(size, 0u);
        EXPECT_LE(size, expected.size());
        std::string huge(600000, '+');
        // A write larger than the buffer is accepted whole, and the 4 bytes of "tail" are flushed
        // by the destructor.
        EXPECT_EQ(w.write(huge.data(), huge.size()), huge.size());
        expected += huge;
        w.write("tail", 4);
        expected += "tail";
    }
    EXPECT_TRUE(content("big.tvk") == expected);
}

TEST_F(diskchan_test, file_writer_errors)
{
    EXPECT_EQ(runtime_error_text([] { file_wconnection w("FILE:/tmp/x"); }),
              "Expected \"file:\" scheme, got \"FILE:\".");
    const std::string bad = at("no/such/dir.tvk");
    EXPECT_EQ(runtime_error_text([&] { file_wconnection w("file:" + bad); }),
              "Could not open \"" + bad + "\" for writing!");
    {
        file_wconnection full("file:/dev/full");
        // A small write stays in the buffer, so /dev/full reports its error only at close; 300000
        // bytes exceed the buffer, so the write itself fails.
        full.write("abc", 3);
        EXPECT_EQ(runtime_error_text([&] { full.close(); }), "Error writing to file!");
    }
    {
        file_wconnection full("file:/dev/full");
        std::string big(300000, 'q');
        EXPECT_EQ(runtime_error_text([&] { full.write(big.data(), big.size()); }),
                  "Error writing to file!");
    }  // the destructor stays silent
}

TEST(uri_split, table)
{
    struct row {
        const char* text;
        const char* scheme;
        const char* authority;
        const char* path;
        const char* query;
        const char* fragment;
    };
    const row rows[] = {
        {"file:/data/scan.tvk", "file", "", "/data/scan.tvk", "", ""},
        {"qsdp://0.0.0.0:20001", "qsdp", "0.0.0.0:20001", "", "", ""},
        {"qsdp://192.168.1.10:20001/x", "qsdp", "192.168.1.10:20001", "/x", "", ""},
        {"qstp://host:20001/CMD?a=1;b=2#top", "qstp", "host:20001", "/CMD", "a=1;b=2", "top"},
        {"scan.tvk", "", "", "scan.tvk", "", ""},
        {"/data/a:b", "", "", "/data/a:b", "", ""},
        {"C:/data/scan.tvk", "C", "", "/data/scan.tvk", "", ""},
        {"qsdp://", "qsdp", "", "", "", ""},
        {"a?b#c?d", "", "", "a", "b", "c?d"},
        {"file:/data//scan.tvk", "file", "", "/data//scan.tvk", "", ""},
        {"a#b?c", "", "", "a", "", "b?c"},
        {"//host/x", "", "", "//host/x", "", ""},
        {"", "", "", "", "", ""},
        {"file:", "file", "", "", "", ""},
        {"x:?#", "x", "", "", "", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        uri u(r.text);
        EXPECT_EQ(u.scheme, r.scheme);
        EXPECT_EQ(u.authority, r.authority);
        EXPECT_EQ(u.path, r.path);
        EXPECT_EQ(u.query, r.query);
        EXPECT_EQ(u.fragment, r.fragment);
    }
}

TEST(file_connection_imbue, returns_the_previous_locale)
{
    // Each call returns the locale set before it, so the second call returns the classic locale
    // from the first and restores the original one.
    std::locale classic = std::locale::classic();
    std::locale before = scanlib::file_connection_imbue(classic);
    std::locale now = scanlib::file_connection_imbue(before);
    EXPECT_EQ(now.name(), classic.name());
}

} // namespace
