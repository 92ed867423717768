// Memory write connection: appends every write to the creator's byte vector.
#pragma once

#include "scanlib/connection.hpp"

#include <vector>

namespace scanlib {

class mem_wconnection : public basic_wconnection {
public:
    // Keeps a reference to `buffer` (which must outlive the connection); its
    // content stays.
    explicit mem_wconnection(std::vector<char>& buffer);
    // Appends the `n` bytes at the end of the vector and returns `n`.
    std::uint64_t write(const void* src, std::uint64_t n) override;
    ~mem_wconnection() override;

private:
    std::vector<char>& buffer_;
};

} // namespace scanlib
