// Buffered reading of arbitrary bytes with the header scan on: the first
// bytes choose how the source cuts its deliveries, the request sizes and what
// the stand-in header override does; the rest is the stream. Every byte is
// delivered once, except those the override reads, and the position counts both.
#include "scanlib/connection.hpp"
#include "scanlib/metapatch.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

std::uint8_t override_mode = 0;
std::uint64_t override_reads = 0;

class source : public scanlib::basic_rconnection {
public:
    source(std::string data, std::size_t piece, const std::string& text)
        : basic_rconnection(text), data_(std::move(data)), piece_(piece)
    {
    }

protected:
    std::uint64_t more_input(void* dest, std::uint64_t n) override
    {
        std::size_t k = std::min<std::size_t>({static_cast<std::size_t>(n), piece_, data_.size() - at_});
        data_.copy(static_cast<char*>(dest), k, at_);
        at_ += k;
        if (k == 0) eof = true;
        return k;
    }

private:
    std::string data_;
    std::size_t piece_;
    std::size_t at_ = 0;
};

} // namespace

void metapatch(std::shared_ptr<scanlib::basic_rconnection> in,
               std::shared_ptr<scanlib::basic_wconnection> out, const std::string&)
{
    char buf[64];
    std::size_t want = override_mode % 24;
    in->read(buf, want);
    override_reads += in->gcount;
    switch (override_mode / 24 % 4) {
    case 0: throw std::runtime_error("override failed");
    case 1: out->write(buf, std::min<std::uint64_t>(in->gcount, 5)); break;
    default:
        out->write("\xff\xff\xff\xff\x00\x00\x01\x00", 8);
        out->write("replacement", 11);
        break;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3) return 0;
    std::size_t piece = data[0] % 17 + 1;
    std::size_t request = data[1] % 29 + 1;
    override_mode = data[2];
    override_reads = 0;
    std::string stream(reinterpret_cast<const char*>(data) + 3, size - 3);

    auto c = std::make_shared<source>(stream, piece, "{}");
    std::uint64_t delivered = 0;
    char buf[64];
    for (std::size_t guard = 0; guard < 4 * size + 64; ++guard) {
        try {
            std::uint64_t k = c->readsome(buf, request);
            if (k == 0) break;
            delivered += k;
        } catch (const std::exception&) {
        }
    }
    if (c->tellg() != delivered + override_reads) __builtin_trap();
    if (override_mode / 24 % 4 < 2 && delivered + override_reads < stream.size()) __builtin_trap();
    return 0;
}
