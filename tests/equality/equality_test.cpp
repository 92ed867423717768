// Everything the point readers deliver, pinned: for a set of recordings (the
// sample, a large scan with several echo kinds, scans with each echo filter
// on, a scan with waveforms, a compressed copy, a multi-job stream, and cuts
// of them) every output of
//   - the measurement-stream decoder (each packet's job and words, tellg,
//     job_ended and ended_by_input after each get, the end, error texts with
//     their positions),
//   - a point cloud and a waveform layer subclass read to the end of their
//     input with end_of_input (every hook call in order with the state it
//     sees: targets field by field, shot times, beams, waveforms, CRC
//     errors, the meta text and the counters),
//   - the C interface's point-stream and multi-job readers (every record,
//     every return code, got and end-of-frame value, error text, tellg)
// is folded into one 64-bit digest per case. The digests are compared with
// expected.txt, taken from the readers as they were before their fast paths
// were added; EQUALITY_REGENERATE=<path> writes the digests of the present
// code to <path> instead of comparing.
#include "mesapi.h"

#include "../support/byte_source.hpp"
#include "../support/kqs.hpp"
#include "../support/scan_builder.hpp"
#include "../wave/collector.hpp"

#include "scanlib/ctvkflow.hpp"
#include "scanlib/kqsframe.hpp"
#include "scanlib/tvkflow.hpp"
#include "scanlib/tvkframe.hpp"
#include "scanlib/wave.hpp"
#include "scanlib/xyzset.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

// ------------------------------------------------------------------ digest

// FNV-1a over typed items; floating-point values go in by their bits, so
// that a changed NaN payload or the sign of a zero shows.
class digest {
public:
    // Folds each byte in by XOR, then multiplies by the 64-bit FNV prime; the product wraps modulo
    // 2^64. Bytes go in as they lie in memory, so a multi-byte value is taken in host byte order.
    // raw does not count an item, so a block of samples or words adds to the hash but not to
    // items_.
    void raw(const void* p, std::size_t n)
    {
        const auto* b = static_cast<const unsigned char*>(p);
        for (std::size_t i = 0; i < n; ++i) {
            h_ ^= b[i];
            h_ *= 1099511628211ull;
        }
    }
    // Every typed item goes through here as eight bytes and counts as one item, so items() tells
    // how many typed values a trace produced. The reference return lets calls chain.
    digest& u(std::uint64_t v)
    {
        raw(&v, sizeof v);
        ++items_;
        return *this;
    }
    // The conversion keeps the two's-complement bits, so -1 goes in as 0xFFFFFFFFFFFFFFFF, the
    // same as u of that value.
    digest& i(std::int64_t v) { return u(static_cast<std::uint64_t>(v)); }
    // memcpy takes the bit pattern without breaking aliasing rules; 0.0 and -0.0, or two NaNs with
    // different payloads, give different items.
    digest& f(double v)
    {
        std::uint64_t b;
        std::memcpy(&b, &v, sizeof b);
        return u(b);
    }
    // The 32 bits are widened with zero upper bytes, so a float and the equal double give
    // different items.
    digest& f(float v)
    {
        std::uint32_t b;
        std::memcpy(&b, &v, sizeof b);
        return u(b);
    }
    // A text; the library's version and platform names that open its error
    // texts ("kelvox-<version> : <platform> : ") are left out, so that the
    // digests do not change with the build.
    digest& s(const std::string& text)
    {
        // The length goes in first, so "ab" followed by "c" does not hash like "a" followed by
        // "bc".
        const std::string t = without_build_names(text);
        u(t.size());
        raw(t.data(), t.size());
        return *this;
    }

    // Each "kelvox-" is removed together with the next two " : " separators, when the first space
    // after it opens the first separator and the first space after that opens the second. Worked
    // case: "kelvox-V : P : bad" gives first at 8 and second at 12, and erasing 15 bytes leaves
    // "bad".
    static std::string without_build_names(std::string t)
    {
        for (std::size_t at = t.find("kelvox-"); at != std::string::npos; at = t.find("kelvox-", at)) {
            const std::size_t first = t.find(" : ", at);
            // When there is no first separator, second is set to npos as well: npos + 3 would wrap
            // to 2 and start the search near the text's beginning.
            const std::size_t second = first == std::string::npos ? first : t.find(" : ", first + 3);
            // A version or platform word with a space in it fails these checks, and the text is
            // then left as it is.
            if (second == std::string::npos || t.find(' ', at) != first || t.find(' ', first + 3) != second) {
                // Stepping past the seven matched characters stops the loop from finding the same
                // occurrence forever.
                at += 7;
                continue;
            }
            // The next search starts again at the same position, so a second prefix right after
            // the first is also removed.
            t.erase(at, second + 3 - at);
        }
        return t;
    }
    // A marker byte counts as one item, so the same values under different markers hash
    // differently. The cast to unsigned char keeps chars above 127 from sign-extending.
    digest& tag(char c) { return u(static_cast<unsigned char>(c)); }

    // The hash alone; check() writes it together with the item count.
    std::uint64_t value() const { return h_; }
    std::uint64_t items() const { return items_; }

private:
    // The 64-bit FNV offset basis; the hash of no input at all.
    std::uint64_t h_ = 14695981039346656037ull;
    std::uint64_t items_ = 0;
};

// ------------------------------------------------------------ expectations

const char* regenerate_path() { return std::getenv("EQUALITY_REGENERATE"); }

// The expected digests: "name items hash" per line.
const std::map<std::string, std::string>& expected()
{
    // Read once, on first use, from the file named by EQUALITY_EXPECTED. Each line is parsed as a
    // name, then the rest of the line with its leading spaces cut, which is the "items hash" text.
    // If the file cannot be read, the table is empty and every case fails with "no expected
    // digest".
    static const std::map<std::string, std::string> table = [] {
        std::map<std::string, std::string> t;
        std::ifstream in(EQUALITY_EXPECTED);
        std::string name, rest;
        while (in >> name && std::getline(in, rest)) t[name] = rest.substr(rest.find_first_not_of(' '));
        return t;
    }();
    return table;
}

