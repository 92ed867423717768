/*
 * Exercises a read connection fed from a string in scripted delivery sizes: plain reads and end of
 * input, a scan that finds a header start on the 4-byte grid and hands the following bytes to an
 * override installed through patch_double, the queueing of that override's output ahead of the
 * rest, and a copy of the bytes into a log file that rotates into numbered parts at a quota. The
 * fixture installs an override that reads 12 bytes and writes the header start plus new_header
 * while counting its calls; tests may replace it, and TearDown clears it so none carries over to
 * the next test.
 */
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fstream>
#include <iterator>
#include <regex>

using testsupport::chunked_rconnection;
using testsupport::drain;
using testsupport::header_start;
using testsupport::patch_double;

namespace {

namespace fs = boost::filesystem;

// The length argument is needed because the preamble holds zero bytes; its 16 bytes keep a header
// start after it on the 4-byte grid.
const std::string preamble("\x10\x00\x00\x00\x00\x00\x00\x0bVantrelX", 16);
// With the 8 bytes of header start, header_payload makes up the 12 bytes the fixture's override
// reads.
const std::string header_payload = "HDRP";
const std::string new_header = "NEWHEADER!!!";

std::string file_content(const fs::path& p)
{
    std::ifstream in(p.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Byte i is (i·7 + 3) modulo 256, so content varies with position and a misplaced block shows in
// comparisons.
std::string pattern_bytes(std::size_t n)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + 3);
    return s;
}

// Reads `consumed` bytes of the header through the connection and writes the
// header start followed by `body`.
testsupport::patch_fn replacing(std::size_t consumed, std::string body, int* calls = nullptr,
                                std::string* seen_text = nullptr)
{
    return [=](std::shared_ptr<scanlib::basic_rconnection> in,
               std::shared_ptr<scanlib::basic_wconnection> out, const std::string& text) {
        if (calls) ++*calls;
        if (seen_text) *seen_text = text;
        std::string got(consumed, '\0');
        in->read(got.data(), consumed);
        if (got.compare(0, 8, header_start) != 0) throw std::runtime_error("not at header start");
        out->write(header_start.data(), 8);
        out->write(body.data(), body.size());
    };
}

class connection_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = fs::temp_directory_path() / fs::unique_path("connection-%%%%-%%%%-%%%%");
        fs::create_directories(dir);
        // 12 is the header start plus header_payload, so by default the override consumes exactly
        // the header it replaces.
        patch_double() = replacing(12, new_header, &patch_calls);
    }
    void TearDown() override
    {
        patch_double() = nullptr;
        fs::remove_all(dir);
    }
    fs::path dir;
    int patch_calls = 0;
};

TEST_F(connection_test, base_defaults)
{
    chunked_rconnection c("abc", {});
    // 21 characters: "UNNAMED_", six digits, an underscore and six more digits.
    EXPECT_EQ(c.id.size(), 21u);
    EXPECT_TRUE(std::regex_match(c.id, std::regex("UNNAMED_[0-9]{6}_[0-9]{6}")));
    EXPECT_FALSE(c.eof);
    EXPECT_EQ(c.tellg(), 0u);
    EXPECT_EQ(c.length, 0u);
    EXPECT_EQ(c.continuation(), "");
    c.open();
    c.request_shutdown();
    c.cancel();
    c.close();
    try {
        c.seekg(1);
        FAIL() << "seekg succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "basic_rconnection: stream is not seekable!");
    }
    // Reading still delivers after open, request_shutdown, cancel and close on this connection.
    EXPECT_EQ(drain(c, {100}), "abc");
}

TEST_F(connection_test, readsome_of_zero_asks_nothing)
{
    chunked_rconnection c("", {});
    char b;
    EXPECT_EQ(c.readsome(&b, 0), 0u);
    // A zero-length request does not reach the source and does not set eof.
    EXPECT_EQ(c.calls, 0u);
    EXPECT_FALSE(c.eof);
    c.read(&b, 0);
    EXPECT_EQ(c.gcount, 0u);
    EXPECT_FALSE(c.eof);
}

