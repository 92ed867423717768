// Reply lines and addresses of the control protocol: trim, find, decode and
// the address split, with the properties each result must have.
#include "cmdcore.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

void require(bool ok)
{
    if (!ok) std::abort();
}

bool ends_with(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// find's result: -1, or an index holding `c` with no earlier `c` and an even
// number of quotes before it (index 0 matches at once).
void check_find(const std::string& line, char c)
{
    const int i = cmdcore::find(line, c);
    if (i < 0) {
        require(i == -1);
        bool quoted = false;
        for (char ch : line) {
            require(quoted || ch != c);
            if (ch == '"') quoted = !quoted;
        }
        return;
    }
    const auto at = static_cast<std::size_t>(i);
    require(at < line.size() && line[at] == c);
    if (at == 0) return;
    bool quoted = false;
    for (std::size_t k = 0; k < at; ++k) {
        require(quoted || line[k] != c);
        if (line[k] == '"') quoted = !quoted;
    }
    require(!quoted);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);

    std::string line = input;
    cmdcore::trim(line);
    require(input.compare(0, line.size(), line) == 0);
    require(line.empty() || static_cast<unsigned char>(line.back()) >= 0x20);
    for (std::size_t k = line.size(); k < input.size(); ++k)
        require(static_cast<unsigned char>(input[k]) < 0x20);

    check_find(line, '=');
    if (!input.empty()) check_find(line, input.back());

    char kind = 'x';
    std::string value = "old";
    try {
        cmdcore::decode(line, kind, value);
        require(kind == '*' || kind == '?' || kind == '\\');
        require(!line.empty() && line[0] == kind);
        require(ends_with(line, value) && value.size() < line.size());
    } catch (const std::runtime_error& e) {
        // what() ends at the line's first zero byte, if any.
        const std::string expected = "Unexpected response from interface: " + line;
        require(std::strcmp(e.what(), expected.c_str()) == 0);
        require(line.empty() || (line[0] != '*' && line[0] != '?' && line[0] != '\\'));
    }

    const cmdcore::address_parts parts = cmdcore::split_address(input);
    std::string rest = input;
    if (rest.rfind("tcp:", 0) == 0) rest.erase(0, 4);
    if (rest.rfind("//", 0) == 0) rest.erase(0, 2);
    require(parts.host.find(':') == std::string::npos);
    if (rest.find(':') == std::string::npos)
        require(parts.host == rest && parts.port == "20002");
    else
        require(parts.host + ":" + parts.port == rest);
    return 0;
}