// Every digest of this run, by case name. A name checked twice keeps its last value.
std::map<std::string, std::string>& produced()
{
    static std::map<std::string, std::string> table;
    return table;
}

// The text is built in the same "items hash" decimal form as expected.txt, so the two compare as
// strings. It is recorded before the regenerate check, so regeneration also gets every case.
// ASSERT_NE only leaves this function, so a missing name does not stop the test that called it.
void check(const std::string& name, const digest& d)
{
    const std::string got = std::to_string(d.items()) + " " + std::to_string(d.value());
    produced()[name] = got;
    if (regenerate_path()) return;
    const auto it = expected().find(name);
    ASSERT_NE(it, expected().end()) << "no expected digest for " << name;
    EXPECT_EQ(it->second, got) << "case " << name;
}

// Declared here because the environment's TearDown below calls it before its definition.
std::filesystem::path scratch_dir();

// Removes the scratch files, and writes the digests when asked to.
class regenerate_writer : public ::testing::Environment {
public:
    // Runs once after all tests. The error_code overload keeps a failed removal from throwing at
    // exit.
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(scratch_dir(), ignored);
        const char* path = regenerate_path();
        if (!path) return;
        // Cases of earlier runs (other test filters) are kept.
        std::map<std::string, std::string> all;
        {
            // The file is read before it is truncated, so cases that this run did not produce keep
            // their old digests.
            std::ifstream in(path);
            std::string name, rest;
            while (in >> name && std::getline(in, rest)) all[name] = rest.substr(rest.find_first_not_of(' '));
        }
        // The present run's digests replace old ones under the same name.
        for (const auto& [k, v] : produced()) all[k] = v;
        // std::map iterates in name order, so the file is rewritten sorted and its order does not
        // depend on the order in which tests ran.
        std::ofstream out(path, std::ios::trunc);
        for (const auto& [k, v] : all) out << k << ' ' << v << '\n';
    }
};
// Registering at static-initialisation time puts the environment in place before RUN_ALL_TESTS.
// Google Test takes ownership of the object; the pointer is kept only so that the call can sit at
// namespace scope.
const auto* const writer = ::testing::AddGlobalTestEnvironment(new regenerate_writer);

// ---------------------------------------------------------------- inputs

