// A compressed recording cut at every byte: the compressed input stream hands
// out every packet expanded from the packed packets before the cut, as from
// the whole file, then at most what the cut packet's remaining words give,
// and then ends.
#include "scanlib/ctvkflow.hpp"

#include "../support/roundtrip.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

using scanlib::ctvk_istream;
using scanlib::ctvk_ostream;
using scanlib::package_id;
using scanlib::tvk_istream;
using scanlib::tvk_packet;
using testsupport::plain;
namespace fs = std::filesystem;

namespace {

plain lr(std::uint32_t s1, std::uint32_t s2, std::uint32_t s3) { return {{10, 2}, {s1, s2, s3}}; }
plain hr(std::uint64_t s1, std::uint32_t s2, std::uint32_t s3)
{
    return {{67, 0}, {static_cast<std::uint32_t>(s1), static_cast<std::uint32_t>(s1 >> 32), s2 << 8, s3}};
}
plain ech(std::int32_t f1, std::uint16_t f2, std::int16_t f3, std::uint16_t f4, std::int16_t f5)
{
    return {{42, 0},
            {static_cast<std::uint32_t>(f1), f2 | (std::uint32_t{static_cast<std::uint16_t>(f3)} << 16),
             f4 | (std::uint32_t{static_cast<std::uint16_t>(f5)} << 16)}};
}

// lr shots with echoes in a key and a frame, a boundary, pass-through
// packets, hr shots with echoes, and a final lr group flushed at close.
std::vector<plain> recording()
{
    std::vector<plain> v{{{2, 0}, {1, 2, 3, 4}}};
    for (std::uint32_t i = 0; i < 12; ++i) {
        v.push_back(lr(1000 + 10 * i + (i % 3), 0x1234 + 2 * i, 500 - i));
        for (std::uint32_t k = 0; k < i % 3; ++k)
            v.push_back(ech(static_cast<std::int32_t>(100000 + 7 * i + k), static_cast<std::uint16_t>(200 + k),
                            static_cast<std::int16_t>(-5 + static_cast<int>(k)), static_cast<std::uint16_t>(k), 7));
    }
    v.push_back({{32, 0}, {}});                   // meas_stop: the lr group closes
    v.push_back({{108, 0}, {9, 8, 7}});           // passes unchanged
    v.push_back({{10, 2}, {1, 2, 3, 4}});         // a shot of another length passes
    for (std::uint32_t i = 0; i < 10; ++i) {
        v.push_back(hr((1ull << 32) + 5 + 1000 * i + (i % 2), 0x345678 + i, 100 - i));
        for (std::uint32_t k = 0; k < 1 + i % 2; ++k)
            v.push_back(ech(static_cast<std::int32_t>(-5000 + 10 * i), static_cast<std::uint16_t>(1000 + k), 900,
                            static_cast<std::uint16_t>(k), -3));
    }
    v.push_back({{99, 0}, {}});
    for (std::uint32_t i = 0; i < 4; ++i) {
        v.push_back(lr(50 + 3 * i, 9, 9));
        v.push_back(ech(static_cast<std::int32_t>(i), 1, 1, 1, 1));
    }
    return v;
}

std::vector<char> file_bytes(const std::string& name)
{
    std::ifstream in(name, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& name, const char* b, std::size_t n)
{
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out.write(b, static_cast<std::streamsize>(n));
}

// What the compressed reader delivered, how many packets came before each
// failure, and whether it was at its end afterwards.
struct read_result {
    std::vector<plain> packets;
    std::vector<std::string> errors;
    std::vector<std::size_t> errors_after;
    bool ended = false;
};

read_result read_through(ctvk_istream& in)
{
    read_result r;
    tvk_packet p;
    for (int guard = 0; guard < 20000; ++guard) {
        package_id id;
        try {
            in >> id;
        } catch (const std::exception& e) {
            r.errors.push_back(e.what());
            r.errors_after.push_back(r.packets.size());
            continue;
        }
        if (!in.good()) break;
        in >> p;
        EXPECT_EQ(p.id, id);
        r.packets.push_back(testsupport::plain_of(p));
    }
    r.ended = !in.good();
    if (r.ended) {
        // Reading on at the end changes nothing and throws nothing.
        package_id id(77, 7);
        in >> id;
        EXPECT_FALSE(in.good());
        EXPECT_EQ(id, package_id(77, 7));
        in >> p;
        EXPECT_EQ(p.size(), 0u);
    }
    return r;
}

bool ends_with(const std::string& what, const std::string& tail)
{
    return what.size() >= tail.size() && what.compare(what.size() - tail.size(), tail.size(), tail) == 0;
}

bool is_prefix(const plain& part, const plain& whole)
{
    return part.id == whole.id && part.words.size() <= whole.words.size() &&
           std::equal(part.words.begin(), part.words.end(), whole.words.begin());
}

class CompressedCut : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = fs::temp_directory_path() / ("ctvk_cut_" + std::to_string(::getpid()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string path(const std::string& name) const { return (dir / name).string(); }
    fs::path dir;
};

} // namespace

TEST_F(CompressedCut, FileCutAtEveryByteEndsAfterWhatItsCompletePacketsGive)
{
    const std::string whole_name = path("whole.ctvk");
    {
        ctvk_ostream out(whole_name);
        for (auto const& p : recording()) out << testsupport::packet_of(p);
    }
    const std::vector<char> whole = file_bytes(whole_name);

    // The packed packets as written and where each ends in the file.
    std::vector<plain> packed;
    std::vector<std::uint64_t> ends;
    {
        tvk_istream in(whole_name);
        package_id id;
        for (in >> id; !in.eof(); in >> id) {
            tvk_packet p;
            in >> p;
            packed.push_back(testsupport::plain_of(p));
            ends.push_back(in.tellg());
        }
    }
    ASSERT_EQ(ends.back(), whole.size());
    auto count = [&](package_id id) { return std::count_if(packed.begin(), packed.end(), [&](auto& p) { return p.id == id; }); };
    // Every kind of packed packet is in the file.
    for (package_id id : {package_id(45, 0), package_id(46, 0), package_id(47, 0), package_id(48, 0),
                          package_id(63, 0), package_id(64, 0), package_id(65, 0), package_id(66, 0)})
        ASSERT_GT(count(id), 0) << id.main;

    ctvk_istream full(whole_name);
    const read_result all = read_through(full);
    ASSERT_TRUE(all.errors.empty());
    ASSERT_EQ(all.packets, testsupport::expand_all(packed));

    const std::string name = path("cut.ctvk");
    for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
        SCOPED_TRACE("cut at byte " + std::to_string(cut));
        const std::size_t complete =
            static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), cut) - ends.begin());
        const auto before = testsupport::expand_all({packed.begin(), packed.begin() + complete});
        const auto upto = complete < packed.size()
                              ? testsupport::expand_all({packed.begin(), packed.begin() + complete + 1})
                              : before;

        write_file(name, whole.data(), cut);
        if (cut < 16) {
            // A cut preamble: the source is no packet stream, opening fails.
            try {
                ctvk_istream in(name);
                ADD_FAILURE() << "opened";
            } catch (const std::exception& e) {
                EXPECT_TRUE(ends_with(e.what(), "Bad preamble.")) << e.what();
            }
            continue;
        }
        ctvk_istream in(name);
        const read_result r = read_through(in);
        EXPECT_TRUE(r.ended);
        ASSERT_GE(r.packets.size(), before.size());
        EXPECT_TRUE(std::equal(before.begin(), before.end(), r.packets.begin()));
        // The cut packet adds at most what the whole one adds, each item a
        // prefix of its own.
        ASSERT_LE(r.packets.size(), upto.size());
        for (std::size_t i = before.size(); i < r.packets.size(); ++i)
            EXPECT_TRUE(is_prefix(r.packets[i], upto[i])) << testsupport::describe(r.packets[i]);
        EXPECT_LE(r.errors.size(), 1u);
        for (std::size_t i = 0; i < r.errors.size(); ++i) {
            const std::string& e = r.errors[i];
            EXPECT_GE(r.errors_after[i], before.size()) << e;
            EXPECT_TRUE(e == "tvk_istream: packet without id word" || e == "Missing data for sequence.") << e;
        }
        if (HasFailure()) break;
    }
}
