// Multi-job measurement streams made by hand: the kind-0x0C preamble, then
// blocks of a 16-bit length, a 16-bit job number and the payload.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct kqs {
    static std::vector<std::uint8_t> preamble()
    {
        return {0x10, 0, 0, 0, 0, 0, 0, 0x0C, 'V', 'a', 'n', 't', 'r', 'e', 'l', 'X'};
    }

    std::vector<std::uint8_t> b = preamble();

    kqs& block(std::uint16_t job, const std::vector<std::uint8_t>& payload)
    {
        const auto n = static_cast<std::uint16_t>(payload.size());
        b.insert(b.end(), {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                           static_cast<std::uint8_t>(job), static_cast<std::uint8_t>(job >> 8)});
        b.insert(b.end(), payload.begin(), payload.end());
        return *this;
    }
    kqs& declare(std::uint16_t job, const std::string& text)
    {
        return block(job, std::vector<std::uint8_t>(text.begin(), text.end()));
    }
};

} // namespace testsupport