std::filesystem::path scratch_dir()
{
    // A directory per process id, made on the first call, so that parallel runs of the test do not
    // overwrite each other's scratch files.
    static const std::filesystem::path dir = [] {
        const auto d = std::filesystem::temp_directory_path() / ("equality_" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir;
}

bytes file_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writing the same name again replaces the file. The cut and damage loops reuse one name, and each
// file is read before the next one is written.
std::string write_file(const std::string& name, const bytes& b)
{
    const std::string path = (scratch_dir() / name).string();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return path;
}

// The recording of a packet list as a tvk_ostream writes it (preamble first).
bytes recording(const testsupport::scan_builder& s)
{
    // The inner scope closes and destroys the stream before file_bytes reads the file, so all
    // written bytes are on disk.
    const std::string path = (scratch_dir() / "tmp_recording.tvk").string();
    {
        scanlib::tvk_ostream os(path, true);
        s.write(os);
        os.close();
    }
    return file_bytes(path);
}

// Every packet of the list, the header included, is handed to the compressing stream in order.
bytes compressed_recording(const testsupport::scan_builder& s)
{
    const std::string path = (scratch_dir() / "tmp_compressed.tvk").string();
    {
        scanlib::ctvk_ostream os(path);
        for (const auto& p : s.packets) os << p;
        os.close();
    }
    return file_bytes(path);
}

// Two or three echoes for some shots, one for others: single, first, interior
// and last echoes; PPS pulses, so that synchronised reading has points.
testsupport::scan_options large_options()
{
    // With these settings the simulated scan has 24 × 500 = 12000 shots.
    testsupport::scan_options o;
    o.lines = 24;
    o.shots_per_line = 500;
    o.shot_rate = 100e3;
    o.start_time = 0.99;
    o.pps_interval = 0.02;
    return o;
}

testsupport::scan_builder large_scan() { return testsupport::simulated_scan(large_options()); }

// The scan with every packet written with its id word (a header that lists
// no ids), some legacy echoes and shots of other kinds in between.
testsupport::scan_builder mixed_scan()
{
    // Every packet of the base scan except its first is copied, and the header built above
    // replaces that first one. A kind is inserted after the n-th echo by an else-if chain, so only
    // the first rule that matches applies. For n = 5: 5 % 97 == 5 gives a laser_echo with f1
    // 20005. For n = 7: a quality packet and a laser_echo_sw. For n = 3: an echo_1. For n = 11: no
    // earlier rule matches, so a shot packet and an echo follow.
    auto o = large_options();
    o.lines = 6;
    o.multiple_echoes = true;
    const auto base = testsupport::simulated_scan(o);
    testsupport::scan_builder s;
    s.add(testsupport::header_packet("VX-4F", "sim-1", "S0001"));
    std::size_t n = 0;
    for (std::size_t k = 1; k < base.packets.size(); ++k) {
        const auto& p = base.packets[k];
        s.packets.push_back(p);
        if (p.id != testsupport::id_of<scanlib::echo>()) continue;
        ++n;
        if (n % 97 == 5) {
            scanlib::laser_echo<void> e;
            e.f1 = 20000 + static_cast<std::int32_t>(n);
            e.f2 = static_cast<std::uint16_t>(n);
            s.add(e);
        } else if (n % 89 == 7) {
            scanlib::laser_echo_qual<void> q;
            q.f1 = 1000;
            q.f2 = 50;
            q.f3 = 5;
            q.f4 = 2;
            s.add(q);
            scanlib::laser_echo_sw<void> e;
            e.f1 = 30000;
            e.f2 = 77;
            s.add(e);
        } else if (n % 83 == 3) {
            scanlib::echo_1<void> e;
            e.f1 = 40000;
            e.f2 = 300;
            e.f3 = 12;
            e.f4 = 4;
            e.f5 = -7;
            s.add(e);
        } else if (n % 211 == 11) {
            scanlib::laser_shot_2angles_rad<void> r;
            r.f1 = static_cast<std::uint32_t>(n * 1000);
            r.f2 = 5000;
            r.f3 = 123456;
            r.f4 = 0;
            s.add(r);
            s.add(testsupport::echo_packet(12345));
        }
    }
    return s;
}

// The large scan with in-stream filters placed after the measurement start.
enum class in_stream { notch, mta_fixed, mta_search, crc, trigger };

// The filter packets are built once in extra and copied in after every meas_start packet of the
// base scan.
testsupport::scan_builder filtered_scan(in_stream f)
{
    auto o = large_options();
    o.lines = 8;
    o.shot_rate = 500e3;
    o.start_time = 0.9995;
    o.pps_interval = 0.001;
    o.multiple_echoes = true;
    const auto base = testsupport::simulated_scan(o);
    testsupport::scan_builder extra;
    switch (f) {
    case in_stream::notch: {
        scanlib::notch_filter<void> n;
        n.f1 = 1.0f;
        n.f2 = 3.0f;
        n.f3 = 10.0f;
        extra.add(n);
        break;
    }
    case in_stream::mta_fixed:
        extra.add(testsupport::mta_packet(1, 0.0f, 0.0f));
        break;
    case in_stream::mta_search:
        extra.add(testsupport::mta_packet(0, 310.0f, 900.0f));
        break;
    case in_stream::crc:
        extra.add(testsupport::crc_channel_packet());
        break;
    case in_stream::trigger:
        extra.add(testsupport::dyntrig_packet());
        break;
    }
    testsupport::scan_builder s;
    std::uint32_t checks = 0;
    for (std::size_t k = 0; k < base.packets.size(); ++k) {
        s.packets.push_back(base.packets[k]);
        // The filter is appended after the start packet has been pushed, so it always follows that
        // packet.
        if (base.packets[k].id == testsupport::id_of<scanlib::meas_start>()) s.append(extra);
        // With the CRC filter, a crc32_check follows the packets at k = 399, 799 and so on. Its
        // running count goes in f2. f3 is 0 on every third check; otherwise it is 0x12345678 times
        // the count, wrapped to 32 bits (count 1 gives 0x12345678, count 3 gives 0).
        if (f == in_stream::crc && k % 400 == 399) {
            scanlib::crc32_check<void> c;
            c.f1 = 0;
            c.f2 = ++checks;
            c.f3 = checks % 3 == 0 ? 0u : 0x12345678u * checks;
            s.add(c);
        }
    }
    return s;
}

// Shots with channel headers and waveform data packets between their echoes.
testsupport::scan_builder waveform_scan()
{
    // 600 shots in six lines: a line starts at k = 0, 100, ... and stops at k = 99, 199, ..., and
    // the shot counter c steps by 10000 from 1000000. Two of every three shots (k % 3 != 2) get a
    // waveform header and a data packet, and odd k a second data packet. Shot k carries k % 3 + 1
    // echoes.
    testsupport::scan_builder b;
    b.add(testsupport::header_packet("VX-4F", "sim-1", "S0001"));
    b.append(wave_test::channel_setup());
    b.add<scanlib::meas_start>();
    std::vector<std::uint32_t> words(24);
    // Each word is (k + 1) times a fixed constant, wrapping modulo 2^32, which gives a fixed,
    // varied payload.
    for (std::size_t k = 0; k < words.size(); ++k) words[k] = static_cast<std::uint32_t>(0x9E3779B9u * (k + 1));
    for (int k = 0; k < 600; ++k) {
        if (k % 100 == 0) b.add<scanlib::line_start_segment_1>();
        const std::uint64_t c = 1000000 + 10000 * static_cast<std::uint64_t>(k);
        b.add(testsupport::shot_hr_packet(c, static_cast<std::uint32_t>(600 + 7 * k), static_cast<std::uint32_t>(k * 13)));
        if (k % 3 != 2) {
            b.add(wave_test::header_1(c, {{0, static_cast<unsigned>(100 + k), 10}, {1, 200, 20}}));
            b.add(wave_test::data_packet<scanlib::sbl_dg_channel_data>(k % 5, 0, 0, 12, words));
            if (k % 2) b.add(wave_test::data_packet<scanlib::sbl_dg_channel_data>(3, 1, 0, 10, words));
        }
        for (int e = 0; e <= k % 3; ++e) b.add(testsupport::echo_packet(20000 + 1000 * e + k, static_cast<std::uint16_t>(100 + k)));
        if (k % 100 == 99) b.add<scanlib::line_stop>();
    }
    b.add<scanlib::frame_stop>();
    b.add<scanlib::meas_stop>();
    return b;
}

// Echoes whose range and amplitude words are escaped in the stream (from
// 0xFFFFFF00 up), and words before the first start word.
bytes escaped_recording()
{
    // Every third echo (n = 3, 6, ...) is replaced by one built from negative and all-ones values.
    // For n = 3 the range argument is -3 and the third argument is -3.
    auto o = large_options();
    o.lines = 4;
    auto s = testsupport::simulated_scan(o);
    std::int32_t n = 0;
    for (auto& p : s.packets) {
        if (p.id != testsupport::id_of<scanlib::echo>()) continue;
        if (++n % 3 == 0) {
            auto e = testsupport::echo_packet(-(n % 300), 100, static_cast<std::int16_t>(-(n % 7)), 0xFFFF, -1);
            p = scanlib::tvk_packet(e);
        }
    }
    bytes b = recording(s);
    const bytes junk = {1, 0, 0, 0, 0x00, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0x7F, 9, 9, 9, 9};
    // Sixteen bytes, four 32-bit words, are inserted at byte offset 16. Later offsets therefore
    // stay on the 4-byte grid.
    b.insert(b.begin() + 16, junk.begin(), junk.end());
    return b;
}

// A packet longer than the decoders take, between two short ones.
bytes oversized_recording()
{
    // After the preamble words comes a three-word packet, then a start word followed by
    // basic_tvkframe::max_words + 3 counting words, then two more short packets.
    std::vector<std::uint32_t> w(scanlib::basic_tvkframe::preamble_words.begin(),
                                 scanlib::basic_tvkframe::preamble_words.end());
    w.insert(w.end(), {0xFFFFFFFFu, (65535u << 16) | 7u, 5u});
    w.push_back(0xFFFFFF01u);
    for (std::uint32_t k = 0; k < scanlib::basic_tvkframe::max_words + 3; ++k) w.push_back(k);
    w.insert(w.end(), {0xFFFFFF02u, 1u, 2u, 0xFFFFFF00u, 0u});
    return testsupport::bytes_of(w);
}

// The recordings, built once and shared by every test.
struct inputs {
    bytes sample, large, mixed, compressed, waveforms, multi, escaped, oversized;
    std::map<std::string, bytes> filtered;
};

// Two jobs in blocks of unequal sizes: the sample as "A" (stream job 7) and
// the large scan's first part as "B" (stream job 3); empty blocks between.
bytes multi_job(const bytes& a, const bytes& b)
{
    // Both inputs are dealt out in turns. Job 7's blocks grow with the round, 1000 + (k·37) % 700
    // bytes: 1000, 1037, 1074, and so on. Job 3's blocks are always 1537 bytes. An empty block for
    // job 9, which is never declared, goes in on rounds 0, 5, 10 and so on. Once one input is used
    // up, its size comes out 0 and no block is written for it.
    testsupport::kqs m;
    m.declare(7, "A,first job");
    m.declare(3, "B");
    std::size_t ia = 0, ib = 0, k = 0;
    while (ia < a.size() || ib < b.size()) {
        const std::size_t na = std::min<std::size_t>(a.size() - ia, 1000 + (k * 37) % 700);
        if (na) m.block(7, bytes(a.begin() + static_cast<std::ptrdiff_t>(ia), a.begin() + static_cast<std::ptrdiff_t>(ia + na)));
        ia += na;
        if (k % 5 == 0) m.block(9, {});
        const std::size_t nb = std::min<std::size_t>(b.size() - ib, 1537);
        if (nb) m.block(3, bytes(b.begin() + static_cast<std::ptrdiff_t>(ib), b.begin() + static_cast<std::ptrdiff_t>(ib + nb)));
        ib += nb;
        ++k;
    }
    return m.b;
}

const inputs& data()
{
    // Built on the first call to data(). The large scan is simulated once and serves both its
    // plain and its compressed recording.
    static const inputs in = [] {
        inputs r;
        r.sample = file_bytes(EQUALITY_SAMPLE);
        const auto large = large_scan();
        r.large = recording(large);
        r.mixed = recording(mixed_scan());
        r.compressed = compressed_recording(large);
        r.waveforms = recording(waveform_scan());
        r.escaped = escaped_recording();
        r.oversized = oversized_recording();
        r.filtered["notch"] = recording(filtered_scan(in_stream::notch));
        r.filtered["mta_fixed"] = recording(filtered_scan(in_stream::mta_fixed));
        r.filtered["mta_search"] = recording(filtered_scan(in_stream::mta_search));
        r.filtered["crc"] = recording(filtered_scan(in_stream::crc));
        r.filtered["trigger"] = recording(filtered_scan(in_stream::trigger));
        // Only the first third of the large recording's bytes goes into job B, so that job may end
        // in the middle of a packet.
        r.multi = multi_job(r.sample, bytes(r.large.begin(), r.large.begin() + static_cast<std::ptrdiff_t>(r.large.size() / 3)));
        return r;
    }();
    return in;
}

// A cut past the end yields the whole recording.
bytes cut(const bytes& b, std::size_t n) { return bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(n, b.size()))); }

