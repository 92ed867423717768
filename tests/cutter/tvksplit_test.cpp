// The program tvksplit run as a child process: options, response file,
// usage and version, listing, and its messages and exit statuses.
#include "stream_script.hpp"

#include "scanlib/faultbase.hpp"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/format.hpp>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
using cutter_test::write_script_file;

namespace {

struct run_result {
    int status = -1;
    std::string out;
    std::string err;
};

std::string file_text(const fs::path& p)
{
    std::ifstream in(p.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the program in `cwd` with `args`; standard output and error go to
// files there, read back afterwards.
run_result run_tvksplit(const fs::path& cwd, const std::vector<std::string>& args)
{
    // The capture files sit in the run's working directory and are opened with O_TRUNC, so each
    // run starts from empty files, and they are removed at the end so they never show up as
    // leftovers of a later run.
    const fs::path out = cwd / "stdout.txt";
    const fs::path err = cwd / "stderr.txt";
    const pid_t pid = ::fork();
    // In the child, chdir comes first so relative arguments such as "in.tvk" resolve inside the
    // test directory; the exit codes 120, 121 and 122 mark a failed chdir, a failed open or dup2,
    // and a failed execv, and none of them equals a status the cases expect (0, 1, 255).
    if (pid == 0) {
        if (::chdir(cwd.c_str()) != 0) ::_exit(120);
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(121);
        std::vector<char*> argv;
        // argv[0] is the program path and the vector ends with nullptr as execv requires; the
        // c_str pointers stay valid because `args` is alive until execv replaces the process.
        argv.push_back(const_cast<char*>(TVKSPLIT_PROGRAM));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(TVKSPLIT_PROGRAM, argv.data());
        ::_exit(122);
    }
    run_result r;
    int wstatus = 0;
    // The status is set only when waitpid reaps this child and it exited normally; a failed fork
    // or a death by signal leaves -1, and the capture files are still read, giving empty text if
    // they were never created.
    if (pid > 0 && ::waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
    r.out = file_text(out);
    r.err = file_text(err);
    fs::remove(out);
    fs::remove(err);
    return r;
}

// Each test gets a fresh directory under the system temp path, removed with everything in it by
// TearDown; run() starts the program with that directory as its working directory.
class Program : public ::testing::Test {
protected:
    void SetUp() override
    {
        // unique_path replaces each '%' with a random hex digit, so tests running at the same time
        // do not share a directory.
        dir = fs::temp_directory_path() / fs::unique_path("tvksplit-%%%%-%%%%-%%%%");
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    run_result run(const std::vector<std::string>& args) { return run_tvksplit(dir, args); }

    fs::path dir;
};

// Script for write_script_file: a header, then packets, among them the pulses P3600 to P3603 that
// the listing prints and the cuts select.
const std::string stream = "H S1 M P3600 L1 P3601 L2 P3602 L3 P3603 L4";

TEST_F(Program, OptionsMessagesAndExitStatus)
{
    write_script_file((dir / "in.tvk").string(), stream);
    // A response file holding only -v gives no src, so the program prints usage and exits 255, as
    // it does with no arguments at all.
    std::ofstream(dir / "only-verbose.txt") << "-v\n";
    std::ofstream(dir / "bad.tvk") << "not a packet stream";
    const std::string version =
        "tvksplit (" + scanlib::build_tag + ") 2.6.0-" + scanlib::build_version + "\n";
    const std::string usage_head = "Usage:\ntvksplit [options] src dest\n\nOptions:\n";
    // Errors of the cut texts come before the first packet is read: at the
    // position of the input stream just opened, behind its preamble.
    const std::string at_open = "exception at input streampos : 0x0000010 : ";
    // One invocation with its expected exit status, standard output and standard error.
    struct program_case {
        std::vector<std::string> args;
        int status;
        std::string out;          // exact, or the start of it with `out_prefix`
        // When set, only the first out.size() characters of the output are compared, as for the
        // usage text whose option lines are not fixed here.
        bool out_prefix;
        // A leading '*' followed by text means the error output must end with that text and hold
        // no "streampos" position prefix.
        std::string err;          // exact; "*" any non-empty text
    };
    // --version and --help win over every other option and over src and dest, exiting 0; an
    // unreadable response file, including the bare "@", is the only case with status 1, and every
    // other error exits 255.
    const std::vector<program_case> cases = {
        {{"--version"}, 0, version, false, ""},
        {{"-v", "--cut", "1,2", "--version", "in.tvk", "x.tvk"}, 0, version, false, ""},
        {{"--help"}, 0, usage_head, true, ""},
        {{"-h", "in.tvk"}, 0, usage_head, true, ""},
        {{}, 255, usage_head, true, ""},
        {{"@only-verbose.txt"}, 255, usage_head, true, ""},
        {{"@missing.txt", "in.tvk"}, 1, "Could not open the response file\n", false, ""},
        {{"@", "in.tvk"}, 1, "Could not open the response file\n", false, ""},
        {{"--date", "2014-9-23", "--cut", "0,-1", "in.tvk"}, 255, "", false,
         "the argument ('2014-9-23') for option '--date' is invalid\n"},
        {{"--date", "2014/09/23", "--cut", "0,-1", "in.tvk"}, 255, "", false,
         "the argument ('2014/09/23') for option '--date' is invalid\n"},
        {{"--date", "2014-09-23", "--date", "20140924", "in.tvk"}, 255, "", false, "*"},
        {{"--bogus", "in.tvk"}, 255, "", false, "unrecognised option '--bogus'\n"},
        {{"in.tvk", "a.tvk", "b.tvk"}, 255, "", false, "*"},
        {{"--date", "20140923", "--date", "20140924", "in.tvk"}, 255, "", false, "*"},
        {{"--cut", "1", "in.tvk"}, 255, "", false,
         at_open + "--cut: wrong number of timestamps\n"},
        {{"--cut", "x,1", "in.tvk"}, 255, "", false,
         at_open + "bad lexical cast: source type value could not be "
         "interpreted as target\n"},
        {{"--cut", "inf,1", "in.tvk"}, 255, "", false,
         at_open + "--cut: start time out of range\n"},
        {{"--cut", "0,-1", "in.tvk", "./in.tvk"}, 255, "", false,
         at_open + "output is the source file: ./in.tvk\n"},
        {{"--cut", "0,-1", "missing.tvk"}, 255, "", false, "Could not open \"missing.tvk\" for reading!\n"},
        // A source that is no packet stream fails to open: the bare message.
        {{"--cut", "0,-1", "bad.tvk"}, 255, "", false, "*Bad preamble.\n"},
        {{"--cut", "0,-1", "in.tvk", "/dev/full"}, 255, "\"in.tvk\"\n", false, "*"},
    };
    for (const auto& c : cases) {
        std::string line;
        // The arguments joined with spaces label any failure, e.g. "--cut 1 in.tvk ".
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        const auto r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        if (c.out_prefix)
            EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
        else
            EXPECT_EQ(r.out, c.out);
        if (c.err == "*") {
            EXPECT_NE(r.err, "");
        } else if (c.err[0] == '*') {
            // The end of the text, without the position prefix.
            const std::string tail = c.err.substr(1);
            // std::min keeps substr's start inside the string when the error text is shorter than
            // the tail: EXPECT_GE is non-fatal, so the next line still runs. For "x: Bad
            // preamble.\n" the last 14 characters are compared.
            EXPECT_GE(r.err.size(), tail.size());
            EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), tail.size())), tail);
            EXPECT_EQ(r.err.find("streampos"), std::string::npos);
        } else {
            EXPECT_EQ(r.err, c.err);
        }
    }
    // The source was never written to.
    EXPECT_EQ(cutter_test::read_script((dir / "in.tvk").string()), stream);
}

// An input that ends inside a packet: the complete packets are cut or
// listed, the cut is reported with the position of the packet left out, and
// the exit status says the input was not whole.
TEST_F(Program, InputCutShort)
{
    // A laser_shot of one word as the last packet; a meas_start, whose start
    // word needs an id word, as the last packet.
    write_script_file((dir / "shot.tvk").string(), "H S1 M P3600 L1");
    // meas.tvk ends in a meas_start packet, and the truncations below cut 2 bytes from shot.tvk
    // and 4 from meas.tvk, so the last packet of each is incomplete.
    write_script_file((dir / "meas.tvk").string(), "H S1 M P3600 M");
    const auto shot_size = fs::file_size(dir / "shot.tvk");
    const auto meas_size = fs::file_size(dir / "meas.tvk");
    fs::resize_file(dir / "shot.tvk", shot_size - 2);
    fs::resize_file(dir / "meas.tvk", meas_size - 4);
    // The position is printed as "0x" and seven zero-padded hex digits, e.g. 40 gives "0x0000028".
    const auto message = [](std::uintmax_t at) {
        return (boost::format("input cut short at streampos : 0x%07x : incomplete packet not written\n") % at).str();
    };
    struct cut_case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
        std::string script;  // of out.tvk
    };
    // The cuts keep every complete packet up to the cut-off one, and the listings print the pulse
    // 3600.000 before failing with 255; the last case ends its only region at 3600, so reading
    // stops before the broken packet and the status is 0.
    const std::vector<cut_case> cases = {
        {{"--cut", "0,-1", "shot.tvk", "out.tvk"}, 255, "\"shot.tvk\"\n-> \"out.tvk\"\n", message(shot_size - 8),
         "H S1 M P3600"},
        {{"--cut", "0,-1", "meas.tvk", "out.tvk"}, 255, "\"meas.tvk\"\n-> \"out.tvk\"\n", message(meas_size - 8),
         "H S1 M P3600"},
        {{"shot.tvk"}, 255, "3600.000\n", message(shot_size - 8), ""},
        {{"meas.tvk"}, 255, "3600.000\n", message(meas_size - 8), ""},
        // Every region finished before the cut: the rest is not read.
        {{"--cut", "0,3600", "shot.tvk", "out.tvk"}, 0, "\"shot.tvk\"\n-> \"out.tvk\"\n", "", "H S1 M V"},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        // Removed before each case so the script read back comes from this run and not from an
        // earlier one.
        fs::remove(dir / "out.tvk");
        const auto r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        // The listing cases write no output file, so their script is left empty and not checked.
        if (!c.script.empty()) {
            EXPECT_EQ(cutter_test::read_script((dir / "out.tvk").string()), c.script);
        }
    }
}

