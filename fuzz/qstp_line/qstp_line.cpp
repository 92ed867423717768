// Protocol lines from a server: the line parser and the chunk-size reader must
// take any bytes, and a parsed line composed again must parse the same.
#include "scanlib/qstplink.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string line(reinterpret_cast<const char*>(data), size);
    scanlib::detail::qstp_keys keys;
    const std::string word = scanlib::detail::qstp_parse(line, keys);
    std::uint64_t n = 0;
    if (!scanlib::from_string(n, word) && n != 0) std::abort();

    for (char c : word)
        if (c >= 'a' && c <= 'z') std::abort();
    for (const auto& [key, value] : keys) {
        for (char c : key)
            if ((c >= 'A' && c <= 'Z') || c == '=' || c == ';' || c == '\n' || c == '\r')
                std::abort();
        if (!value.empty() && (value.front() == ' ' || value.front() == '\t' ||
                               value.back() == ' ' || value.back() == '\t'))
            std::abort();
    }
    // Entries that compose to nothing (an empty key without a value) are dropped.
    scanlib::detail::qstp_keys expected = keys;
    if (auto it = expected.find(""); it != expected.end() && it->second.empty()) expected.erase(it);
    if (word.find_first_of("\t\n\r ") == std::string::npos) {
        scanlib::detail::qstp_keys again;
        const std::string w2 =
            scanlib::detail::qstp_parse(scanlib::detail::qstp_compose(word, expected), again);
        if (w2 != word || again != expected) std::abort();
    }
    return 0;
}