// Cut positions: the first bytes one by one, then a spread over the whole
// recording with each word offset, and the last bytes.
std::vector<std::size_t> cut_positions(std::size_t size, std::size_t spread)
{
    // For size 1000 and spread 12: positions 0 to 47, then step = 1000 / 12 + 1 = 84 and cuts at
    // 48, 133, 218, 303, 384, and so on. The offset (n / step) % 4 cycles 0 to 3, so cuts fall at
    // every byte within a word. Last come 991 to 999. A position repeated by the last loop checks
    // the same case name twice with the same result. Below 48 bytes the spread loop adds nothing.
    std::vector<std::size_t> out;
    for (std::size_t n = 0; n < 48 && n < size; ++n) out.push_back(n);
    const std::size_t step = size / spread + 1;
    for (std::size_t n = 48; n < size; n += step) out.push_back(n + (n / step) % 4);
    for (std::size_t n = size > 9 ? size - 9 : 0; n < size; ++n) out.push_back(n);
    return out;
}

// --------------------------------------------------------------- readers

// The measurement-stream decoder alone.
digest decoder_trace(const bytes& b, std::uint32_t wanted, const std::vector<std::string>& names,
                     std::vector<std::size_t> pattern = {})
{
    // The pattern is handed to the byte source as it is; an empty pattern is the default.
    digest d;
    auto con = std::make_shared<testsupport::byte_source>(b, std::move(pattern));
    scanlib::decoder_kqsframe dec(con, wanted, names);
    d.tag('t').u(dec.tellg());
    scanlib::basic_buffer<unsigned int*> buf;
    try {
        // The packet bound ends the loop even if the decoder never sets finished; the digest then
        // stops there.
        for (std::size_t n = 0; n < 10000000; ++n) {
            const std::uint16_t job = dec.get(buf);
            d.tag('p').u(job).u(buf.size()).u(dec.finished).u(dec.tellg());
            d.u(dec.job_ended()).u(dec.ended_by_input());
            // An empty buffer may have no begin pointer; the words go in as raw host-order bytes.
            if (buf.begin) d.raw(buf.begin, buf.size() * sizeof(unsigned int));
            if (dec.finished) {
                // Stays at its end.
                dec.get(buf);
                d.tag('f').u(buf.size()).u(dec.finished);
                break;
            }
        }
    } catch (const std::exception& e) {
        // EQUALITY_SHOW only prints; it does not change the digest.
        if (std::getenv("EQUALITY_SHOW")) std::printf("decoder error: %s at %llu\n", e.what(), static_cast<unsigned long long>(dec.tellg()));
        d.tag('e').s(e.what()).u(dec.tellg());
    }
    // Job names and details go in even after an error, so what the decoder learnt before failing
    // is pinned too.
    for (const auto& [job, name] : dec.job_names) d.tag('n').u(job).s(name);
    for (const auto& [job, detail] : dec.job_details()) d.tag('d').u(job).s(detail);
    return d;
}

