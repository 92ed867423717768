/*
 * Holds the definitions behind test_support.hpp. The free metapatch forwards each call to whatever
 * patch_double() holds, so a test sets that function before the code under test calls metapatch.
 */
#include "test_support.hpp"

#include "scanlib/metapatch.hpp"

namespace testsupport {

const std::string header_start("\xff\xff\xff\xff\x00\x00\x01\x00", 8);

patch_fn& patch_double()
{
    static patch_fn fn;
    return fn;
}

std::string drain(scanlib::basic_rconnection& c, const std::vector<std::size_t>& requests)
{
    std::string out;
    char buf[4096];
    // Stops at the first readsome that returns 0. The requests vector must not be empty, since the
    // index is taken modulo its size, and no entry may exceed the 4096-byte buffer.
    for (std::size_t i = 0;; ++i) {
        std::size_t want = requests[i % requests.size()];
        std::uint64_t got = c.readsome(buf, want);
        if (got == 0) break;
        out.append(buf, got);
    }
    return out;
}

} // namespace testsupport

// Linked in place of the library's header override.
void metapatch(std::shared_ptr<scanlib::basic_rconnection> in,
               std::shared_ptr<scanlib::basic_wconnection> out, const std::string& text)
{
    // If no test has set patch_double(), the empty std::function makes this call throw
    // std::bad_function_call.
    testsupport::patch_double()(std::move(in), std::move(out), text);
}
