// The cutting run in process: regions over scripted streams, output names,
// the header rewrite and its errors; the progress meter on an injected clock
// and the day-second unwrapping.
#include "cutter.hpp"

#include "stream_script.hpp"

#include "../support/frames.hpp"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/format.hpp>
#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/lexical_cast.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
using cutter_test::read_script;
using cutter_test::write_script_file;
using scanlib::package_id;

namespace {

// Fixture for every cutter test: each test gets its own fresh directory under the system temp
// folder, and the directory is deleted with all outputs after the test.
class Cutter : public ::testing::Test {
protected:
    void SetUp() override
    {
        // unique_path replaces each % with a random hex digit, so parallel runs do not share or
        // delete each other's folders.
        dir = fs::temp_directory_path() / fs::unique_path("cutter-%%%%-%%%%-%%%%");
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string path(const std::string& name) const { return (dir / name).string(); }

    // What one run of cut_stream left behind: its boolean result and the text it wrote to its
    // output and error streams.
    struct result {
        bool renamed = false;
        std::string out;
        std::string err;
    };

    // Cuts the stream file `src` with `settings` (src filled in).
    result cut(const std::string& src, tvksplit::cut_settings settings)
    {
        // An empty dst falls back to the source name, so the "no dst" and "dst equal to src" cases
        // in OutputNames both end up with the in_0.tvk naming.
        settings.src = src;
        if (settings.dst.empty()) settings.dst = src;
        scanlib::tvk_istream in(src);
        // The meter is built disabled, so these runs print nothing on standard output (see
        // DisabledPrintsNothing).
        tvksplit::progress_meter meter(false);
        std::ostringstream out, err;
        result r;
        // Exceptions from cut_stream are not caught here; HeaderFaultsEndTheRun and
        // AnOutputIsNeverTheSourceItself rely on them reaching the test.
        r.renamed = tvksplit::cut_stream(settings, in, meter, out, err);
        r.out = out.str();
        r.err = err.str();
        return r;
    }

    fs::path dir;
};

// "P<first> L<first> P<first+1> L<first+1> ..." for `count` pulses.
std::string pulses_with_shots(int first, int count, char kind = 'P')
{
    // For example, pulses_with_shots(3600, 2) gives "P3600 L3600 P3601 L3601"; with kind 'Q' the
    // pulses become Q tokens.
    std::string s;
    for (int k = 0; k < count; ++k)
        s += std::string(s.empty() ? "" : " ") + kind + std::to_string(first + k) + " L" + std::to_string(first + k);
    return s;
}

// Pulses without shots: pulses(3590, 3) gives "P3590 P3591 P3592".
std::string pulses(int first, int count)
{
    std::string s;
    for (int k = 0; k < count; ++k) s += std::string(s.empty() ? "" : " ") + "P" + std::to_string(first + k);
    return s;
}

// One scripted input, the --cut texts applied to it, and the expected script of each output in
// region order.
struct region_case {
    const char* what;
    std::string stream;
    std::vector<std::string> cuts;
    std::vector<std::string> outputs;  // scripts of out.tvk, out_1.tvk, ...
};

// The cases show that set-up packets are copied into every output, that a region closed before the
// end ends with V, and that earlier pulses are carried over.
TEST_F(Cutter, RegionsTakeThePacketsOfTheirSpans)
{
    // Header, set-up packets, then shots between 12 pulses a second apart.
    const std::string set_up = "H S1 S2";
    // Pulses 3600 to 3611, each followed by a shot with the same number, after the set-up packets
    // and one M.
    const std::string main_stream = set_up + " M " + pulses_with_shots(3600, 12);
    // A traced case: for "3602.5,3605" the region opens at P3603, the first pulse after 3602.5,
    // keeps the earlier P3600 to P3602 without their shots, and closes before P3605, so L3605 is
    // left out and V ends the output.
    const std::vector<region_case> cases = {
        {"whole stream: only the last 10 pulses before the first shot, no void_data",
         set_up + " " + pulses(3590, 12) + " M L1 P3602 L2", {"0,-1"},
         {"H S1 S2 " + pulses(3592, 10) + " M L1 P3602 L2"}},
        {"start between pulses opens at the next one, stop closes before the pulse",
         main_stream, {"3602.5,3605"},
         {"H S1 S2 P3600 P3601 P3602 P3603 L3603 P3604 L3604 V"}},
        {"start and stop between the same pulses", main_stream, {"3603.2,3603.6"},
         {"H S1 S2 P3600 P3601 P3602 P3603 V"}},
        {"overlapping regions", main_stream, {"3601,3604", "3603,-1"},
         {"H S1 S2 P3600 P3601 L3601 P3602 L3602 P3603 L3603 V",
          "H S1 S2 P3600 P3601 P3602 P3603 L3603 " + pulses_with_shots(3604, 8)}},
        {"a stop below 0 is the end of the input", main_stream, {"3610,-5"},
         {"H S1 S2 " + pulses(3601, 9) + " P3610 L3610 P3611 L3611"}},
        {"at most 9 earlier pulses", set_up + " M " + pulses_with_shots(3590, 14), {"3601,3602"},
         {"H S1 S2 " + pulses(3592, 9) + " P3601 L3601 V"}},
        {"a start of 86400 selects the time after midnight",
         set_up + " M Q86398.5 L1 Q86399.5 L2 Q0.5 L3 Q1.5 L4", {"86400,-1", "86399,86400"},
         {"H S1 S2 Q86398.5 Q86399.5 Q0.5 L3 Q1.5 L4", "H S1 S2 Q86398.5 Q86399.5 L2 V"}},
        {"a region open at the first shot gets the pulses before it",
         set_up + " P3599 P3600 M L1 P3601 L2", {"3600,-1", "3600.5,-1"},
         {"H S1 S2 P3599 P3600 M L1 P3601 L2", "H S1 S2 P3599 P3600 P3601 L2"}},
        {"a second header: the next shot decides again, and no pulse goes out twice",
         set_up + " M P3600 L0 P3601 L1 H S3 P3602 P3603 P3604 M L4 P3605 L5", {"0,-1", "3603,-1"},
         {"H S1 S2 M P3600 L0 P3601 L1 H S3 P3602 P3603 P3604 M L4 P3605 L5",
          "H S1 S2 P3602 P3603 P3604 M L4 P3605 L5"}},
        {"a region closed at the second header's first shot gets no more",
         set_up + " M P3600 L0 P3601 L1 H S3 P3500 M L4 P3501 L5", {"3600,-1"},
         {"H S1 S2 P3600 L0 P3601 L1 H S3"}},
        {"no regions left: reading stops", main_stream, {"3600,3601"}, {"H S1 S2 P3600 L3600 V"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string src = path("in.tvk");
        // Each case overwrites the same input file, which is why the directory is emptied at the
        // end of the loop.
        write_script_file(src, c.stream);
        tvksplit::cut_settings s;
        s.cuts = c.cuts;
        s.dst = path("out.tvk");
        const auto r = cut(src, s);
        EXPECT_TRUE(r.renamed);
        std::string listing = "\"" + src + "\"\n";
        for (std::size_t i = 0; i < c.outputs.size(); ++i) {
            // The first region writes to dst itself, and region i > 0 writes to dst with "_i"
            // before the extension.
            const std::string name = path(i == 0 ? "out.tvk" : "out_" + std::to_string(i) + ".tvk");
            EXPECT_EQ(read_script(name), c.outputs[i]) << name;
        }
        // Only the start of the listing is checked here; OutputNames compares the whole listing.
        EXPECT_NE(r.out.find("\"" + src + "\"\n-> \""), std::string::npos) << r.out;
        // Clears the outputs so that a case with fewer regions cannot read back files left by an
        // earlier case.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
}

TEST_F(Cutter, HeaderCarriesTheProgramNameAndAllItsEntries)
{
    const std::string src = path("in.tvk");
    {
        // 300 entries: more than a decoder with length checks accepts.
        scanlib::tvk_ostream out(src, true);
        // The header is written directly rather than through a script token, because the script's
        // H only has 3 entries. Its payload is 12 text words followed by one word per listed id.
        cutter_test::write_packet(out, package_id(1, 0), cutter_test::header_words(300));
        cutter_test::write_script(out, "S1 M L1");
    }
    tvksplit::cut_settings s;
    s.cuts = {"0,-1"};
    s.dst = path("out.tvk");
    // With verbose set, the device and serial lines come before the first quoted file name, and
    // the substr below keeps exactly that part.
    s.verbose = true;
    const auto r = cut(src, s);
    EXPECT_EQ(r.out.substr(0, r.out.find("\"")), "device: DEV-7\nserial: SN0042\n");

    scanlib::tvk_istream in(path("out.tvk"));
    package_id id;
    scanlib::tvk_packet p;
    in >> id >> p;
    ASSERT_EQ(id, package_id(1, 0));
    // Words 4 to 7 hold text 2, four characters per word with the lowest byte first, as
    // header_words packs them. The 300 entries after the texts must come through unchanged.
    std::vector<unsigned int> expected = cutter_test::header_words(300);
    // "tvksplit", a zero byte, then the rest of the original text 2.
    expected[4] = 0x736b7674u;  // "tvks"
    expected[5] = 0x74696c70u;  // "plit"
    // Only the lowest byte of word 6, the ninth character, is cleared. The upper three bytes still
    // hold the original characters.
    expected[6] = (expected[6] & 0xFFFFFF00u);
    EXPECT_EQ(std::vector<unsigned int>(p.begin, p.end), expected);
    EXPECT_EQ(read_script(path("out.tvk")), "H S1 M L1");
}

// The stream's packets as read back: id and payload words.
using packet_list = std::vector<std::pair<package_id, std::vector<unsigned int>>>;

// Reads the id first and tests eof before reading a payload, so the loop ends cleanly at the end
// of the file.
packet_list packets_of(const std::string& name)
{
    scanlib::tvk_istream in(name);
    packet_list out;
    package_id id;
    scanlib::tvk_packet p;
    for (in >> id; !in.eof(); in >> id) {
        in >> p;
        out.emplace_back(id, std::vector<unsigned int>(p.begin, p.end));
    }
    return out;
}

// The whole stream cut short at every byte: the output holds the packets
// that lie whole before the cut and no other, and the cut is reported with
// the position of the first packet left out.
TEST_F(Cutter, CutAtEveryByte)
{
    // Short and explicit ids, a payload word that needs an escape word, a
    // packet without payload and a header with an id list.
    const std::string whole = path("whole.tvk");
    // The S value is above 0xFFFFFF00, so in the file it needs an escape word. The final M is a
    // packet without payload.
    write_script_file(whole, "H S1 M S4294967045 P3600 L1 Q3601 L2 M");
    std::ifstream f(whole, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Where each packet starts: at its start word, passing over the word
    // after each escape word.
    std::vector<std::size_t> starts;
    // Both this scan and the size loop below begin at byte 16, so the first 16 bytes are never
    // taken for a packet start.
    for (std::size_t at = 16; at + 4 <= bytes.size(); at += 4) {
        std::uint32_t w;
        std::memcpy(&w, bytes.data() + at, 4);
        // A word equal to 0xFFFFFF00 escapes the word after it. Skipping that word keeps an
        // escaped value above 0xFFFFFF00, like the S value, from counting as a start.
        if (w == 0xFFFFFF00u)
            at += 4;
        else if (w > 0xFFFFFF00u)
            starts.push_back(at);
    }
    // One start for each of the nine script tokens H S1 M S P L Q L M.
    ASSERT_EQ(starts.size(), 9u);
    tvksplit::cut_settings s;
    s.cuts = {"0,-1"};
    s.dst = path("out.tvk");
    // A cut of the whole file gives the reference packets; all[0] is the header as the cutter
    // rewrites it.
    cut(whole, s);
    const packet_list all = packets_of(path("out.tvk"));
    ASSERT_EQ(all.size(), 9u);

    const std::string src = path("in.tvk");
    // 12 text words plus the 3 entries of the script's header, 15 words in all.
    const std::size_t header_words = all[0].second.size();
    for (std::size_t size = 16; size <= bytes.size(); ++size) {
        SCOPED_TRACE(size);
        // The input is rewritten on each pass, holding only the first `size` bytes of the whole
        // file.
        std::ofstream(src, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(size));
        // Packets whole before the cut; the next one, if any, is cut short.
        std::size_t n = 0;
        while (n < starts.size() && (n + 1 < starts.size() ? starts[n + 1] : bytes.size()) <= size) ++n;
        // A size that ends exactly at a packet start, or at the file's end, leaves no partial
        // packet. For example, size == starts[2] gives n = 2 and no error.
        bool cut_short = size != bytes.size() && std::find(starts.begin(), starts.end(), size) == starts.end();
        packet_list expected(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
        // A header ending between two entries of its id list cannot be told
        // from a whole one with fewer entries.
        const std::size_t header_end = starts[0] + 8 + 4 * 12;
        // header_end is the byte after the start word, the id word and the 12 text words. A size k
        // whole words past it, while still inside the header, reads back as a header of 12 + k
        // words, and nothing is reported as cut short.
        if (n == 0 && size >= header_end && (size - header_end) % 4 == 0) {
            // Checks that such a size lies inside the header, so the shortened header really has
            // fewer entries than the whole one.
            ASSERT_LT((size - header_end) / 4 + 12, header_words);
            expected.push_back(all[0]);
            expected.back().second.resize((size - header_end) / 4 + 12);
            cut_short = false;
        }
        // The same settings, with a single region over the whole input, are used for every
        // truncated input.
        const result r = cut(src, s);
        EXPECT_EQ(packets_of(path("out.tvk")), expected);
        EXPECT_EQ(r.renamed, !cut_short);
        // The error names starts[n], the first packet left out, as 7 hex digits; renamed is false
        // exactly when that error is written.
        EXPECT_EQ(r.err, cut_short ? (boost::format("input cut short at streampos : 0x%07x : incomplete packet not "
                                                    "written\n") %
                                      starts[n])
                                         .str()
                                   : "");
    }
}

TEST_F(Cutter, HeaderFaultsEndTheRun)
{
    struct fault_case {
        const char* what;
        std::vector<std::vector<std::uint32_t>> packets;  // framed as they are
        std::string message;
    };
    // A start word, the id word for 1.1, and 12 zero text words: a whole header apart from its
    // revision.
    std::vector<std::uint32_t> newer = {0xFFFFFFFFu, 0x00010001u};
    newer.resize(2 + 12, 0u);
    const std::vector<fault_case> cases = {
        {"newer header revision", {newer}, "tvk_istream: id mismatch: expected 1.0 got 1.1"},
        // Followed by a packet: at the end of the input it would be a
        // header that the end cut short (see CutAtEveryByte).
        {"header shorter than its texts", {{0xFFFFFFFFu, 0x00010000u, 1u, 2u}, {0xFFFFFFFEu}},
         "Missing data for sequence."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string src = path("in.tvk");
        // The words are written as given, with no escaping, so a case can build a header the
        // writer would not produce.
        const auto bytes = testsupport::frame_packets(c.packets, true);
        std::ofstream(src, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        tvksplit::cut_settings s;
        s.cuts = {"0,-1"};
        s.dst = path("out.tvk");
        // The run must throw; ADD_FAILURE marks the case if it returns, and the exception's text
        // is compared exactly.
        try {
            cut(src, s);
            ADD_FAILURE() << "no exception";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        // The output exists with what was written before the fault.
        EXPECT_EQ(read_script(path("out.tvk")), "");
    }
}

TEST_F(Cutter, OutputNames)
{
    // Pulses 30649 to 30651 with their shots; 30650 seconds is 08:30:50, the time in the first
    // dated name.
    const std::string stream = "H S1 M " + pulses_with_shots(30649, 3);
    fs::create_directories(dir / "out");
    struct name_case {
        const char* what;
        std::string dst;  // relative to the folder; empty: none given
        std::vector<std::string> cuts;
        std::string date;  // empty: none
        std::vector<std::string> names;
    };
    // In the date cases, the region "30649.5,-1" opens at pulse 30650 and so is named 083050,
    // while "0,-1" uses its requested start of 0. A start of 86400 falls on the day after the
    // given date.
    const std::vector<name_case> cases = {
        {"no dst", "", {"0,-1", "0,-1"}, "", {"in_0.tvk", "in_1.tvk"}},
        {"dst in a folder", "out/x.tvk", {"0,-1", "0,-1"}, "", {"out/x.tvk", "out/x_1.tvk"}},
        {"dst equal to src", "in.tvk", {"0,-1"}, "", {"in_0.tvk"}},
        {"date: start of the opening pulse, or the requested start", "out/x.tvk", {"30649.5,-1", "0,-1"},
         "20140923", {"out/20140923_083050_x.tvk", "out/20140923_000000_x.tvk"}},
        {"date: starts past midnight fall on the next day", "x.tvk", {"86400,-1"}, "20141231",
         {"20150101_000000_x.tvk"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string src = path("in.tvk");
        write_script_file(src, stream);
        tvksplit::cut_settings s;
        s.cuts = c.cuts;
        // An empty dst stays empty here, so cut() replaces it with the source name.
        s.dst = c.dst.empty() ? "" : path(c.dst);
        // from_undelimited_string reads the YYYYMMDD text, for example 20140923.
        if (!c.date.empty()) s.date = boost::gregorian::from_undelimited_string(c.date);
        const auto r = cut(src, s);
        EXPECT_TRUE(r.renamed);
        std::string listing = "\"" + src + "\"\n";
        for (const auto& n : c.names) {
            EXPECT_TRUE(fs::exists(path(n))) << n;
            listing += "-> \"" + path(n) + "\"\n";
        }
        // The listing must be exact: the quoted source, then one "-> " line per output in region
        // order.
        EXPECT_EQ(r.out, listing);
        // The out subfolder is created again because the dst paths of later cases point into it.
        fs::remove_all(dir);
        fs::create_directories(dir / "out");
    }
}

TEST_F(Cutter, AnOutputIsNeverTheSourceItself)
{
    const std::string stream = "H S1 M " + pulses_with_shots(3600, 2);
    const std::string src = path("in.tvk");
    write_script_file(src, stream);
    // The size is taken to show afterwards that no case wrote to the source.
    const auto before = fs::file_size(src);
    // Both links reach the source file under another name. The hard link also shares its file, so
    // a comparison by name alone would not catch it.
    fs::create_symlink(src, path("link.tvk"));
    fs::create_hard_link(src, path("hard.tvk"));
    struct same_case {
        const char* what;
        std::string src;
        std::string dst;
    };
    // A "file:" prefix on either the source or the output still counts as the same file. The
    // message quotes dst as it was given, prefix included.
    const std::vector<same_case> cases = {
        {"another spelling", src, (dir / "." / "in.tvk").string()},
        {"a symlink", src, path("link.tvk")},
        {"a hard link", src, path("hard.tvk")},
        {"a file: source", "file:" + src, (dir / "." / "in.tvk").string()},
        {"a file: output", src, "file:" + (dir / "." / "in.tvk").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tvksplit::cut_settings s;
        s.cuts = {"0,-1"};
        s.dst = c.dst;
        try {
            cut(c.src, s);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "output is the source file: " + c.dst);
        }
        // Checked after every case, so a case that truncated or rewrote the source fails at once.
        EXPECT_EQ(fs::file_size(src), before);
        EXPECT_EQ(read_script(src), "H S1 M P3600 L3600 P3601 L3601");
    }
}

TEST_F(Cutter, TheDateRenameReplacesNoFile)
{
    const std::string src = path("in.tvk");
    write_script_file(src, "H S1 M " + pulses_with_shots(3600, 3));
    // This file takes the dated name of the "0,-1" region, which opens at the requested start
    // 00:00:00.
    std::ofstream(path("20140923_000000_x.tvk")) << "keep me";
    tvksplit::cut_settings s;
    // Two regions opening at the same pulse, and one whose dated name is taken.
    s.cuts = {"3600.5,-1", "3600.7,-1", "0,-1"};
    s.dst = path("x.tvk");
    s.date = boost::gregorian::date(2014, 9, 23);
    const auto r = cut(src, s);
    // renamed is false because two renames were refused, even though every output was written.
    EXPECT_FALSE(r.renamed);
    EXPECT_EQ(r.out, "\"" + src + "\"\n-> \"" + path("20140923_010001_x.tvk") + "\"\n-> \"" + path("x_1.tvk") +
                         "\"\n-> \"" + path("x_2.tvk") + "\"\n");
    EXPECT_EQ(r.err, "not renamed: \"" + path("x_1.tvk") + "\" to \"" + path("20140923_010001_x.tvk") +
                         "\": file exists\nnot renamed: \"" + path("x_2.tvk") + "\" to \"" +
                         path("20140923_000000_x.tvk") + "\": file exists\n");
    std::ifstream kept(path("20140923_000000_x.tvk"));
    std::string text;
    std::getline(kept, text);
    EXPECT_EQ(text, "keep me");
    // The two regions opening at the same pulse have the same content: the earlier P3600, then
    // everything from P3601 on, with no V because both stay open to the end.
    EXPECT_EQ(read_script(path("20140923_010001_x.tvk")), "H S1 P3600 P3601 L3601 P3602 L3602");
    EXPECT_EQ(read_script(path("x_1.tvk")), "H S1 P3600 P3601 L3601 P3602 L3602");
    EXPECT_EQ(read_script(path("x_2.tvk")), "H S1 M P3600 L3600 P3601 L3601 P3602 L3602");
}

// split_cut splits the text at its comma, and convert_cut turns the two parts into a start and a
// stop in seconds.
TEST_F(Cutter, CutTexts)
{
    struct cut_case {
        const char* text;
        double start;
        double stop;
        const char* error;  // nullptr: converts
    };
    const double inf = std::numeric_limits<double>::infinity();
    // A stop below 0 becomes infinity, while a negative start stays as it is. A stop below the
    // start (9.2e12,1) passes conversion. Starts of 9.3e12 in either sign and non-finite starts
    // are rejected. Parse errors carry boost::lexical_cast's own message, and a leading blank
    // counts as a parse error.
    const std::vector<cut_case> cases = {
        {"0,-1", 0, inf, nullptr},
        {"30650.25,30900", 30650.25, 30900, nullptr},
        {"-3,-0.5", -3, inf, nullptr},
        {"9.2e12,1", 9.2e12, 1, nullptr},
        {"1", 0, 0, "--cut: wrong number of timestamps"},
        {"1,2,3", 0, 0, "--cut: wrong number of timestamps"},
        {",", 0, 0, "bad lexical cast: source type value could not be interpreted as target"},
        {"1,", 0, 0, "bad lexical cast: source type value could not be interpreted as target"},
        {" 1,2", 0, 0, "bad lexical cast: source type value could not be interpreted as target"},
        {"nan,1", 0, 0, "--cut: start time out of range"},
        {"inf,1", 0, 0, "--cut: start time out of range"},
        {"9.3e12,1", 0, 0, "--cut: start time out of range"},
        {"-9.3e12,1", 0, 0, "--cut: start time out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            const auto t = tvksplit::convert_cut(tvksplit::split_cut(c.text));
            // Fails a case that expected an error but converted.
            EXPECT_EQ(c.error, nullptr);
            EXPECT_EQ(t.first, c.start);
            EXPECT_EQ(t.second, c.stop);
        } catch (const std::exception& e) {
            // ASSERT ends the whole test on an unexpected exception, reporting its text.
            ASSERT_NE(c.error, nullptr) << e.what();
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

// Each time becomes the value time + 86400·k nearest to the previous result. In "two midnights",
// 100 after 86000 gives 86500, 43000 after it gives 129400 (42900 away, against 43500 for 43000),
// and 10 after 172400 gives 172810.
TEST(DayUnwrapper, NearestCandidateAndItsTies)
{
    struct unwrap_case {
        const char* what;
        std::vector<double> in;
        std::vector<double> out;
    };
    const std::vector<unwrap_case> cases = {
        {"first time as it is", {3600.0}, {3600.0}},
        {"same day", {3600.0, 3601.0, 3599.0}, {3600.0, 3601.0, 3599.0}},
        {"past midnight", {86399.5, 0.5, 1.5}, {86399.5, 86400.5, 86401.5}},
        {"back over midnight", {0.5, 86399.5}, {0.5, -0.5}},
        {"two midnights", {86000.0, 100.0, 43000.0, 86000.0, 10.0}, {86000.0, 86500.0, 129400.0, 172400.0, 172810.0}},
        {"tie of the same and the next day: the next", {43200.0, 0.0}, {43200.0, 86400.0}},
        {"tie of the previous and the same day: the previous", {0.0, 43200.0}, {0.0, -43200.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tvksplit::day_unwrapper u;
        for (std::size_t k = 0; k < c.in.size(); ++k) EXPECT_EQ(u.unwrap(c.in[k]), c.out[k]) << k;
    }
    // reset() forgets the previous value, so the next time is taken as it is again, just as on a
    // new unwrapper.
    tvksplit::day_unwrapper u;
    u.unwrap(86399.5);
    EXPECT_EQ(u.unwrap(0.5), 86400.5);
    u.reset();
    EXPECT_EQ(u.unwrap(0.5), 0.5);
}

// Captures standard output while alive.
class capture_cout {
public:
    // Relies on text_ being declared before old_: members are built in declaration order, so text_
    // exists before its buffer is installed into std::cout.
    capture_cout() : old_(std::cout.rdbuf(text_.rdbuf())) {}
    // Restores the original buffer. Anything still writing to std::cout must be gone by then,
    // which is why the meters below live in an inner scope.
    ~capture_cout() { std::cout.rdbuf(old_); }
    std::string str() const { return text_.str(); }

private:
    std::ostringstream text_;
    std::streambuf* old_;
};

TEST(ProgressMeter, PrintsAfterOnePercentAndOneSecond)
{
    using boost::posix_time::microseconds;
    const boost::posix_time::ptime t0(boost::gregorian::date(2020, 1, 1));
    boost::posix_time::ptime now = t0;
    capture_cout cap;
    {
        // The meter reads the time through the lambda, so the test moves the clock by hand and
        // never sleeps.
        tvksplit::progress_meter m(true, [&] { return now; });
        // 1000 steps in all, so each step is 0.1 %.
        m.begin(1000);
        m.step(10);  // 1 % exactly: not more
        now += microseconds(1);
        m.step(0);
        EXPECT_EQ(cap.str(), "");
        m.step(1);  // past 1 % and past a second since the start less one
        EXPECT_EQ(cap.str(), "progress:   1.10 %\n");
        now += microseconds(1000000);
        // 111 steps (11.10 %) but exactly one second since the last print, so nothing is printed.
        m.step(100);  // one second exactly: not more
        now += microseconds(1);
        // 116 steps is only 5 steps past the 111 of the previous check. At 122 steps, 1.1 % past
        // it, 12.20 % is printed.
        m.step(5);  // more than a second, but only 0.5 % since the last check
        EXPECT_EQ(cap.str(), "progress:   1.10 %\n");
        m.step(6);
        EXPECT_EQ(cap.str(), "progress:   1.10 %\nprogress:  12.20 %\n");
        // A nested range covers the parent's current step.
        m.begin(4);
        now += microseconds(2000000);
        // Two of the nested range's 4 steps are half of one parent step: 122.5 of 1000, or 12.25
        // %.
        m.step(2);
        EXPECT_EQ(cap.str(), "progress:   1.10 %\nprogress:  12.20 %\nprogress:  12.25 %\n");
        m.end();
        m.end();
        // The time line uses the clock as set after both end() calls, so it is written when the
        // meter is destroyed. The 2.345678 s prints as 2.345, cut to milliseconds rather than
        // rounded.
        now = t0 + microseconds(2345678);
    }
    EXPECT_EQ(cap.str(), "progress:   1.10 %\nprogress:  12.20 %\nprogress:  12.25 %\nprogress: 100.00 %\n"
                         "time: 2.345 sec\n");
}

TEST(ProgressMeter, DisabledPrintsNothing)
{
    capture_cout cap;
    {
        tvksplit::progress_meter m(false);
        // A step and an end before any begin, and a full range afterwards, all print nothing on a
        // disabled meter.
        m.step(5);
        m.end();
        m.begin(10);
        m.step(10);
        m.end();
    }
    EXPECT_EQ(cap.str(), "");
}

} // namespace
