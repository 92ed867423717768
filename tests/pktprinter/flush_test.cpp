// Every line of the packet printer reaches the stream's buffer as soon as it
// is complete, that of a packet of unrecognised type included.
#include "scanlib/pktprinter.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

namespace {

// A string buffer that records what it holds at each synchronisation.
class syncing_buffer : public std::stringbuf {
public:
    std::vector<std::string> at_sync;

protected:
    int sync() override
    {
        at_sync.push_back(str());
        return std::stringbuf::sync();
    }
};

TEST(PrinterFlush, EveryLineIsSynchronisedOnceAtItsEnd)
{
    const std::vector<std::vector<unsigned>> packets = {
        {0xFFFFFFFFu, 0x000E0000u},                                    // frame_start (14.0)
        {0xFFFFFFFFu, 0xEA600002u, 0x1Au, 0, 0xBEEFu},                 // 60000.2: no such type
        {0xFFFFFFFFu, 0x002A0000u, 0xFFFFFFF9u, 0xFFF70008u, 0xFFFF000Au},  // echo (42.0)
        {0xFFFFFFFFu, 0xEA600000u},                                    // 60000.0 without payload
    };
    syncing_buffer buf;
    std::ostream os(&buf);
    scanlib::ostream_packets printer(&os);
    for (const auto& p : packets) printer.dispatch(p.data(), p.data() + p.size());
    const std::vector<std::string> lines = {"frame_start (14.0)\n", "unknown (60000.2), 0x1a, 0, 0xbeef\n",
                                            "echo (42.0), -7, 8, -9, 10, -1\n", "unknown (60000.0)\n"};
    std::string all;
    std::vector<std::string> expected;
    for (const auto& l : lines) expected.push_back(all += l);
    EXPECT_EQ(buf.at_sync, expected);
}

} // namespace
