/*
 * Collects written bytes in the vector given at construction, which is emptied first; each write
 * appends its n bytes and returns n.
 */
#include "scanlib/arraysink.hpp"

namespace scanlib {

vector_wconnection::vector_wconnection(std::vector<char>& buffer) : buffer_(buffer)
{
    buffer_.clear();
}

std::uint64_t vector_wconnection::write(const void* src, std::uint64_t n)
{
    if (n == 0) return 0;
    const char* bytes = static_cast<const char*>(src);
    buffer_.insert(buffer_.end(), bytes, bytes + n);
    return n;
}

vector_wconnection::~vector_wconnection() = default;

} // namespace scanlib
