// Damaged recordings: a stream file cut at every byte, cut inside its last
// numbered part, or with any single bit flipped, reads back every packet
// that lies before the damage unchanged and then ends cleanly.
#include "scanlib/tvkflow.hpp"

#include "scanlib/connection.hpp"
#include "scanlib/faultbase.hpp"
#include "scanlib/pktdecoder.hpp"
#include "scanlib/pktschema.hpp"

#include "../support/byte_source.hpp"
#include "../support/member_readers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

using scanlib::package_id;
using scanlib::tvk_istream;
using scanlib::tvk_ostream;
using scanlib::tvk_packet;
using words = std::vector<std::uint32_t>;
using bytes = std::vector<char>;
namespace fs = std::filesystem;

namespace {

struct sent_packet {
    package_id id;
    words payload;
    bool operator==(const sent_packet&) const = default;
};

words header_payload(const std::vector<package_id>& ids)
{
    words p(12, 0u);
    p[0] = 0x74736554u;  // "Test"
    for (auto const& id : ids) p.push_back((id.main << 16) | id.sub);
    return p;
}

// A header with an id list, then packets of listed ids (coded start words)
// and of unlisted ones (explicit id words), payload words that need escapes
// and, optionally, one packet longer than the reader's ring.
std::vector<sent_packet> make_packets(int count, bool with_long_packet)
{
    const std::vector<package_id> listed = {{5, 0}, {7, 1}, {42, 0}};
    const std::vector<package_id> unlisted = {{9, 0}, {300, 2}};
    std::vector<sent_packet> out;
    out.push_back({{1, 0}, header_payload(listed)});
    std::mt19937 rng(1234);
    const std::uint32_t specials[] = {0xFFFFFF00u, 0xFFFFFF01u, 0xFFFFFFFEu, 0xFFFFFFFFu};
    for (int i = 0; i < count; ++i) {
        sent_packet p;
        p.id = i % 3 == 2 ? unlisted[rng() % unlisted.size()] : listed[rng() % listed.size()];
        const std::size_t n = 1 + rng() % 5;
        for (std::size_t k = 0; k < n; ++k)
            p.payload.push_back(rng() % 4 == 0 ? specials[rng() % 4] : rng());
        out.push_back(std::move(p));
        if (with_long_packet && i == count / 2) {
            sent_packet big{{42, 0}, words(900)};
            for (std::size_t k = 0; k < big.payload.size(); ++k)
                big.payload[k] = k % 97 == 0 ? 0xFFFFFF00u : static_cast<std::uint32_t>(k * 2654435761u);
            out.push_back(std::move(big));
        }
    }
    return out;
}

class DamagedInput : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = fs::temp_directory_path() /
              ("damaged_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string path(const std::string& name) const { return (dir / name).string(); }

    static void write_file(const std::string& name, const char* b, std::size_t n)
    {
        std::ofstream out(name, std::ios::binary | std::ios::trunc);
        out.write(b, static_cast<std::streamsize>(n));
    }
    static bytes file_bytes(const std::string& name)
    {
        std::ifstream in(name, std::ios::binary);
        return bytes(std::istreambuf_iterator<char>(in), {});
    }

    // Writes the packets through tvk_ostream and returns the file's bytes.
    bytes write_stream(const std::vector<sent_packet>& packets)
    {
        const std::string name = path("whole.tvk");
        {
            tvk_ostream out(name, true);
            for (auto const& p : packets)
                out << p.id << tvk_packet(p.id, p.payload.data(), p.payload.data() + p.payload.size());
        }
        return file_bytes(name);
    }

    fs::path dir;
};

// What a reader delivered: the packets, whether and what it threw, and
// whether it was at its end afterwards.
struct read_result {
    std::vector<sent_packet> packets;
    std::vector<std::uint64_t> ends;  // tellg after each packet
    std::vector<std::string> errors;
    bool ended = false;
    bool cut_short = false;  // the stream said the end fell inside a packet
};

// Reads to the end, going on after a failure as long as the stream is not
// at its end (bounded, so a reader that never ends shows as a failure).
read_result read_through(tvk_istream& in)
{
    read_result r;
    for (int guard = 0; guard < 20000; ++guard) {
        package_id id;
        try {
            in >> id;
        } catch (const std::exception& e) {
            r.errors.push_back(e.what());
            if (in.eof()) {
                r.cut_short = in.cut_short();
                break;
            }
            continue;
        }
        if (in.eof()) {
            r.cut_short = r.cut_short || in.cut_short();
            break;
        }
        // Only the last packet, or the end after it, can be cut short.
        EXPECT_FALSE(r.cut_short);
        r.cut_short = in.cut_short();
        tvk_packet p;
        in >> p;
        r.packets.push_back({id, words(p.begin, p.end)});
        r.ends.push_back(in.tellg());
    }
    r.ended = in.eof();
    if (r.ended) {
        // Reading on at the end changes nothing and throws nothing.
        package_id id(77, 7);
        in >> id;
        EXPECT_TRUE(in.eof());
        EXPECT_EQ(id, package_id(77, 7));
    }
    return r;
}

// Opens a file and reads it through; a failure to open counts as a fault
// after which the stream is at its end.
read_result read_file(const std::string& name)
{
    tvk_istream in;
    try {
        in.open(name);
    } catch (const std::exception& e) {
        read_result r;
        r.errors.push_back(e.what());
        r.ended = in.eof();
        return r;
    }
    return read_through(in);
}

bool ends_with(const std::string& what, const std::string& tail)
{
    return what.size() >= tail.size() && what.compare(what.size() - tail.size(), tail.size(), tail) == 0;
}

bool is_prefix(const sent_packet& part, const sent_packet& whole)
{
    return part.id == whole.id && part.payload.size() <= whole.payload.size() &&
           std::equal(part.payload.begin(), part.payload.end(), whole.payload.begin());
}

// A reader of a file cut at byte `cut` delivered exactly the packets that
// lie wholly before the cut, then at most a prefix of the packet the cut
// shortened, then ended; it failed only with a damaged-end fault after all
// of them.
void expect_clean_cut(const read_result& r, const std::vector<sent_packet>& sent,
                      const std::vector<std::uint64_t>& ends, std::size_t cut, std::size_t& lost)
{
    SCOPED_TRACE("cut at byte " + std::to_string(cut));
    const std::size_t complete = static_cast<std::size_t>(
        std::upper_bound(ends.begin(), ends.end(), cut) - ends.begin());
    EXPECT_TRUE(r.ended);
    std::size_t same = 0;
    while (same < std::min(complete, r.packets.size()) && r.packets[same] == sent[same]) ++same;
    lost += complete - same;
    EXPECT_EQ(same, complete) << "packets lost or changed before the cut";
    EXPECT_LE(r.packets.size(), complete + 1);
    if (r.packets.size() == complete + 1) {
        EXPECT_TRUE(is_prefix(r.packets.back(), sent[complete]));
    }
    // An end inside a word is always inside a packet.
    if (cut >= 16 && cut % 4 != 0) {
        EXPECT_TRUE(r.cut_short);
    }
    EXPECT_LE(r.errors.size(), 1u);
    for (const auto& e : r.errors) {
        if (cut < 16)
            EXPECT_TRUE(ends_with(e, "Bad preamble.")) << e;
        else
            EXPECT_EQ(e, "tvk_istream: packet without id word");
    }
}

} // namespace

