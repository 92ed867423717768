// Packet text reading of arbitrary text: the id part through the id
// extractor, then the reader of the id's type into a buffer of exactly the
// type's working size (any store past it is caught by the sanitizer). The
// first byte picks the braceless flag and a stream whose unnamed locale
// parses like the classic one. No exception may leave a reader.
#include "../../tests/support/text_readers.hpp"

#include <cstdint>
#include <cstdlib>
#include <locale>
#include <memory>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1) return 0;
    const std::uint8_t mode = data[0];
    std::istringstream is(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    if (mode & 1) scanlib::set_tvk_braceless(is);
    if (mode & 2) is.imbue(std::locale(std::locale::classic(), new std::numpunct<char>()));
    // Several lines, one packet each, as a reader of a text file takes them.
    for (int line = 0; line < 8 && is.good(); ++line) {
        scanlib::package_id id;
        is >> id;
        if (!is) return 0;
        const unsigned type = static_cast<scanlib::package_id::type>(id);
        if (!testsupport::has_reader(type)) return 0;
        const std::size_t n = testsupport::working_size(type);
        const std::unique_ptr<unsigned[]> words(new unsigned[n]());
        const auto o = testsupport::read_packet(type, is, words.get(), n);
        if (testsupport::has_sequence(type) && (o.count > o.capacity || (o.touched && o.highest >= o.capacity)))
            std::abort();
        if (o.kept > n) std::abort();
    }
    return 0;
}
