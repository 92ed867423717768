// Fuzz target of the packet decoder: the input is a run of little-endian
// words split into packets at every word whose top 24 bits are all ones; the
// first byte chooses the length checks. Every delivered view is read member by
// member, records and text included.
#include "scanlib/pktdecoder.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

struct touch {
    unsigned long* sum;

    template <class V, class B, unsigned O, class It, class... R>
    void operator()(const binary::field<V, B, O, It, R...>& f) const
    {
        const V v = f.get();
        unsigned char bytes[sizeof v];
        std::memcpy(bytes, &v, sizeof v);
        for (unsigned char b : bytes) *sum += b;
    }
    template <class V, unsigned N, class B, unsigned O, class It>
    void operator()(const binary::array<V, N, B, O, It>& a) const
    {
        for (unsigned i = 0; i < N; ++i) (*this)(a[i]);
    }
    template <class It, template <class> class Rec, unsigned S, unsigned E>
    void operator()(const scanlib::detail::sequence<It, Rec, S, E>& s) const
    {
        for (std::uint64_t i = 0; i < s.size(); ++i) {
            auto r = s[i];
            Rec<It>::members(*this, r);
        }
    }
    template <class It>
    void operator()(const scanlib::detail::utf8_text<It>& t) const
    {
        for (std::size_t k = 0; k < t.size(); ++k) *sum += static_cast<unsigned char>(t[k]);
    }
};

struct reader : scanlib::basic_packets {
    unsigned long sum = 0;
#define SCANLIB_FUZZ_HANDLER(index, name)                                                              \
    void on_##name(const scanlib::name<const unsigned*>& p) override                                   \
    {                                                                                                  \
        scanlib::name<const unsigned*>::members(touch{&sum}, p);                                       \
        sum += p.size_in_words();                                                                      \
    }
    SCANLIB_PACKET_TYPES(SCANLIB_FUZZ_HANDLER)
#undef SCANLIB_FUZZ_HANDLER
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    reader r;
    r.check_lengths = (data[0] & 1) != 0;
    const std::size_t n = (size - 1) / 4;
    // Each packet in its own exact-size allocation, so that a read past its
    // end is caught by the address sanitizer.
    std::vector<unsigned> words(n);
    if (n) std::memcpy(words.data(), data + 1, n * 4);
    std::size_t start = 0;
    for (std::size_t i = 1; i <= n; ++i) {
        if (i < n && (words[i] >> 8) != 0xFFFFFFu) continue;
        const std::size_t len = i - start;
        std::unique_ptr<unsigned[]> packet(new unsigned[len]);
        std::memcpy(packet.get(), words.data() + start, len * 4);
        try {
            r.dispatch(packet.get(), packet.get() + len);
        } catch (const std::range_error&) {
        } catch (const scanlib::packet_error&) {
        }
        start = i;
    }
    return 0;
}
