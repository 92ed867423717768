// A packet moved out of the frame decoder's ring: the decoder hands packets
// as windows into its ring, where a read past a packet's end lands on other
// ring words and goes unseen. A fuzz target that hands on the copy instead
// makes such a read an access outside an allocation of exactly the packet's
// size, which the address sanitizer reports. The copy lives until the next
// one is taken, as the window lives until the decoder's next packet.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>

namespace testsupport {

class exact_copy {
public:
    // Copies [begin, end) and points begin and end to the copy.
    void take(const unsigned int*& begin, const unsigned int*& end)
    {
        const std::size_t n = static_cast<std::size_t>(end - begin);
        words_.reset(new unsigned int[n]);
        if (n) std::memcpy(words_.get(), begin, n * sizeof(unsigned int));
        begin = words_.get();
        end = begin + n;
    }

private:
    std::unique_ptr<unsigned int[]> words_;
};

} // namespace testsupport
