// Splits arbitrary text as a URI: every part is a piece of the text, and
// together with their separators the parts are never longer than the text.
#include "scanlib/uri.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    uri u(text);
    std::size_t total = 0;
    for (const std::string* part : {&u.scheme, &u.authority, &u.path, &u.query, &u.fragment}) {
        if (text.find(*part) == std::string::npos) __builtin_trap();
        total += part->size();
    }
    if (!u.scheme.empty() && u.scheme.find_first_of(":/?#") != std::string::npos) __builtin_trap();
    if (u.path.find_first_of("?#") != std::string::npos) __builtin_trap();
    if (u.query.find('#') != std::string::npos) __builtin_trap();
    if (total > text.size()) __builtin_trap();
    return 0;
}
