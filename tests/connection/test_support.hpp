// In-memory read connection and header-override test double shared by the
// connection tests.
#pragma once

#include "scanlib/connection.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// Delivers `data` in pieces whose sizes cycle through `pattern` (each piece
// further limited by the request), then sets eof.
class chunked_rconnection : public scanlib::basic_rconnection {
public:
    chunked_rconnection(std::string data, std::vector<std::size_t> pattern,
                        const std::string& override_text = std::string())
        : basic_rconnection(override_text), data_(std::move(data)), pattern_(std::move(pattern))
    {
    }

    std::size_t calls = 0;
    bool throw_next = false;

protected:
    std::uint64_t more_input(void* dest, std::uint64_t n) override
    {
        ++calls;
        if (throw_next) {
            throw_next = false;
            throw std::runtime_error("source failure");
        }
        std::size_t piece = pattern_.empty() ? n : pattern_[step_++ % pattern_.size()];
        std::size_t k = std::min<std::size_t>({static_cast<std::size_t>(n), piece, data_.size() - at_});
        std::copy(data_.data() + at_, data_.data() + at_ + k, static_cast<char*>(dest));
        at_ += k;
        gcount = k;
        if (k == 0) eof = true;
        return k;
    }

private:
    std::string data_;
    std::vector<std::size_t> pattern_;
    std::size_t at_ = 0;
    std::size_t step_ = 0;
};

// What the test double of `metapatch` does; set per test.
using patch_fn = std::function<void(std::shared_ptr<scanlib::basic_rconnection>,
                                    std::shared_ptr<scanlib::basic_wconnection>,
                                    const std::string&)>;
patch_fn& patch_double();

// Reads everything through readsome with request sizes cycling through `requests`.
std::string drain(scanlib::basic_rconnection& c, const std::vector<std::size_t>& requests);

extern const std::string header_start;

} // namespace testsupport
