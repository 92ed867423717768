// Round trip over every packet type with a text reader, in both variants,
// with no record, one and several: random payload words (non-finite floats
// and quote bytes replaced), printed by the writer and read into a fresh
// buffer of the working size, give back the bits of every member and print
// the same line again.
#include "reader_support.hpp"

#include "scanlib/pktprinter.hpp"
#include "scanlib/pktreaders.hpp"
#include "scanlib/streamflags.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

template <class F>
std::uint64_t raw(const F& f)
{
    return binary::detail::fetch<F::bits>(f.words(), f.position());
}

// Makes a packet printable in a form that reads back: finite floats, no
// double quote inside a char text.
struct sanitize {
    template <class F>
        requires scanlib::detail::is_field<F>::value
    void operator()(F& f) const
    {
        using V = typename F::value_type;
        if constexpr (std::is_floating_point_v<V>)
            if (!std::isfinite(f.get())) f = V(1.25);
    }
    template <class V, unsigned N, class B, unsigned O, class It>
    void operator()(binary::array<V, N, B, O, It>& a) const
    {
        for (unsigned i = 0; i < N; ++i) {
            auto e = a[i];
            if constexpr (std::is_same_v<V, char>) {
                if (e.get() == '"') e = 'q';
            } else {
                (*this)(e);
            }
        }
    }
    template <class It, template <class> class Rec, unsigned S, unsigned E>
    void operator()(scanlib::detail::sequence<It, Rec, S, E>& seq) const
    {
        for (std::uint64_t i = 0; i < seq.element_count; ++i) {
            Rec<It> r = seq[i];
            Rec<It>::members(*this, r);
        }
    }
};

// Compares the members of the packet printed (a) and the packet read (b).
struct compare {
    std::string where;

    template <class F, class G>
        requires scanlib::detail::is_field<F>::value
    void operator()(const F& a, const G& b) const
    {
        EXPECT_EQ(raw(a), raw(b)) << where << " field at bit " << a.position();
    }
    template <class V, unsigned N, class B, unsigned O, class It, class It2>
    void operator()(const binary::array<V, N, B, O, It>& a, const binary::array<V, N, B, O, It2>& b) const
    {
        bool ended = false;
        for (unsigned i = 0; i < N; ++i) {
            std::uint64_t want = raw(a[i]);
            if constexpr (std::is_same_v<V, char>) {
                // The writer stops at the first NUL; the reader fills with 0.
                if (want == 0) ended = true;
                if (ended) want = 0;
            }
            EXPECT_EQ(want, raw(b[i])) << where << " array at bit " << O << " element " << i;
        }
    }
    template <class It, class It2, template <class> class Rec, unsigned S, unsigned E>
    void operator()(const scanlib::detail::sequence<It, Rec, S, E>& a,
                    const scanlib::detail::sequence<It2, Rec, S, E>& b) const
    {
        ASSERT_EQ(a.element_count, b.element_count) << where;
        for (std::uint64_t i = 0; i < a.element_count; ++i) {
            const Rec<It> ra = a[i];
            const Rec<It2> rb = b[i];
            Rec<It>::members(*this, ra, rb);
        }
    }
};

template <class W, class R>
void check_type(unsigned type, std::mt19937& gen)
{
    const auto& l = scanlib::packet_layouts[type];
    const bool seq = l.kind == scanlib::detail::payload_kind::sequence;
    for (const unsigned records : {0u, 1u, 3u}) {
        if (!seq && records != 0) continue;
        const std::size_t n = seq ? scanlib::detail::words_for(l.var_start + std::uint64_t{l.record_bits} * records)
                                  : l.min_words;
        std::vector<unsigned> src(std::max<std::size_t>(n, l.min_words));
        for (auto& w : src) w = static_cast<unsigned>(gen());
        {
            W w(src.data(), src.data() + src.size());
            W::members(sanitize{}, w);
        }
        const R printed(src.data(), src.data() + src.size());
        for (const bool braceless : {false, true}) {
            const std::string where = std::string(R::name) + (braceless ? " braceless, " : ", ") +
                                      std::to_string(records) + " records";
            std::ostringstream os;
            if (braceless) scanlib::set_tvk_braceless(os);
            os << printed << '\n';
            std::istringstream is(os.str());
            if (braceless) scanlib::set_tvk_braceless(is);
            std::vector<unsigned> dst(readtest::working_size(type), 0u);
            W target(dst.data(), dst.data() + dst.size());
            is >> target;
            ASSERT_EQ(is.rdstate(), std::ios_base::goodbit) << where << ": " << os.str();
            ASSERT_EQ(is.get(), '\n') << where;
            const R back(dst.data(), dst.data() + target.size_in_words());
            R::members(compare{where + ": " + os.str()}, printed, back);
            std::ostringstream again;
            if (braceless) scanlib::set_tvk_braceless(again);
            again << back << '\n';
            EXPECT_EQ(again.str(), os.str()) << where;
            if constexpr (requires { target.seq; }) {
                EXPECT_EQ(target.seq.touched, printed.seq.element_count != 0) << where;
                if (target.seq.touched) {
                    EXPECT_EQ(target.seq.highest_index + 1, printed.seq.element_count) << where;
                }
            }
        }
    }
}

TEST(PacketTextReaders, EveryTypeReadsBackWhatItsWriterPrints)
{
    std::mt19937 gen(20261217);
    unsigned types = 0;
#define READTEST_TYPE(index, name)                                                                     \
    check_type<scanlib::name<unsigned int*>, scanlib::name<unsigned int const*>>(index, gen);          \
    ++types;
    SCANLIB_READER_PACKET_TYPES(READTEST_TYPE)
#undef READTEST_TYPE
    EXPECT_EQ(types, 249u);
}

} // namespace