TEST_F(connection_test, read_past_the_end)
{
    // read collects the 1-, 2- and 3-byte deliveries until it has 100 bytes or input ends; here it
    // ends at 60, reported in gcount with eof set, and a further read throws.
    chunked_rconnection c(pattern_bytes(60), {1, 2, 3});
    std::string buf(100, '\0');
    c.read(buf.data(), 100);
    EXPECT_EQ(c.gcount, 60u);
    EXPECT_TRUE(c.eof);
    EXPECT_EQ(buf.substr(0, 60), pattern_bytes(60));
    EXPECT_EQ(c.tellg(), 60u);
    try {
        c.read(buf.data(), 1);
        FAIL() << "read after the end succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "basic_rconnection: attempt to read beyond end of input!");
    }
}

TEST_F(connection_test, source_failure_passes_through_uncounted)
{
    chunked_rconnection c("abcdef", {2});
    char buf[8];
    EXPECT_EQ(c.readsome(buf, 8), 2u);
    // The next source call throws; the failure reaches the caller, the position stays at 2 and the
    // four remaining bytes still arrive afterwards.
    c.throw_next = true;
    EXPECT_THROW(c.readsome(buf, 8), std::runtime_error);
    EXPECT_EQ(c.tellg(), 2u);
    EXPECT_EQ(drain(c, {8}), "cdef");
}

// Header scan: which streams are overridden, under every way of cutting the
// stream into deliveries and requests.
struct scan_case {
    const char* name;
    std::string input;
    // expected is the drained output and overrides the number of override calls it takes.
    std::string expected;
    int overrides;
};

std::vector<scan_case> scan_cases()
{
    const std::string data = "DATA0123";
    const std::string h = header_start + header_payload;
    // Only a header start on the 4-byte grid is replaced; the off-grid, escape and one-byte cases
    // must pass through unchanged with no override call.
    return {
        {"preamble_then_header", preamble + h + data, preamble + header_start + new_header + data, 1},
        {"header_at_start", h + data, header_start + new_header + data, 1},
        {"off_the_word_grid", "ab" + h + data, "ab" + h + data, 0},
        {"escape_twice", std::string(8, '\xff') + std::string("\x00\x00\x01\x00", 4) + data,
         std::string(8, '\xff') + std::string("\x00\x00\x01\x00", 4) + data, 0},
        {"one_byte_id_code", std::string("\x01\xff\xff\xff", 4) + header_payload + data,
         std::string("\x01\xff\xff\xff", 4) + header_payload + data, 0},
        {"every_header", preamble + h + "DATA" + h + "END!",
         preamble + header_start + new_header + "DATA" + header_start + new_header + "END!", 2},
    };
}

TEST_F(connection_test, header_scan_under_every_cut)
{
    // Delivery lists shape how the source hands out bytes and request lists the sizes drain asks
    // for; every combination must give the same output.
    const std::vector<std::vector<std::size_t>> deliveries = {{}, {1, 2, 3}, {5}, {18, 3}};
    const std::vector<std::vector<std::size_t>> requests = {{4096}, {1, 2, 3}, {7}};
    for (const scan_case& sc : scan_cases())
        for (const auto& d : deliveries)
            for (const auto& r : requests) {
                SCOPED_TRACE(std::string(sc.name) + " delivery " + std::to_string(d.size())
                             + " request " + std::to_string(r[0]));
                patch_calls = 0;
                auto c = std::make_shared<chunked_rconnection>(sc.input, d, "{}");
                EXPECT_EQ(drain(*c, r), sc.expected);
                EXPECT_EQ(patch_calls, sc.overrides);
                // The override's own reads are counted in the position too.
                EXPECT_EQ(c->tellg(), sc.expected.size() + 12u * sc.overrides);
            }
}

