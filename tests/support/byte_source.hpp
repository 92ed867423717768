// In-memory read connection for the stream tests, fuzz targets and benchmarks:
// delivers a byte vector, optionally in pieces whose sizes cycle through a
// pattern, and can seek.
#pragma once

#include "scanlib/connection.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {

// Serves data_ through more_input, with at_ as the read index. A non-empty pattern cycles the
// chunk sizes so tests can exercise split reads.
class byte_source : public scanlib::basic_rconnection {
public:
    explicit byte_source(std::vector<std::uint8_t> data, std::vector<std::size_t> pattern = {})
        : basic_rconnection(std::string()), data_(std::move(data)), pattern_(std::move(pattern))
    {
        // The base is built with an empty string, and id is set afterwards.
        id = "memory";
    }

    byte_source(const std::uint8_t* p, std::size_t n, std::vector<std::size_t> pattern = {})
        : byte_source(std::vector<std::uint8_t>(p, p + n), std::move(pattern))
    {
    }

    basic_rconnection& seekg(std::uint64_t pos) override
    {
        // A position equal to the size is allowed; the next read then returns 0 and sets eof.
        if (pos > data_.size()) throw std::runtime_error("byte_source: seek beyond end");
        at_ = static_cast<std::size_t>(pos);
        // The base's position must move with at_, or the reported offset would drift from the
        // bytes actually served.
        position = pos;
        return *this;
    }

    // Starts over without reallocating (benchmarks).
    void rewind()
    {
        at_ = 0;
        position = 0;
        // Unlike seekg, rewind also clears eof. step_ is not reset, so the pattern continues where
        // it stopped.
        eof = false;
    }

    // Counts every more_input call, including the one that hits the end.
    std::size_t calls = 0;

protected:
    std::uint64_t more_input(void* dest, std::uint64_t n) override
    {
        ++calls;
        std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(n), data_.size() - at_);
        // For example, pattern {1,3} with 10 bytes left and n = 8 gives reads of 1, 3, 1 and 3
        // bytes.
        if (!pattern_.empty()) k = std::min(k, pattern_[step_++ % pattern_.size()]);
        if (k) std::memcpy(dest, data_.data() + at_, k);
        at_ += k;
        gcount = k;
        // A read that yields no bytes is what marks the end.
        if (k == 0) eof = true;
        return k;
    }

private:
    std::vector<std::uint8_t> data_;
    std::vector<std::size_t> pattern_;
    std::size_t at_ = 0;
    std::size_t step_ = 0;
};

// The little-endian bytes of a word sequence.
inline std::vector<std::uint8_t> bytes_of(const std::vector<std::uint32_t>& w)
{
    std::vector<std::uint8_t> b(w.size() * 4);
    for (std::size_t i = 0; i < w.size(); ++i)
        for (int k = 0; k < 4; ++k) b[i * 4 + k] = static_cast<std::uint8_t>(w[i] >> (8 * k));
    return b;
}

inline std::vector<std::uint32_t> words_of(const std::vector<char>& b)
{
    // Trailing bytes short of a full word are dropped, and the words are read in host byte order.
    std::vector<std::uint32_t> w(b.size() / 4);
    if (!w.empty()) std::memcpy(w.data(), b.data(), w.size() * 4);
    return w;
}

} // namespace testsupport
