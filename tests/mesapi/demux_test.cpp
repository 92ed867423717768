/*
 * Tests demultiplexer sinks, which write selected packets of a point stream to a text file while
 * the stream is read. The reference text comes from printed, which runs the packet printer over
 * every packet the decoder hands out. The helper only then filters that text by packet name, so
 * each sink file is compared line for line with the expected selection. The tests cover selection
 * by packet names and classes, sinks added after reading has begun, refused specifications, and a
 * packet the reader refuses.
 */
#include "fixture.hpp"

#include "scanlib/kqsframe.hpp"
#include "scanlib/pktprinter.hpp"

#include <set>
#include <sstream>

using namespace mesapitest;

namespace {

// Reads in blocks of 64 with no output arrays until a call gives no points and no frame end. It is
// capped at 100000 calls, and a failed read ends the helper through the assertion.
void read_to_end(point3dstream* p)
{
    int got = 0, eof = 0;
    for (int calls = 0; calls < 100000; ++calls) {
        ASSERT_EQ(mesapi_point3dstream_read(p, 64, nullptr, nullptr, nullptr, &got, &eof), 0) << last_error();
        // A call with zero points but eof set only marks a frame end, so reading goes on.
        if (got == 0 && eof == 0) return;
    }
}

// What the packet printer makes of every packet the decoder hands out.
std::string printed(const std::string& file)
{
    std::ostringstream os;
    // Sixteen significant digits for floating values; the "all" sink's file must equal this text
    // exactly.
    os.precision(16);
    scanlib::ostream_packets printer(&os);
    std::shared_ptr<scanlib::basic_rconnection> con(scanlib::basic_rconnection::create_impl(file, "", ""));
    con->open();
    scanlib::decoder_kqsframe dec(con, 0, {});
    scanlib::basic_buffer<unsigned int*> b;
    // Prints every packet up to finished, with nothing skipped.
    for (;;) {
        dec.get(b);
        if (dec.finished) break;
        const unsigned int* const begin = b.begin;
        const unsigned int* const end = b.end;
        printer.dispatch(begin, end);
    }
    return os.str();
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Text before the first space or comma; the whole line if it has neither.
std::string name_of(const std::string& line) { return line.substr(0, line.find_first_of(" ,")); }

// The lines of `all` whose packet name is one of `names`.
std::vector<std::string> only(const std::string& all, const std::set<std::string>& names)
{
    std::vector<std::string> out;
    for (const auto& l : lines_of(all))
        if (names.count(name_of(l))) out.push_back(l);
    return out;
}

} // namespace

TEST(MesapiDemux, SelectionByNames)
{
    scratch dir;
    const auto scan = dir.path("scan.tvk");
    write_scan(scan, framed_scan(4));
    const auto all = printed(scan);
    std::set<std::string> scan_class;
    for (const auto& l : lines_of(all)) {
        // at() throws on a printed name missing from the id table, which fails the test.
        const auto id = scanlib::package_id::id_from_name.at(name_of(l));
        // The scan class is taken here to be the packets select_scan admits, plus header.
        if (scanlib::select_scan.test(static_cast<scanlib::package_id::type>(id)) || name_of(l) == "header")
            scan_class.insert(name_of(l));
    }
    // Makes sure the class case below selects more than header and one other packet.
    ASSERT_GT(scan_class.size(), 2u);

    struct demux_case {
        const char* packets;
        const char* classes;
        std::set<std::string> names;
    };
    // The header line appears in every case, even when it is not named. Names split on spaces, so
    // the tab-joined pair matches nothing. Unknown packet or class names are accepted and select
    // nothing more, and spaces around a class name are ignored.
    const demux_case cases[] = {
        {"  line_stop   frame_stop ", nullptr, {"header", "line_stop", "frame_stop"}},
        {"header line_stop", "", {"header", "line_stop"}},
        {"line_stop\tframe_stop", nullptr, {"header"}},
        {"no_such_packet", "", {"header"}},
        {nullptr, "scan", scan_class},
        {"", "no_such_class", {"header"}},
        {"meas_start", " scan  ", [&] {
             auto s = scan_class;
             s.insert("meas_start");
             return s;
         }()},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(::testing::Message() << "case " << i);
        point3dstream* p = nullptr;
        // A fresh stream per case, so each sink sees the whole scan from its header on.
        ASSERT_EQ(mesapi_point3dstream_open(scan.c_str(), 0, &p), 0);
        // The same path serves every case; the comparison expects only this case's lines, so the
        // sink must start the file afresh.
        const auto out = dir.path("demux.txt");
        ASSERT_EQ(mesapi_point3dstream_add_demultiplexer(p, out.c_str(), c.packets, c.classes), 0) << last_error();
        read_to_end(p);
        mesapi_point3dstream_close(p);
        EXPECT_EQ(lines_of(file_text(out)), only(all, c.names));
    }
}

TEST(MesapiDemux, AllEqualsThePrinterAndLateSinksSeeLaterPackets)
{
    scratch dir;
    const auto scan = dir.path("scan.tvk");
    write_scan(scan, framed_scan(4));
    const auto all = printed(scan);
    point3dstream* p = nullptr;
    ASSERT_EQ(mesapi_point3dstream_open(scan.c_str(), 0, &p), 0);
    ASSERT_EQ(mesapi_point3dstream_add_demultiplexer(p, dir.path("all.txt").c_str(), nullptr, "all"), 0);
    // A header-only sink with an empty path is accepted.
    ASSERT_EQ(mesapi_point3dstream_add_demultiplexer(p, "", "header", nullptr), 0);
    int got = 0, eof = 0;
    // One point is read before the late sink is added.
    ASSERT_EQ(mesapi_point3dstream_read(p, 1, nullptr, nullptr, nullptr, &got, &eof), 0);
    ASSERT_EQ(mesapi_point3dstream_add_demultiplexer(p, dir.path("late.txt").c_str(), "", "all"), 0);
    read_to_end(p);
    mesapi_point3dstream_close(p);
    EXPECT_EQ(file_text(dir.path("all.txt")), all);
    // The late sink missed the header (and with it the stream's id list): it
    // has one line for each later packet, the last ones alike.
    const auto late = lines_of(file_text(dir.path("late.txt")));
    const auto every = lines_of(all);
    ASSERT_GT(late.size(), 0u);
    EXPECT_LT(late.size(), every.size());
    EXPECT_EQ(late.back(), every.back());
}

// A specification with neither packets nor classes, or with only blanks, is refused without
// creating the file. An unopenable path is refused with the path in the error text. The stream
// still reads to the end afterwards.
TEST(MesapiDemux, RefusedSinks)
{
    scratch dir;
    const auto scan = dir.path("scan.tvk");
    write_scan(scan, framed_scan(4));
    point3dstream* p = nullptr;
    ASSERT_EQ(mesapi_point3dstream_open(scan.c_str(), 0, &p), 0);
    EXPECT_EQ(mesapi_point3dstream_add_demultiplexer(p, dir.path("x.txt").c_str(), nullptr, nullptr), -1);
    EXPECT_EQ(last_error(), "invalid demux specification");
    EXPECT_EQ(mesapi_point3dstream_add_demultiplexer(p, dir.path("x.txt").c_str(), "  ", " "), -1);
    EXPECT_FALSE(std::filesystem::exists(dir.path("x.txt")));
    const auto bad = dir.path("missing/dir/x.txt");
    EXPECT_EQ(mesapi_point3dstream_add_demultiplexer(p, bad.c_str(), "header", nullptr), -1);
    EXPECT_NE(last_error().find(bad), std::string::npos) << last_error();
    read_to_end(p);
    mesapi_point3dstream_close(p);
}

// A packet the reader object refuses fails one read; the reads after it go
// on with the packets after it, and the sinks print it once.
TEST(MesapiDemux, OneLinePerPacketAfterFailedReads)
{
    scratch dir;
    testsupport::scan_builder s;
    // A default-constructed device_geometry_1 follows the first header, and framed_scan then
    // brings its own header.
    s.add(testsupport::header_packet("VX", "b", "S1"));
    s.add<scanlib::device_geometry_1>();
    s.append(framed_scan(2));
    write_scan(dir.path("bad.tvk"), s);
    point3dstream* p = nullptr;
    ASSERT_EQ(mesapi_point3dstream_open(dir.path("bad.tvk").c_str(), 0, &p), 0);
    ASSERT_EQ(mesapi_point3dstream_add_demultiplexer(p, dir.path("out.txt").c_str(), "device_geometry_1", ""), 0);
    int got = 0, eof = 0;
    // The first read fails at the geometry packet.
    EXPECT_EQ(mesapi_point3dstream_read(p, 10, nullptr, nullptr, nullptr, &got, &eof), -1);
    EXPECT_NE(last_error().find("device_geometry missing? at "), std::string::npos) << last_error();
    std::size_t points = 0;
    for (int calls = 0; calls < 100000; ++calls) {
        ASSERT_EQ(mesapi_point3dstream_read(p, 64, nullptr, nullptr, nullptr, &got, &eof), 0) << last_error();
        points += static_cast<std::size_t>(got);
        if (got == 0 && eof == 0) break;
    }
    // Points of the same scan without that packet: reading on after the failure must give exactly
    // this many.
    reference ref(false);
    testsupport::scan_builder().add(testsupport::header_packet("VX", "b", "S1")).append(framed_scan(2)).dispatch(ref);
    EXPECT_EQ(points, ref.items.size());
    mesapi_point3dstream_close(p);
    // The scan brings a header of its own.
    const auto lines = lines_of(file_text(dir.path("out.txt")));
    // The refused packet is printed once, between the two headers.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(name_of(lines[0]), "header");
    EXPECT_EQ(name_of(lines[1]), "device_geometry_1");
    EXPECT_EQ(name_of(lines[2]), "header");
}