TEST_F(connection_test, empty_override_text_passes_everything)
{
    // With no override text the connection does not scan, so the header passes through and the
    // override is never called.
    std::string input = preamble + header_start + header_payload + "DATA";
    auto c = std::make_shared<chunked_rconnection>(input, std::vector<std::size_t>{1, 2, 3});
    EXPECT_EQ(drain(*c, {3}), input);
    EXPECT_EQ(patch_calls, 0);
}

TEST_F(connection_test, call_with_the_header_start_ends_at_its_last_byte)
{
    std::string input = preamble + header_start + header_payload + "DATA";
    auto c = std::make_shared<chunked_rconnection>(input, std::vector<std::size_t>{}, "{}");
    std::string buf(100, '\0');
    // 24 is the 16-byte preamble plus the 8-byte header start: the finding call stops there, and
    // the next call gives the 12 bytes of new_header plus "DATA" in place of header_payload.
    EXPECT_EQ(c->readsome(buf.data(), 100), 24u);
    EXPECT_EQ(buf.substr(0, 24), preamble + header_start);
    EXPECT_EQ(c->readsome(buf.data(), 100), new_header.size() + 4);
}

TEST_F(connection_test, header_start_split_across_two_calls)
{
    std::string input = preamble + header_start + header_payload + "DATA";
    auto c = std::make_shared<chunked_rconnection>(input, std::vector<std::size_t>{18, 100}, "{}");
    std::string buf(100, '\0');
    // 18 is the preamble and 2 bytes of the header start; the override runs only in the call that
    // gets the other 6 bytes.
    EXPECT_EQ(c->readsome(buf.data(), 100), 18u);
    EXPECT_EQ(patch_calls, 0);
    EXPECT_EQ(c->readsome(buf.data(), 100), 6u);
    EXPECT_EQ(buf.substr(0, 6), header_start.substr(2));
    EXPECT_EQ(patch_calls, 1);
    EXPECT_EQ(drain(*c, {100}), new_header + "DATA");
}

TEST_F(connection_test, queued_bytes_come_first_in_blocks)
{
    // This override reads only the header start and queues "0123456789"; the queued bytes go out
    // in 4 and then 6 without another source call, before the rest of the input.
    patch_double() = replacing(8, "0123456789");
    auto c = std::make_shared<chunked_rconnection>(header_start + "abcdefgh",
                                                   std::vector<std::size_t>{8, 100}, "{}");
    std::string buf(100, '\0');
    EXPECT_EQ(c->readsome(buf.data(), 100), 8u);
    std::size_t calls = c->calls;
    EXPECT_EQ(c->readsome(buf.data(), 4), 4u);
    EXPECT_EQ(buf.substr(0, 4), "0123");
    EXPECT_EQ(c->readsome(buf.data(), 100), 6u);
    EXPECT_EQ(buf.substr(0, 6), "456789");
    EXPECT_EQ(c->calls, calls);
    EXPECT_EQ(drain(*c, {100}), "abcdefgh");
}

TEST_F(connection_test, override_reads_are_logged_first)
{
    std::string input = preamble + header_start + header_payload + "DATA";
    auto c = std::make_shared<chunked_rconnection>(input, std::vector<std::size_t>{18, 100}, "{}");
    c->open_logfile((dir / "log").string(), -1);
    std::string out = drain(*c, {100});
    c->close_logfile();
    EXPECT_EQ(out, preamble + header_start + new_header + "DATA");
    // The log keeps bytes in the order they were taken: the override's 12 bytes come between the
    // first call's 2 header-start bytes and the finding call's last 6, then the replacement and
    // the data.
    EXPECT_EQ(file_content(dir / "log"), preamble + header_start.substr(0, 2)  // first call
                                             + header_start + header_payload  // override's reads
                                             + header_start.substr(2)         // the finding call
                                             + new_header + "DATA");
    EXPECT_EQ(c->tellg(), out.size() + 12);
}