TEST_F(DamagedInput, FileCutAtEveryByteEndsAfterItsCompletePackets)
{
    const auto sent = make_packets(60, true);
    const bytes whole = write_stream(sent);

    // The whole file reads back as written; tellg after each packet is where
    // it ends in the file.
    tvk_istream full(path("whole.tvk"));
    const read_result all = read_through(full);
    ASSERT_EQ(all.packets, sent);
    ASSERT_TRUE(all.errors.empty());
    ASSERT_EQ(all.ends.back(), whole.size());

    std::size_t lost = 0;
    const std::string name = path("cut.tvk");
    for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
        write_file(name, whole.data(), cut);
        expect_clean_cut(read_file(name), sent, all.ends, cut, lost);
        if (HasFailure()) break;
    }
    EXPECT_EQ(lost, 0u);
}

TEST_F(DamagedInput, LastNumberedPartCutAtEveryByte)
{
    const auto sent = make_packets(20, true);
    const bytes whole = write_stream(sent);
    tvk_istream full(path("whole.tvk"));
    const read_result all = read_through(full);
    ASSERT_EQ(all.packets, sent);

    // The first part ends inside a word; the second part is cut.
    const std::size_t split = 16 + 4 * 9 + 2;
    const std::string name = path("parts.tvk");
    write_file(name, whole.data(), split);
    std::size_t lost = 0;
    for (std::size_t cut = split; cut <= whole.size(); ++cut) {
        write_file(name + "_001", whole.data() + split, cut - split);
        expect_clean_cut(read_file(name), sent, all.ends, cut, lost);
        if (HasFailure()) break;
    }
    EXPECT_EQ(lost, 0u);
}