// The digest takes every field in this order; adding, dropping or reordering an item changes every
// expected digest that holds targets.
template <class Target>
void put_target(digest& d, const Target& t)
{
    for (const float v : t.vertex) d.f(v);
    d.f(t.echo_range).u(t.mta_zone).f(t.time).f(t.time_internal).f(t.amplitude).f(t.reflectance).f(t.deviation);
    d.f(t.shot_value).u(t.sw_echo).u(t.qual_flag0).u(t.qual_flag2).u(t.pps_locked).u(t.facet).u(t.segment);
}

// Every hook of the point cloud with the state it sees; Base is xyzset or a
// waveform layer.
template <class Base>
class recorder : public Base {
public:
    // Arguments after the digest are passed to Base's constructor by value.
    template <class... A>
    explicit recorder(digest& d, A... a) : Base(a...), d_(d)
    {
    }

    using echo_type = scanlib::xyzset::echo_type;

    // Each hook puts in its marker and then calls the base hook, so the reader behaves as it would
    // without the recorder.
    void on_check_parameters_before_measurement_starting() override
    {
        d_.tag('C');
        Base::on_check_parameters_before_measurement_starting();
    }
    void on_measurement_starting() override
    {
        d_.tag('M');
        Base::on_measurement_starting();
    }
    // The shot state at the moment of the hook; on_shot and on_gap both record it.
    void shot_state()
    {
        d_.f(this->shot_time).f(this->shot_time_internal).u(this->facet).f(this->line_angle).f(this->frame_angle);
        for (int k = 0; k < 3; ++k) d_.f(this->beam_origin[k]).f(this->beam_direction[k]);
        d_.u(this->shot_segment).u(this->line_count).u(this->frame_count).u(this->target_count);
    }
    void on_shot() override
    {
        d_.tag('S');
        shot_state();
        Base::on_shot();
    }
    void on_shot_end() override
    {
        d_.tag('E').u(this->target_count);
        Base::on_shot_end();
    }
    void on_gap() override
    {
        d_.tag('G');
        shot_state();
        Base::on_gap();
    }
    void on_pps_synchronized() override
    {
        d_.tag('P');
        Base::on_pps_synchronized();
    }
    void on_pps_sync_lost() override
    {
        d_.tag('L');
        Base::on_pps_sync_lost();
    }
    void on_crc32_error(std::uint16_t channel, std::uint32_t last, std::uint32_t failed) override
    {
        d_.tag('X').u(channel).u(last).u(failed);
        Base::on_crc32_error(channel, last, failed);
    }
    void on_echo_transformed(echo_type type) override
    {
        // target_count is 1-based here, so the latest target is targets[n - 1]. The bounds test
        // adds nothing when the count is 0 or beyond the list. Each extra MTA zone list is read at
        // the same index.
        d_.tag('T').u(type).u(this->target_count).u(this->targets.size());
        const std::uint64_t n = this->target_count;
        if (n >= 1 && n <= this->targets.size()) put_target(d_, this->targets[n - 1]);
        for (const auto& z : this->zone_targets)
            if (n >= 1 && n <= z.size()) put_target(d_, z[n - 1]);
        Base::on_echo_transformed(type);
    }

    // The state left at the end.
    void finish()
    {
        // The counters and start flag after end_of_input. A failing write_meta puts its error text
        // under 'm' in place of the meta text.
        d_.tag('Z').u(this->dispatch_count).u(this->packet_count()).u(this->target_count).u(this->measurement_started);
        std::ostringstream meta;
        try {
            this->write_meta(meta, false);
            d_.s(meta.str());
        } catch (const std::exception& e) {
            d_.tag('m').s(e.what());
        }
    }

protected:
    digest& d_;
};