// Failures of the override: the exception passes, nothing of the stream is
// lost or delivered twice, and the scan stays off for good.
TEST_F(connection_test, override_failures_lose_nothing)
{
    const std::string data = "DATA" + header_start + "MORE";
    const std::string input = preamble + header_start + header_payload + data;
    struct failure {
        const char* name;
        testsupport::patch_fn fn;
        const char* message;
    };
    // writes builds an override that reads 12 bytes and writes the given bytes; three 0xff bytes
    // and eight 'x' bytes lead to the two internal errors listed below.
    auto writes = [](std::string bytes) {
        return [bytes](std::shared_ptr<scanlib::basic_rconnection> in,
                       std::shared_ptr<scanlib::basic_wconnection> out, const std::string&) {
            char b[12];
            in->read(b, 12);
            out->write(bytes.data(), bytes.size());
        };
    };
    const std::vector<failure> failures = {
        {"throws", [](auto, auto, const std::string&) { throw std::runtime_error("bad override"); },
         "bad override"},
        {"short_replacement", writes("\xff\xff\xff"), "internal error: parameter replacement 1"},
        {"wrong_start", writes(std::string(8, 'x')), "internal error: parameter replacement 2"},
    };
    for (const failure& f : failures)
        for (const auto& d : {std::vector<std::size_t>{}, std::vector<std::size_t>{4},
                              std::vector<std::size_t>{1, 2, 3}}) {
            SCOPED_TRACE(std::string(f.name) + " delivery " + std::to_string(d.size()));
            patch_double() = f.fn;
            auto c = std::make_shared<chunked_rconnection>(input, d, "{}");
            std::string out;
            char buf[64];
            bool thrown = false;
            // Reads until a call returns 0, noting a failure and reading on, so the loop shows
            // what arrives after the throw.
            for (;;) {
                try {
                    std::uint64_t k = c->readsome(buf, sizeof buf);
                    if (k == 0) break;
                    out.append(buf, k);
                } catch (const std::runtime_error& e) {
                    EXPECT_FALSE(thrown);
                    thrown = true;
                    EXPECT_STREQ(e.what(), f.message);
                }
            }
            EXPECT_TRUE(thrown);
            // What the override read is gone; everything else arrives once.
            const bool reads = std::string(f.name) != "throws";
            const std::size_t read_by_override = reads ? 12 : 0;
            if (!reads) {
                EXPECT_EQ(out, input);
            } else {
                EXPECT_EQ(out.substr(0, 16), preamble);
                ASSERT_GE(out.size(), data.size());
                EXPECT_EQ(out.substr(out.size() - data.size()), data);
                EXPECT_LE(out.size() + 12, input.size() + 7);
            }
            // The position counts the override's reads as well as the delivered bytes.
            EXPECT_EQ(c->tellg(), out.size() + read_by_override);
        }
}

TEST_F(connection_test, unowned_connection_fails_at_the_header_start)
{
    const std::string input = preamble + header_start + header_payload + "DATA";
    for (const auto& d : {std::vector<std::size_t>{}, std::vector<std::size_t>{4},
                          std::vector<std::size_t>{1, 2, 3}}) {
        // Not held by a shared_ptr: the call that completes the header start throws bad_weak_ptr
        // exactly once, the override is never called, and all input still arrives unchanged.
        chunked_rconnection c(input, d, "{}");
        std::string out;
        char buf[64];
        int thrown = 0;
        for (;;) {
            try {
                std::uint64_t k = c.readsome(buf, sizeof buf);
                if (k == 0) break;
                out.append(buf, k);
            } catch (const std::bad_weak_ptr&) {
                ++thrown;
                // Not before the header start's last byte came from the source.
                EXPECT_LT(out.size(), 24u);
                // With one delivery of the whole input the first call may throw with nothing out;
                // with deliveries of at most 4 bytes at least 20 of the 24 bytes up to the header
                // start's end are out first.
                EXPECT_GE(out.size() + (d.empty() ? 24 : 4), 24u);
            }
        }
        EXPECT_EQ(thrown, 1);
        EXPECT_EQ(out, input);
        EXPECT_EQ(c.tellg(), input.size());
        EXPECT_EQ(patch_calls, 0);
    }
}

