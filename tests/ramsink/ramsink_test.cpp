/*
 * Checks that mem_wconnection appends to the caller's vector, that zero-length writes and the
 * open, close, shutdown and cancel calls change nothing, and that two writers append to one vector
 * in call order.
 */
#include "scanlib/ramsink.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

TEST(mem_wconnection, appends_to_the_callers_vector)
{
    std::vector<char> v = {'a', 'b', 'c'};
    auto m = std::make_shared<scanlib::mem_wconnection>(v);
    EXPECT_EQ(m->write("", 0), 0u);
    EXPECT_EQ(m->write(nullptr, 0), 0u);
    EXPECT_EQ(v.size(), 3u);
    m->shutdown();
    m->open();
    m->close();
    m->cancel();
    EXPECT_FALSE(m->eof);
    EXPECT_EQ(m->write("de", 2), 2u);
    scanlib::mem_wconnection second(v);
    second.write("f", 1);
    m->write("g", 1);
    EXPECT_EQ(std::string(v.begin(), v.end()), "abcdefg");
}
