// The packet printer: one text line per packet. The writers and handlers of
// the packet types with a payload are generated (pkttext_K.cpp) from the
// writer in pktprinter_text.hpp; the rest is here.
#include "scanlib/pktprinter.hpp"

#include "pktprinter_text.hpp"

#include <locale>
#include <ostream>

namespace scanlib {

namespace textout {

bool direct_ok(std::ostream& os)
{
    constexpr std::ios_base::fmtflags own_form =
        std::ios_base::showpos | std::ios_base::uppercase | std::ios_base::unitbuf;
    if (!os.good() || (os.flags() & own_form) != 0 || os.width() != 0 || os.tie() != nullptr) return false;
#if defined(__GLIBCXX__)
    // The stream's own locale by reference: no copy (two atomic counts) per line.
    return os._M_getloc() == std::locale::classic();
#else
    return os.getloc() == std::locale::classic();
#endif
}

} // namespace textout

namespace {

// Sets hex and showbase for the words of an unknown packet; the caller's
// flags are back on every exit, also when the stream throws.
class hex_words {
public:
    explicit hex_words(std::ostream& os) : os_(os), flags_(os.flags())
    {
        os_.flags((flags_ & ~std::ios_base::basefield) | std::ios_base::hex | std::ios_base::showbase);
    }
    ~hex_words() { os_.flags(flags_); }
    hex_words(const hex_words&) = delete;
    hex_words& operator=(const hex_words&) = delete;

private:
    std::ostream& os_;
    std::ios_base::fmtflags flags_;
};

} // namespace

ostream_packets::ostream_packets(std::ostream* os) noexcept : basic_packets(), out_(os), id_() {}

ostream_packets::~ostream_packets() = default;

void ostream_packets::on_id(const package_id& id, const basic_package<unsigned int const*>&) { id_ = id; }

#define SCANLIB_EMPTY_HANDLER(index, name)                                                             \
    void ostream_packets::on_##name(const name<unsigned int const*>&)                                  \
    {                                                                                                  \
        if (out_ != nullptr) textout::print_line<void>(*out_, id_, nullptr);                           \
        pending = false;                                                                               \
    }
SCANLIB_EMPTY_PACKET_TYPES(SCANLIB_EMPTY_HANDLER)
#undef SCANLIB_EMPTY_HANDLER

void ostream_packets::on_unknown(unsigned int main, unsigned int sub, unsigned int const* const& begin,
                                 unsigned int const* const& end)
{
    if (out_ != nullptr) {
        std::ostream& os = *out_;
        os << package_id(main, sub);
        {
            const hex_words hex(os);
            for (const unsigned int* w = begin; w < end; ++w) os << ", " << *w;
        }
        os.put(os.widen('\n'));
        os.flush();
    }
    pending = false;
}

} // namespace scanlib