// Log copy and its rotation into numbered parts.
TEST_F(connection_test, log_rotation_at_the_quota)
{
    const std::string data = pattern_bytes(1200);
    chunked_rconnection c(data, {1, 2, 3});
    const fs::path log = dir / "run.log";
    // Quota 1000: the first 1000 bytes stay in the base file and the next 100 go to part _001.
    c.open_logfile(log.string(), 1000);
    std::string buf(1200, '\0');
    c.read(buf.data(), 800);
    c.read(buf.data() + 800, 300);
    c.flush_logfile();
    EXPECT_EQ(file_content(log), data.substr(0, 1000));
    EXPECT_EQ(file_content(log.string() + "_001"), data.substr(1000, 100));

    chunked_rconnection d(data, {});
    d.open_logfile(log.string(), 100);
    // Quota 100 and one read of 250: parts of 100, 100 and 50 bytes; the next 60 bring _002 to 100
    // and start _003 with 10.
    EXPECT_EQ(d.readsome(buf.data(), 250), 250u);
    d.flush_logfile();
    EXPECT_EQ(file_content(log), data.substr(0, 100));
    EXPECT_EQ(file_content(log.string() + "_001"), data.substr(100, 100));
    EXPECT_EQ(file_content(log.string() + "_002"), data.substr(200, 50));
    EXPECT_FALSE(fs::exists(log.string() + "_003"));
    EXPECT_EQ(d.readsome(buf.data(), 60), 60u);
    d.close_logfile();
    EXPECT_EQ(file_content(log.string() + "_002"), data.substr(200, 100));
    EXPECT_EQ(file_content(log.string() + "_003"), data.substr(300, 10));
    // After close_logfile nothing more is logged.
    EXPECT_EQ(d.readsome(buf.data(), 60), 60u);
    EXPECT_EQ(file_content(log.string() + "_003"), data.substr(300, 10));
}

TEST_F(connection_test, log_rotation_edges)
{
    const std::string data = pattern_bytes(600);
    chunked_rconnection c(data, {});
    std::string buf(600, '\0');
    // A read that ends exactly at the quota opens no numbered part.
    const fs::path first = dir / "first.log";
    c.open_logfile(first.string(), 100);
    EXPECT_EQ(c.readsome(buf.data(), 100), 100u);
    c.flush_logfile();
    EXPECT_EQ(file_content(first), data.substr(0, 100));
    EXPECT_FALSE(fs::exists(first.string() + "_001"));
    EXPECT_EQ(c.readsome(buf.data(), 150), 150u);
    c.flush_logfile();
    EXPECT_EQ(file_content(first.string() + "_001"), data.substr(100, 100));
    EXPECT_EQ(file_content(first.string() + "_002"), data.substr(200, 50));

    // A second log file on the same connection numbers its parts afresh.
    const fs::path second = dir / "second.log";
    // The second file's parts restart at _001, and the first file's parts are left as they were.
    c.open_logfile(second.string(), 100);
    EXPECT_EQ(c.readsome(buf.data(), 150), 150u);
    c.close_logfile();
    EXPECT_EQ(file_content(second), data.substr(250, 100));
    EXPECT_EQ(file_content(second.string() + "_001"), data.substr(350, 50));
    EXPECT_FALSE(fs::exists(second.string() + "_003"));
    EXPECT_EQ(file_content(first.string() + "_002"), data.substr(200, 50));
}

