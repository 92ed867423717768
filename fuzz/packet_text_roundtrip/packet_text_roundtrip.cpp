// Round trip of packets through their text: the first two bytes choose a
// packet type with a text reader, the rest are its payload words. Non-finite
// floats and quote bytes in char texts are replaced; the packet is printed in
// both variants, read back into a fresh buffer of the working size and must
// give the same bits of every member (char bytes after the first NUL as 0)
// and print the same line again.
#include "../../tests/support/text_readers.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const std::vector<unsigned>& reader_types()
{
    static const std::vector<unsigned> types = [] {
        std::vector<unsigned> t;
#define FUZZ_TYPE(index, name) t.push_back(index);
        SCANLIB_READER_PACKET_TYPES(FUZZ_TYPE)
#undef FUZZ_TYPE
        return t;
    }();
    return types;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) return 0;
    const auto& types = reader_types();
    const unsigned type = types[(data[0] | (data[1] << 8)) % types.size()];
    data += 2;
    size -= 2;
    const auto& l = scanlib::packet_layouts[type];
    std::size_t n = std::min(size / 4, testsupport::working_size(type));
    std::vector<unsigned> words(std::max<std::size_t>(n, l.min_words), 0u);
    if (n) std::memcpy(words.data(), data, n * 4);
    for (const bool braceless : {false, true}) {
        const std::string error = testsupport::round_trip(type, words, braceless);
        if (!error.empty()) {
            std::fprintf(stderr, "%s%s: %s\n", scanlib::package_id::name_from_type[type].first.c_str(),
                         braceless ? " braceless" : "", error.c_str());
            std::abort();
        }
    }
    return 0;
}
