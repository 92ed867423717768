/*
 * Checks that a vector_wconnection empties its vector on construction while keeping the reserved
 * capacity, and that zero-length writes and lifecycle calls leave later writes appending normally.
 */
#include "scanlib/arraysink.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

TEST(vector_wconnection, empties_then_appends)
{
    std::vector<char> v = {'a', 'b', 'c'};
    v.reserve(64);
    auto w = std::make_shared<scanlib::vector_wconnection>(v);
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(v.capacity(), 64u);
    EXPECT_EQ(w->write(nullptr, 0), 0u);
    w->shutdown();
    w->open();
    w->close();
    w->cancel();
    EXPECT_EQ(w->write("de", 2), 2u);
    EXPECT_EQ(std::string(v.begin(), v.end()), "de");
}