TEST_F(connection_test, log_quota_zero_or_negative_never_rotates)
{
    // A quota of zero or below keeps every byte in the one file.
    for (std::int64_t quota : {std::int64_t{0}, std::int64_t{-5}}) {
        chunked_rconnection c(pattern_bytes(300), {});
        c.open_logfile((dir / "q.log").string(), quota);
        EXPECT_EQ(drain(c, {100}).size(), 300u);
        c.close_logfile();
        EXPECT_EQ(file_content(dir / "q.log"), pattern_bytes(300));
        EXPECT_FALSE(fs::exists(dir / "q.log_001"));
    }
}

TEST_F(connection_test, log_file_closed_by_destructor)
{
    {
        chunked_rconnection c("hello", {});
        c.open_logfile((dir / "d.log").string(), 1000);
        drain(c, {100});
    }
    // The destructor closes the log, so its content is complete once the connection is gone.
    EXPECT_EQ(file_content(dir / "d.log"), "hello");
}

TEST_F(connection_test, stale_parts_removed_at_open)
{
    const std::string base = (dir / "a.tvk").string();
    // At open, only parts named with an underscore and exactly three digits are removed; other
    // suffixes remain and the base file exists afterwards.
    for (const char* suffix : {"_001", "_017", "_1000", "_01", "_00x"})
        std::ofstream(base + suffix) << "old";
    chunked_rconnection c("x", {});
    c.open_logfile(base, 10);
    EXPECT_FALSE(fs::exists(base + "_001"));
    EXPECT_FALSE(fs::exists(base + "_017"));
    EXPECT_TRUE(fs::exists(base + "_1000"));
    EXPECT_TRUE(fs::exists(base + "_01"));
    EXPECT_TRUE(fs::exists(base + "_00x"));
    EXPECT_TRUE(fs::exists(base));
}

TEST_F(connection_test, failed_open_keeps_the_previous_log)
{
    chunked_rconnection c(pattern_bytes(40), {});
    c.open_logfile((dir / "first.log").string(), 1000);
    char buf[40];
    c.read(buf, 20);
    try {
        // Opening in a missing directory throws and the earlier log stays open, so all 40 bytes
        // end up in first.log.
        c.open_logfile((dir / "missing" / "second.log").string(), 1000);
        FAIL() << "open_logfile succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "cannot create logfile");
    }
    c.read(buf + 20, 20);
    c.close_logfile();
    EXPECT_EQ(file_content(dir / "first.log"), pattern_bytes(40));
}

TEST_F(connection_test, failed_rotation_keeps_the_bytes)
{
    const std::string data = pattern_bytes(60);
    chunked_rconnection c(data, {});
    const std::string log = (dir / "r.log").string();
    c.open_logfile(log, 10);
    // A directory at the first part's path makes rotation fail; the failed readsome delivers
    // nothing and leaves the position at 0, a later drain still gets all 60 bytes, and the base
    // file holds the first 10.
    fs::create_directory(log + "_001");  // the part cannot be created
    char buf[25];
    try {
        c.readsome(buf, 25);
        FAIL() << "rotation succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "cannot create logfile extension");
    }
    EXPECT_EQ(c.tellg(), 0u);
    EXPECT_EQ(drain(c, {25}), data);
    EXPECT_EQ(c.tellg(), 60u);
    EXPECT_EQ(file_content(log), data.substr(0, 10));
}

TEST_F(connection_test, failing_log_writes_are_reported_at_flush_and_close)
{
    chunked_rconnection c(pattern_bytes(5000), {1000});
    // Writes to /dev/full fail while reading goes on; flush reports the failure with the path in
    // its message, close throws too, and after that neither flush nor close throws.
    c.open_logfile("/dev/full", 1 << 20);
    EXPECT_EQ(drain(c, {700}), pattern_bytes(5000));
    try {
        c.flush_logfile();
        FAIL() << "flush_logfile succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("/dev/full"), std::string::npos) << e.what();
    }
    EXPECT_THROW(c.close_logfile(), std::runtime_error);
    EXPECT_NO_THROW(c.flush_logfile());
    EXPECT_NO_THROW(c.close_logfile());
}

} // namespace
