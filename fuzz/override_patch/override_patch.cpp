// The header override of arbitrary input: bytes 0-1 give the length of the
// override text (little-endian), which follows; the rest is the stream,
// delivered a few bytes a call by a memory read connection holding the text
// and read to its end. Exceptions are expected; crashes and leaks are not.
#include "../../tests/connection/test_support.hpp"
#include "scanlib/tvkflow.hpp"

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) return 0;
    std::size_t n = data[0] | (std::size_t(data[1]) << 8);
    if (n > size - 2) n = size - 2;
    const char* p = reinterpret_cast<const char*>(data + 2);
    const std::string text(p, n);
    const std::string stream(p + n, size - 2 - n);
    try {
        auto c = std::make_shared<testsupport::chunked_rconnection>(stream, std::vector<std::size_t>{1, 3, 2, 64},
                                                                    text.empty() ? std::string("{}") : text);
        scanlib::tvk_istream is;
        is.rdcon(c);
        scanlib::package_id id;
        scanlib::tvk_packet packet;
        for (int k = 0; k < 100000 && (is >> id); ++k) is >> packet;
    } catch (const std::exception&) {
    }
    return 0;
}