class wave_recorder : public recorder<scanlib::wave> {
public:
    // The sync flag and false are passed to scanlib::wave's constructor as they stand.
    wave_recorder(digest& d, bool sync) : recorder<scanlib::wave>(d, sync, false) {}
    void on_wave(waveform& w) override
    {
        d_.tag('W').f(w.time_stamp).f(w.time);
        for (int k = 0; k < 3; ++k) d_.f(w.origin[k]).f(w.direction[k]);
        // The wavelet count goes in before the wavelets, so a wavelet moving to the next waveform
        // changes the digest.
        d_.u(w.facet).f(w.line_angle).f(w.frame_angle).u(w.pps_locked).u(w.wavelets.size());
        for (const auto& l : w.wavelets) {
            d_.f(l.time_offset).u(l.channel).u(l.compressed).u(l.samples.size());
            // Samples go in as raw 16-bit words in host byte order.
            d_.raw(l.samples.data(), l.samples.size() * sizeof(std::uint16_t));
        }
        for (const auto& s : w.statistics) d_.f(s.first).f(s.second);
    }
};

struct cloud_options {
    bool sync = false;
    bool wave = false;
    bool tvkframe = false;          // the frame decoder in place of the measurement-stream decoder
    bool notch = false;             // the caller's notch window
    bool zones = false;             // range gate and extra MTA zones
};

// The notch window, range gate and zones are set before any packet is dispatched.
template <class R>
void drive(R& r, digest& d, const bytes& b, const cloud_options& o)
{
    if (o.notch) r.set_notch_filter(1.0f, 4.0f, 12.0f);
    if (o.zones) {
        r.set_rangegate(1, 0.0, 300.0);
        r.set_multi_mta_zones({2, 3}, 1, 0.0, 300.0);
    }
    auto con = std::make_shared<testsupport::byte_source>(b);
    scanlib::basic_buffer<unsigned int*> buf;
    try {
        if (o.tvkframe) {
            // The frame decoder's loop ends at the first empty buffer, not on a finished flag.
            scanlib::decoder_tvkframe dec(con, 0x400, 0x154, true);
            for (;;) {
                dec.get(buf);
                if (buf.empty()) break;
                const unsigned int* const begin = buf.begin;
                const unsigned int* const end = buf.end;
                r.dispatch(begin, end);
            }
        } else {
            scanlib::decoder_kqsframe dec(con, 0, {});
            // The inner catch also records the decoder's position at the failure. The outer catch
            // takes failures from the frame decoder or from building either decoder.
            try {
                for (;;) {
                    dec.get(buf);
                    if (dec.finished) break;
                    const unsigned int* const begin = buf.begin;
                    const unsigned int* const end = buf.end;
                    r.dispatch(begin, end);
                }
            } catch (const std::exception& e) {
                d.tag('e').s(e.what()).u(dec.tellg());
            }
        }
    } catch (const std::exception& e) {
        d.tag('e').s(e.what());
    }
    // The end of the input closes the shot in progress, as callers do.
    d.tag('I');
    // Reached after a clean end and after an error alike, so the digest always holds the closing
    // hooks and the final state.
    r.end_of_input();
    r.finish();
}

digest cloud_trace(const bytes& b, const cloud_options& o)
{
    digest d;
    if (o.wave) {
        // Both branches run the same drive; only the recorder type differs.
        wave_recorder r(d, o.sync);
        drive(r, d, b, o);
    } else {
        recorder<scanlib::xyzset> r(d, o.sync);
        drive(r, d, b, o);
    }
    return d;
}

std::string last_error()
{
    char text[2048];
    std::uint32_t length = 0;
    // The length output is not used; the returned string ends at the first NUL in text.
    mesapi_get_last_error(text, sizeof text, &length);
    return text;
}

// With reads_after_error at 2, the third failed read ends the loop.
struct c_options {
    bool sync = false;
    std::uint32_t block = 4096;
    const char* job = nullptr;      // the point stream of one job
    bool meta = false;              // asks for the meta text first
    bool notch = false;
    bool gate = false;
    int reads_after_error = 2;      // reads tried after a failed one
};

// got records are taken from each array; a negative got adds none.
void put_records(digest& d, int got, const mesapi_xyz32_t* xyz, const mesapi_attributes_t* a, const std::uint64_t* t)
{
    for (int k = 0; k < got; ++k) {
        d.f(xyz[k].x).f(xyz[k].y).f(xyz[k].z);
        d.f(a[k].amplitude).f(a[k].reflectance).u(a[k].deviation).u(a[k].flags).f(a[k].rad).u(t[k]);
    }
}

digest c_point_trace(const std::string& path, const c_options& o)
{
    digest d;
    point3dstream* h = nullptr;
    // With a job name, the multi-job open is used for that one job; otherwise the plain
    // point-stream open.
    const int rc = o.job ? mesapi_point3dstream_open_kqs(path.c_str(), o.sync, nullptr, o.job, &h)
                         : mesapi_point3dstream_open(path.c_str(), o.sync, &h);
    d.tag('o').i(rc);
    // When opening fails, the digest holds the return code and error text only.
    if (rc != 0) {
        d.s(last_error());
        return d;
    }
    if (o.notch) d.tag('n').i(mesapi_point3dstream_set_notch_filter(h, 1.0f, 4.0f, 12.0f));
    if (o.gate) d.tag('g').i(mesapi_point3dstream_set_rangegate(h, 1, 0.0f, 300.0f));
    if (o.meta) {
        const char* meta = nullptr;
        const int m = mesapi_point3dstream_get_meta(h, &meta);
        d.tag('m').i(m).s(m == 0 && meta ? meta : last_error());
    }
    std::vector<mesapi_xyz32_t> xyz(o.block);
    std::vector<mesapi_attributes_t> attr(o.block);
    std::vector<std::uint64_t> time(o.block);
    int errors = 0;
    for (std::size_t reads = 0; reads < 10000000; ++reads) {
        // Both outputs start at -1, so a read that does not set them shows in the digest.
        int got = -1, eof = -1;
        const int r = mesapi_point3dstream_read(h, o.block, xyz.data(), attr.data(), time.data(), &got, &eof);
        d.tag('r').i(r).i(got).i(eof);
        if (std::getenv("EQUALITY_SHOW")) std::printf("read %d got %d eof %d %s\n", r, got, eof, r ? last_error().c_str() : "");
        if (r != 0) {
            d.s(last_error());
            // Pre-increment: with reads_after_error 0 the first failure ends the loop; with 2 the
            // reads go on after failures one and two.
            if (++errors > o.reads_after_error) break;
            continue;
        }
        put_records(d, got, xyz.data(), attr.data(), time.data());
        // A successful read that yields no records with eof 0 ends the stream.
        if (got == 0 && eof == 0) break;
    }
    std::uint64_t pos = 0;
    // Position and close codes are recorded after failures as well.
    d.tag('t').i(mesapi_point3dstream_tellg(h, &pos)).u(pos);
    d.tag('c').i(mesapi_point3dstream_close(h));
    return d;
}

