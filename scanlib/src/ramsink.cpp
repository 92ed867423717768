/*
 * Appends every written byte to the end of a caller's vector, held by reference, so that vector
 * must outlive the connection.
 */
#include "scanlib/ramsink.hpp"

namespace scanlib {

mem_wconnection::mem_wconnection(std::vector<char>& buffer) : buffer_(buffer) {}

std::uint64_t mem_wconnection::write(const void* src, std::uint64_t n)
{
    if (n == 0) return 0;
    const char* bytes = static_cast<const char*>(src);
    buffer_.insert(buffer_.end(), bytes, bytes + n);
    return n;
}

mem_wconnection::~mem_wconnection() = default;

} // namespace scanlib