namespace {

// Every window the frame decoder hands out, dispatched into a member reader;
// the decoder's and the views' own faults are caught.
std::vector<words> decode_and_dispatch(const bytes& b, bool check_lengths)
{
    auto source = std::make_shared<testsupport::byte_source>(
        reinterpret_cast<const std::uint8_t*>(b.data()), b.size());
    scanlib::decoder_tvkframe dec(source, 0x400, 0x154, true);
    testsupport::member_reader reader;
    reader.check_lengths = check_lengths;
    std::vector<words> windows;
    scanlib::basic_buffer<unsigned int*> w;
    for (int guard = 0; guard < 20000 && !dec.ended(); ++guard) {
        try {
            dec.get(w);
        } catch (const scanlib::scanlib_exception&) {
            if (dec.exhausted() || dec.preamble_pending()) break;
            continue;
        }
        if (w.empty()) continue;
        windows.emplace_back(w.begin, w.end);
        const unsigned int* begin = w.begin;
        const unsigned int* end = w.end;
        try {
            reader.dispatch(begin, end);
        } catch (const std::range_error&) {
        } catch (const std::out_of_range&) {
        } catch (const scanlib::scanlib_exception&) {
        }
    }
    return windows;
}

} // namespace

TEST_F(DamagedInput, EveryBitFlippedKeepsThePacketsBeforeIt)
{
    const auto sent = make_packets(30, false);
    const bytes whole = write_stream(sent);

    tvk_istream full(path("whole.tvk"));
    const read_result all = read_through(full);
    ASSERT_EQ(all.packets, sent);
    const std::vector<words> windows = decode_and_dispatch(whole, false);
    ASSERT_EQ(windows.size(), sent.size());

    const std::string name = path("flipped.tvk");
    std::size_t lost = 0;
    std::size_t flips = 0;
    for (std::size_t bit = 0; bit < whole.size() * 8; ++bit) {
        SCOPED_TRACE("bit " + std::to_string(bit));
        bytes damaged = whole;
        damaged[bit / 8] = static_cast<char>(damaged[bit / 8] ^ (1 << (bit % 8)));
        ++flips;
        const std::size_t word_at = bit / 32 * 4;
        // Packets ending before the flipped word are untouched; the one the
        // flipped word ends (it was the next start word) may run on.
        const std::size_t before = static_cast<std::size_t>(
            std::lower_bound(all.ends.begin(), all.ends.end(), word_at) - all.ends.begin());
        const bool next_start_hit = before < all.ends.size() && all.ends[before] == word_at;

        write_file(name, damaged.data(), damaged.size());
        const read_result r = read_file(name);
        EXPECT_TRUE(r.ended);
        std::size_t same = 0;
        while (same < std::min(before, r.packets.size()) && r.packets[same] == sent[same]) ++same;
        lost += before - same;
        EXPECT_EQ(same, before);
        if (next_start_hit && r.packets.size() > before) {
            const sent_packet& p = r.packets[before];
            // A flipped start word that is still a start word keeps the
            // packet as it was; otherwise the packet runs on.
            EXPECT_TRUE(is_prefix(sent[before], p));
        }
        if (word_at < 16) {
            ASSERT_EQ(r.errors.size(), 1u);
            EXPECT_TRUE(ends_with(r.errors[0], "Bad preamble."));
        }

        const std::vector<words> got = decode_and_dispatch(damaged, bit % 2 == 0);
        std::size_t same_windows = 0;
        while (same_windows < std::min(before, got.size()) && got[same_windows] == windows[same_windows])
            ++same_windows;
        EXPECT_EQ(same_windows, word_at < 16 ? 0 : before);
        if (HasFailure()) break;
    }
    EXPECT_EQ(lost, 0u);
    EXPECT_EQ(flips, whole.size() * 8);
}