digest c_kqs_trace(const std::string& path, const std::vector<const char*>& names, std::uint32_t block)
{
    digest d;
    kqsstream* h = nullptr;
    // The names array is passed as null when empty; its count is narrowed to 16 bits.
    const int rc = mesapi_kqsstream_open(path.c_str(), 0, static_cast<std::uint16_t>(names.size()),
                                         names.empty() ? nullptr : const_cast<const char**>(names.data()), &h);
    d.tag('o').i(rc);
    if (rc != 0) {
        d.s(last_error());
        return d;
    }
    std::vector<mesapi_xyz32_t> xyz(block);
    std::vector<mesapi_attributes_t> attr(block);
    std::vector<std::uint64_t> time(block);
    int errors = 0;
    for (std::size_t reads = 0; reads < 10000000; ++reads) {
        int got = -1, eof = -1;
        // 0xFFFF is put first, so a read that leaves job unset shows.
        std::uint16_t job = 0xFFFF;
        const int r = mesapi_kqsstream_read(h, block, xyz.data(), attr.data(), time.data(), &got, &eof, &job);
        d.tag('r').i(r).i(got).i(eof).u(job);
        if (r != 0) {
            d.s(last_error());
            // Unlike the point trace, the third failure always ends the loop.
            if (++errors == 3) break;
            continue;
        }
        put_records(d, got, xyz.data(), attr.data(), time.data());
        if (got == 0 && eof == 0) break;
    }
    // Indices 0 to 2 are asked for whatever the stream declared; a failing call adds its code and
    // an empty text.
    for (std::uint16_t j = 0; j < 3; ++j) {
        const char* name = nullptr;
        const int r = mesapi_kqsstream_get_jobname(h, j, &name);
        d.tag('j').i(r).s(r == 0 && name ? name : "");
    }
    std::uint64_t pos = 0;
    d.tag('t').i(mesapi_kqsstream_tellg(h, &pos)).u(pos);
    d.tag('c').i(mesapi_kqsstream_close(h));
    return d;
}

// Every reader over one whole recording.
void check_all(const std::string& name, const bytes& b, bool with_zones = false)
{
    // The file is named after the recording, so whole-recording files do not clash.
    const std::string path = write_file(name + ".tvk", b);
    check(name + ".decoder", decoder_trace(b, 0, {}));
    check(name + ".decoder_pieces", decoder_trace(b, 0, {}, {1, 7, 4096, 3, 64}));
    check(name + ".cloud", cloud_trace(b, {}));
    check(name + ".cloud_sync", cloud_trace(b, {.sync = true}));
    check(name + ".cloud_tvkframe", cloud_trace(b, {.tvkframe = true}));
    check(name + ".wave", cloud_trace(b, {.wave = true}));
    check(name + ".wave_sync_notch", cloud_trace(b, {.sync = true, .wave = true, .notch = true}));
    if (with_zones) check(name + ".cloud_zones", cloud_trace(b, {.zones = true}));
    check(name + ".c", c_point_trace(path, {}));
    check(name + ".c_sync_odd_blocks", c_point_trace(path, {.sync = true, .block = 777}));
    check(name + ".c_meta_notch_gate", c_point_trace(path, {.block = 1000, .meta = true, .notch = true, .gate = true}));
    check(name + ".c_kqs", c_kqs_trace(path, {}, 1000));
}

// The readers over cuts of a recording.
void check_cuts(const std::string& name, const bytes& b, std::size_t spread)
{
    // Every cut is written to the same scratch file and read before the next one replaces it.
    for (const std::size_t n : cut_positions(b.size(), spread)) {
        const bytes c = cut(b, n);
        const std::string at = name + ".cut" + std::to_string(n);
        check(at + ".decoder", decoder_trace(c, 0, {}));
        check(at + ".cloud", cloud_trace(c, {}));
        check(at + ".wave", cloud_trace(c, {.wave = true}));
        const std::string path = write_file("cut.tvk", c);
        check(at + ".c", c_point_trace(path, {.block = 1000}));
    }
}

// ---------------------------------------------------------------- tests

TEST(Equality, Sample) { check_all("sample", data().sample, true); }

TEST(Equality, LargeScan) { check_all("large", data().large, true); }

// The zone case is left out here; with_zones is false.
TEST(Equality, MixedPacketKinds) { check_all("mixed", data().mixed); }

TEST(Equality, Compressed) { check_all("compressed", data().compressed); }

TEST(Equality, Waveforms) { check_all("waveforms", data().waveforms); }

TEST(Equality, Filters)
{
    // The map gives names in alphabetical order: crc, mta_fixed, mta_search, notch, trigger.
    for (const auto& [name, b] : data().filtered) check_all("filtered_" + name, b, true);
}