TEST_F(Program, UsageText)
{
    const auto r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    // The tail from "Parameters:" on must match exactly; the option lines above it are checked
    // only for the presence of each long name, so their column layout is not pinned.
    const std::string tail =
        "\nParameters:\n"
        "  src                   define tvk input source\n"
        "                        where src is one of:\n"
        "                          file:/path/to/filename\n"
        "                          qsdp://[interface:]port\n"
        "                          qstp://host[:port]/COMMAND?key1=val1;key2=val2\n"
        "  dst                   define basename of tvk output file(s)\n"
        "\n"
        "Additional description:\n"
        "TvkSplit cuts tvk files into one or several tvk files\n"
        "according to a list of timestamps. Timestamps are given in\n"
        "units of seconds and are given in day seconds.\n"
        "The program will cut at PPS pulses which need to be present in the file.\n"
        "You can get see list of PPS pulses present in the file by invoking tvksplit with\n"
        "only the filename of the tvk file and without any options.\n"
        "Timestamp 0 sec points to the beginning of the file, timestamp -1\n"
        "points to the end of the file.\n"
        "Example:\n"
        "tvksplit -x --date 2014-09-23 --cut 30650,30900 --cut 0,29300 F:\\Data\\source.tvk "
        "F:\\Data\\destination.tvk\n"
        "This command would generate two files, 20140923_080816_destination.tvk and "
        "20140923_084000_destination.tvk,\n"
        "where the time stamp 084000 has been discovered from the actual measurements in the file.\n"
        "\n";
    // ASSERT ends the test before substr would throw on an output shorter than the tail.
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    for (const char* option : {"--version", "--help", "--progress", "--verbose", "--date", "--cut", "--response-file"})
        EXPECT_NE(r.out.find(option), std::string::npos) << option;
}

