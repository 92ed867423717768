// The measurement-stream decoder over arbitrary bytes. The first byte picks
// the wanted count, the name list and the delivery sizes of the source.
#include "scanlib/faultbase.hpp"
#include "scanlib/kqsframe.hpp"

#include "../../tests/support/byte_source.hpp"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1) return 0;
    const std::uint8_t mode = data[0];
    ++data;
    --size;
    std::vector<std::size_t> pattern;
    if (mode & 2) pattern = {1u + (mode >> 5), 5, 2};
    std::vector<std::string> names;
    if (mode & 4) names = {"tvk"};
    if (mode & 8) names = {"a", "b"};
    const std::uint32_t wanted = (mode >> 4) & 1 ? static_cast<std::uint32_t>(names.size()) : 0;

    scanlib::decoder_kqsframe dec(std::make_shared<testsupport::byte_source>(data, size, pattern),
                                  wanted, names);
    scanlib::basic_buffer<unsigned int*> b;
    try {
        for (int i = 0; i < 100000; ++i) {
            const std::uint16_t job = dec.get(b);
            if (b.begin == nullptr) {
                if (!dec.finished || job != 0) std::abort();
                break;
            }
            if (b.begin == b.end || b.begin[0] <= 0xFFFFFF00u) std::abort();
            if (!dec.job_names.count(job)) std::abort();
            (void)dec.tellg();
        }
    } catch (const scanlib::scanlib_exception&) {
    } catch (const std::runtime_error&) {
        // The connection refuses to read once its end flag is set.
    }
    return 0;
}