TEST(Equality, MultiJob)
{
    const bytes& b = data().multi;
    const std::string path = write_file("multi.kqs", b);
    check("multi.decoder", decoder_trace(b, 0, {}));
    check("multi.decoder_pieces", decoder_trace(b, 0, {}, {5, 4096, 1, 333}));
    // wanted 1 with only "B", against 0 with no names in the first case.
    check("multi.decoder_B_only", decoder_trace(b, 1, {"B"}));
    check("multi.decoder_names", decoder_trace(b, 0, {"B", "A"}));
    check("multi.c_kqs", c_kqs_trace(path, {}, 1000));
    check("multi.c_kqs_B", c_kqs_trace(path, {"B"}, 777));
    check("multi.c_job_A", c_point_trace(path, {.job = "A"}));
    check("multi.c_job_B", c_point_trace(path, {.sync = true, .block = 999, .job = "B"}));
    // "C" is not declared, so this pins the open result and its error text.
    check("multi.c_job_none", c_point_trace(path, {.job = "C"}));
    // Cuts of the job stream, spread over forty steps.
    for (const std::size_t n : cut_positions(b.size(), 40)) {
        const bytes c = cut(b, n);
        const std::string at = "multi.cut" + std::to_string(n);
        check(at + ".decoder", decoder_trace(c, 0, {}));
        const std::string cpath = write_file("multi_cut.kqs", c);
        check(at + ".c_kqs", c_kqs_trace(cpath, {}, 1000));
        check(at + ".c_job_A", c_point_trace(cpath, {.block = 1000, .job = "A"}));
    }
}

TEST(Equality, EscapedWords)
{
    check_all("escaped", data().escaped);
    check_cuts("escaped", data().escaped, 30);
    // The pattern {1} hands the decoder one byte at a time.
    check("escaped.decoder_bytes", decoder_trace(data().escaped, 0, {}, {1}));
    check("escaped.decoder_3", decoder_trace(data().escaped, 0, {}, {3, 5, 2}));
}

TEST(Equality, OversizedPacket)
{
    // No wave or multi-job cases run on this input.
    const bytes& b = data().oversized;
    check("oversized.decoder", decoder_trace(b, 0, {}));
    check("oversized.decoder_pieces", decoder_trace(b, 0, {}, {4093, 4096, 7}));
    check("oversized.cloud", cloud_trace(b, {}));
    // A read after this failure would hand on the packet before it again, whose
    // words the failed read has freed.
    check("oversized.c", c_point_trace(write_file("oversized.tvk", b), {.reads_after_error = 0}));
}

// Packet boundaries of a recording (the offsets of start words), every
// `every`-th one.
std::vector<std::size_t> boundaries(const bytes& b, std::size_t every)
{
    // Offsets start at 16 and step by four; each word is read with memcpy in host byte order. n
    // counts only words above 0xFFFFFF00, because the && stops before n++ otherwise. With every =
    // 160 the 1st, 161st, 321st and so on of those words are taken.
    std::vector<std::size_t> out;
    std::size_t n = 0;
    for (std::size_t at = 16; at + 4 <= b.size(); at += 4) {
        std::uint32_t w;
        std::memcpy(&w, b.data() + at, 4);
        if (w > 0xFFFFFF00u && n++ % every == 0) out.push_back(at);
    }
    return out;
}

TEST(Equality, SampleCuts)
{
    check_cuts("sample", data().sample, 120);
    // Cuts at packet boundaries and one word into a packet, read to the end.
    for (const std::size_t at : boundaries(data().sample, 160)) {
        // at + 4 puts the cut one word inside the packet that starts at `at`.
        for (const std::size_t n : {at, at + 4}) {
            const bytes c = cut(data().sample, n);
            const std::string name = "sample.boundary" + std::to_string(n);
            check(name + ".cloud", cloud_trace(c, {}));
            check(name + ".wave_sync", cloud_trace(c, {.sync = true, .wave = true}));
            check(name + ".c", c_point_trace(write_file("boundary.tvk", c), {.block = 1000}));
        }
    }
}

TEST(Equality, OtherCuts)
{
    check_cuts("large", data().large, 12);
    check_cuts("mixed", data().mixed, 12);
    check_cuts("compressed", data().compressed, 12);
    check_cuts("waveforms", data().waveforms, 12);
}

// Damage in the middle: flipped bits and a start word in a payload.
TEST(Equality, Damaged)
{
    const bytes& s = data().sample;
    // Offsets past the end of the sample are skipped for every mask.
    for (const std::size_t at : {20u, 1000u, 5001u, 77777u, 150182u, 250003u}) {
        // 0x01 flips the lowest bit, 0x80 the highest, and 0xFF all eight.
        for (const int mask : {0x01, 0x80, 0xFF}) {
            bytes b = s;
            if (at >= b.size()) continue;
            b[at] ^= static_cast<std::uint8_t>(mask);
            const std::string name = "damaged" + std::to_string(at) + "_" + std::to_string(mask);
            check(name + ".decoder", decoder_trace(b, 0, {}));
            check(name + ".cloud", cloud_trace(b, {}));
            const std::string path = write_file("damaged.tvk", b);
            check(name + ".c", c_point_trace(path, {.block = 1000}));
        }
    }
    const bytes& c = data().compressed;
    // The compressed copy is damaged at three places: 3000, its middle and 100 bytes before its
    // end. Only the point cloud and C reader run on it.
    for (const std::size_t at : {std::size_t{3000}, c.size() / 2, c.size() - 100}) {
        bytes b = c;
        b[at] ^= 0x10;
        const std::string name = "damaged_compressed" + std::to_string(at);
        check(name + ".cloud", cloud_trace(b, {}));
        const std::string path = write_file("damaged.tvk", b);
        check(name + ".c", c_point_trace(path, {.block = 1000}));
    }
}

} // namespace