TEST_F(Program, ResponseFileEqualsTheCommandLine)
{
    write_script_file((dir / "in.tvk").string(), stream);
    // Arguments split by LF, CRLF and a leading space must parse the same as separate argv
    // entries, so the direct run and the file run give identical output and identical files.
    std::ofstream(dir / "args.txt") << "-v\n--cut 3601,3603\r\n in.tvk out.tvk\n";
    const auto direct = run({"-v", "--cut", "3601,3603", "in.tvk", "out.tvk"});
    const std::string direct_output = file_text(dir / "out.tvk");
    // The direct run's output is saved and removed, so the run with the response file must create
    // out.tvk itself.
    fs::remove(dir / "out.tvk");
    const auto by_file = run({"@args.txt"});
    EXPECT_EQ(by_file.status, 0);
    EXPECT_EQ(by_file.out, direct.out);
    // -v adds the device and serial lines in front of the source and destination lines.
    EXPECT_EQ(by_file.out, "device: DEV-7\nserial: SN0042\n\"in.tvk\"\n-> \"out.tvk\"\n");
    EXPECT_EQ(file_text(dir / "out.tvk"), direct_output);
    EXPECT_EQ(cutter_test::read_script((dir / "out.tvk").string()), "H S1 P3600 P3601 L2 P3602 L3 V");

    // The file's cuts come after those of the command line; its src and dst
    // give way to the command line's.
    std::ofstream(dir / "more.txt") << "--cut 3602,-1 other.tvk other_out.tvk\n";
    // The command line's cut 3600,3601 comes first and writes x.tvk, the file's cut 3602,-1 writes
    // x_1.tvk; the file's other.tvk and other_out.tvk are ignored because the command line gives
    // src and dst.
    const auto both = run({"--cut", "3600,3601", "@more.txt", "in.tvk", "x.tvk"});
    EXPECT_EQ(both.status, 0);
    EXPECT_EQ(both.out, "\"in.tvk\"\n-> \"x.tvk\"\n-> \"x_1.tvk\"\n");
    EXPECT_EQ(cutter_test::read_script((dir / "x.tvk").string()), "H S1 P3600 L1 V");
    EXPECT_EQ(cutter_test::read_script((dir / "x_1.tvk").string()), "H S1 P3600 P3601 P3602 L3 P3603 L4");
}

