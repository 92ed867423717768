// The per-type code of the catalogue-wide checks of printer_test.cpp, for the
// types of one catalogue part (tests/support/catalogue_parts.hpp).
#include "printer_test.hpp"
#include "scanlib/pktprinter.hpp"

#include "scanlib/streamflags.hpp"

#include "../support/catalogue_parts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace printer_test {

namespace {

// Lays the given bits of a word array over each catalogue member, record and
// text byte of a view; what is left uncovered is never printed.
struct coverage {
    // One flag per bit of the word array, 32 per word, set for each bit some member reads.
    std::vector<bool>* bits;

    // Marks bits [from, from + n); bits past the vector's end are skipped, so callers may ask
    // beyond it.
    void mark(std::uint32_t from, unsigned n) const
    {
        for (unsigned k = 0; k < n; ++k)
            if (from + k < bits->size()) (*bits)[from + k] = true;
    }
    template <class V, class B, unsigned O, class It, class... R>
    void operator()(const binary::field<V, B, O, It, R...>& f) const
    {
        // Bit offset of the field's word within the array: a field in the third word (f.words() -
        // first == 2) starts at 64 plus its position.
        const auto base = static_cast<std::uint32_t>(32 * (f.words() - first));
        mark(base + f.position(), B::bits);
    }
    template <class V, unsigned N, class B, unsigned O, class It>
    void operator()(const binary::array<V, N, B, O, It>& a) const
    {
        for (unsigned i = 0; i < N; ++i) (*this)(a[i]);
    }
    template <class It, template <class> class Rec, unsigned S, unsigned E>
    void operator()(const scanlib::detail::sequence<It, Rec, S, E>& s) const
    {
        // Lets each record hand its members back to this same visitor, so record fields are marked
        // through the field and array overloads.
        for (std::uint64_t i = 0; i < s.size(); ++i) {
            const Rec<It> r = s[i];
            Rec<It>::members(*this, r);
        }
    }
    template <class It>
    void operator()(const scanlib::detail::utf8_text<It>&) const
    {
        // A text covers everything from the second word on; n is the whole size and mark clips the
        // overrun at the end.
        mark(32, static_cast<unsigned>(bits->size()));
    }
    // Start of the word array, the reference for the word offsets computed above.
    const unsigned* first;
};

template <class View>
std::string text_of(const unsigned* b, const unsigned* e, bool braceless)
{
    const View v(b, e);
    std::ostringstream os;
    if (braceless) scanlib::set_tvk_braceless(os);
    os << v;
    return os.str();
}

template <unsigned Index, template <class> class P>
void check_uncovered_if(const char* name, std::mt19937& gen, int& types)
{
    if constexpr (testsupport::in_this_part(Index)) {
        using view = P<unsigned const*>;
        // Sequence types get three words beyond their minimum so some records exist to cover; at
        // least two words are kept so that small payloads still have bits to vary.
        const std::size_t n = view::min_words + (view::kind == scanlib::detail::payload_kind::sequence ? 3 : 0);
        std::vector<unsigned> a(std::max<std::size_t>(n, 2));
        for (auto& w : a) w = static_cast<unsigned>(gen());
        std::vector<bool> covered(32 * a.size());
        const view v(a.data(), a.data() + a.size());
        view::members(coverage{&covered, a.data()}, v);
        std::vector<unsigned> b = a;
        unsigned flipped = 0;
        // Every uncovered bit is cleared in a and set in b, while covered bits keep the same
        // random value in both; equal texts then show that no uncovered bit reaches the printer.
        for (std::size_t k = 0; k < covered.size(); ++k)
            if (!covered[k]) {
                a[k / 32] &= ~(1u << (k % 32));
                b[k / 32] |= 1u << (k % 32);
                ++flipped;
            }
        for (bool braceless : {false, true})
            EXPECT_EQ((text_of<view>(a.data(), a.data() + a.size(), braceless)),
                      (text_of<view>(b.data(), b.data() + b.size(), braceless)))
                << name << " with " << flipped << " uncovered bits";
        ++types;
    }
}

template <unsigned Index, template <class> class P, class Info>
void check_short_if(const char* name, int& types)
{
    if constexpr (testsupport::in_this_part(Index)) {
        // Only fixed payloads: a one-word payload must print as the minimum payload with its
        // missing words zero, in both brace forms.
        if constexpr (P<unsigned const*>::kind == scanlib::detail::payload_kind::fixed) {
            const unsigned main = Info::main_id, sub = Info::sub_id;
            words full(Info::min_words, 0);
            full[0] = 0x9ABCDEF1u;
            for (bool braceless : {false, true})
                EXPECT_EQ(print(main, sub, {0x9ABCDEF1u}, braceless), print(main, sub, full, braceless)) << name;
            ++types;
        }
    }
}

} // namespace

template <>
void check_uncovered_bits<KELVOX_CATALOGUE_PART>(std::mt19937& gen, int& types)
{
// Expands to one call per payload type; in_this_part drops the other parts' types at compile time,
// so each unit instantiates only its own views.
#define SCANLIB_CHECK_UNCOVERED(index, name) check_uncovered_if<index, scanlib::name>(#name, gen, types);
    SCANLIB_PAYLOAD_PACKET_TYPES(SCANLIB_CHECK_UNCOVERED)
#undef SCANLIB_CHECK_UNCOVERED
}

template <>
void check_short_fixed<KELVOX_CATALOGUE_PART>(int& types)
{
// Same expansion for the short-payload check; types of another kind or part leave types unchanged.
#define SCANLIB_CHECK_SHORT(index, name) check_short_if<index, scanlib::name, scanlib::name##_info>(#name, types);
    SCANLIB_PAYLOAD_PACKET_TYPES(SCANLIB_CHECK_SHORT)
#undef SCANLIB_CHECK_SHORT
}

} // namespace printer_test
