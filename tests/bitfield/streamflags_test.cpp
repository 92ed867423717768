/*
 * Tests the per-stream braceless flag: off by default, still on after being set twice, separate
 * for each stream, usable on input streams and cleared by the reset manipulator; its storage slot
 * differs from the three public slot indices and from slots callers take through
 * std::ios_base::xalloc.
 */
#include "scanlib/streamflags.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

TEST(StreamFlags, BracelessFlagPerStream)
{
    std::ostringstream a, b;
    EXPECT_FALSE(scanlib::is_tvk_braceless(a));
    a << scanlib::set_tvk_braceless << scanlib::set_tvk_braceless;
    EXPECT_TRUE(scanlib::is_tvk_braceless(a));
    EXPECT_FALSE(scanlib::is_tvk_braceless(b));
    std::istringstream in;
    in >> scanlib::set_tvk_braceless;
    EXPECT_TRUE(scanlib::is_tvk_braceless(in));
    a << scanlib::reset_tvk_braceless;
    EXPECT_FALSE(scanlib::is_tvk_braceless(a));
}

TEST(StreamFlags, SlotIndicesAreDistinct)
{
    const int before = std::ios_base::xalloc();
    std::ostringstream s;
    scanlib::set_tvk_braceless(s);
    const int after = std::ios_base::xalloc();
    std::set<int> idx{scanlib::stream_id_main_idx, scanlib::stream_id_sub_idx,
                      scanlib::stream_unknown_idx, before, after};
    // The set holds five entries only if all five indices differ.
    EXPECT_EQ(idx.size(), 5u);
    // The braceless slot is none of the public or caller slots.
    EXPECT_EQ(s.iword(scanlib::stream_id_main_idx), 0);
    EXPECT_EQ(s.iword(scanlib::stream_id_sub_idx), 0);
    EXPECT_EQ(s.iword(scanlib::stream_unknown_idx), 0);
    EXPECT_EQ(s.iword(before), 0);
    EXPECT_EQ(s.iword(after), 0);
}