// The date as eight digits or with dashes, as the help's example gives it.
TEST_F(Program, CutsWithDateAndProgress)
{
    write_script_file((dir / "in.tvk").string(), "H S1 M P30649 L1 P30650 L2 P30651 L3");
    for (const char* date : {"20140923", "2014-09-23"}) {
        SCOPED_TRACE(date);
        // The name's time 083050 is 30650 s = 8·3600 + 30·60 + 50, the first pulse at or after the
        // cut start 30649.5.
        const auto r = run({"-x", "--date", date, "--cut", "30649.5,-1", "in.tvk", "dst.tvk"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        // Progress lines, the last at 100 %, the listing, then the time line.
        const std::string expected = "\"in.tvk\"\n-> \"20140923_083050_dst.tvk\"\n";
        EXPECT_EQ(r.out.substr(0, 10), "progress: ");
        EXPECT_NE(r.out.find("progress: 100.00 %\n" + expected + "time: "), std::string::npos) << r.out;
        EXPECT_EQ(cutter_test::read_script((dir / "20140923_083050_dst.tvk").string()),
                  "H S1 P30649 P30650 L2 P30651 L3");
        // Removed so the run with the second date format must produce the file again.
        fs::remove(dir / "20140923_083050_dst.tvk");
    }
}

TEST_F(Program, DateRenameOntoAnExistingFile)
{
    write_script_file((dir / "in.tvk").string(), stream);
    // A file already holding the first cut's dated name, with cut start 0 giving 000000; the
    // second cut starts at 3601 s = 01:00:01 and is renamed to 010001.
    std::ofstream(dir / "20140923_000000_x.tvk") << "keep";
    const auto r = run({"--date", "20140923", "--cut", "0,-1", "--cut", "3601,-1", "in.tvk", "x.tvk"});
    // The clash leaves x.tvk under its plain name, is reported on stderr, turns the status into
    // 255 and leaves the existing file untouched.
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "\"in.tvk\"\n-> \"x.tvk\"\n-> \"20140923_010001_x.tvk\"\n");
    EXPECT_EQ(r.err, "not renamed: \"x.tvk\" to \"20140923_000000_x.tvk\": file exists\n");
    EXPECT_EQ(file_text(dir / "20140923_000000_x.tvk"), "keep");
}

TEST_F(Program, Listing)
{
    struct listing_case {
        const char* what;
        std::string stream;
        bool verbose;
        std::string out;
    };
    // P pulses print with three decimals and Q pulses with six; in the verbose row the third
    // column is 3600500 for P3600.5, i.e. milliseconds, and 3600000000 for Q3600, i.e.
    // microseconds; past midnight Q0.5 and P1.5 continue at 86400.5 and 86401.5; a stream without
    // pulses prints nothing and still exits 0.
    const std::vector<listing_case> cases = {
        {"plain", "H S1 P3600 L1 P3600.5 Q3601.25 M Q3602", false, "3600.000\n3600.500\n3601.250000\n3602.000000\n"},
        {"verbose", "H P3600.5 Q3600", true, "3600.500000, 7, 3600500\n3600.000000, 7, 3600000000\n"},
        {"midnight", "H Q86399.5 Q0.5 P1.5", false, "86399.500000\n86400.500000\n86401.500\n"},
        {"no pulses", "H S1 M L1 L2", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_script_file((dir / "in.tvk").string(), c.stream);
        const auto r = c.verbose ? run({"-v", "in.tvk"}) : run({"in.tvk"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(Program, ListingTheHighResolutionFields)
{
    // A pps_sync_hr packet with first field 5 and second field 3,600,000,000.
    {
        // The stream is closed at the end of this scope, before the program reads the file.
        scanlib::tvk_ostream out((dir / "in.tvk").string(), true);
        cutter_test::write_script(out, "H");
        cutter_test::write_packet(out, cutter_test::id_of("pps_sync_hr"), {5u, 0u, 3600000000u, 0u});
    }
    const auto r = run({"--verbose", "in.tvk"});
    EXPECT_EQ(r.status, 0);
    // The seconds, 3600.000000, come from the second field, 3,600,000,000 µs, and the first field,
    // 5, is printed as given.
    EXPECT_EQ(r.out, "3600.000000, 5, 3600000000\n");
}

} // namespace
