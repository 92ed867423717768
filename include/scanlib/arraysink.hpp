// Vector write connection: empties the creator's byte vector, then appends
// every write to it.
#pragma once

#include "scanlib/connection.hpp"

#include <vector>

namespace scanlib {

class vector_wconnection : public basic_wconnection {
public:
    // Keeps a reference to `buffer` (which must outlive the connection) and
    // empties it; its capacity stays.
    explicit vector_wconnection(std::vector<char>& buffer);
    // Appends the `n` bytes at the end of the vector and returns `n`.
    std::uint64_t write(const void* src, std::uint64_t n) override;
    ~vector_wconnection() override;

private:
    std::vector<char>& buffer_;
};

} // namespace scanlib
