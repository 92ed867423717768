// The text writer shared by all packet types: one routine walks a view's
// members in catalogue order. Included by the generated text units, which
// instantiate it per packet type; private to the pktschema module.
#pragma once

#include "scanlib/fieldtext.hpp"
#include "scanlib/pktprinter.hpp"
#include "scanlib/streamflags.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

// The small pieces of the direct path are inlined into each writer.
#define SCANLIB_TEXT_INLINE [[gnu::always_inline]] inline

namespace scanlib::textout {

// True when the stream formats exactly as std::to_chars does: ready, classic
// locale, no showpos, uppercase, width, unitbuf or tied stream. Text for such
// a stream is formatted here and handed to its buffer in pieces; any other
// stream gets every value through the standard inserters.
bool direct_ok(std::ostream& os);

// Where a writer's text goes. Direct: gathered in a small buffer and handed to
// the stream buffer whenever it fills and at the end; a refused write sets
// badbit, as the inserters do. Standard: every piece through the inserters.
class sink {
public:
    sink(std::ostream& os, bool direct) noexcept : os_(os), direct_(direct) {}
    sink(const sink&) = delete;
    sink& operator=(const sink&) = delete;

    bool direct() const noexcept { return direct_; }
    std::ostream& os() const noexcept { return os_; }
    bool braceless() const { return is_tvk_braceless(os_); }

    // A literal of the text form (separator, bracket, brace).
    template <std::size_t N>
    SCANLIB_TEXT_INLINE void lit(const char (&s)[N])
    {
        if (direct_) {
            room(N - 1);
            std::memcpy(buf_ + n_, s, N - 1);
            n_ += N - 1;
        } else {
            os_ << s;
        }
    }

    // One byte taken from the packet, unchanged.
    SCANLIB_TEXT_INLINE void raw(char c)
    {
        if (direct_) {
            room(1);
            buf_[n_++] = c;
        } else {
            os_.put(c);
        }
    }

    // A number in the guard's format: decimal integers, %.16e floats.
    template <class T>
    SCANLIB_TEXT_INLINE void number(T v)
    {
        room(number_room);
        std::to_chars_result r;
        if constexpr (std::is_floating_point_v<T>)
            r = std::to_chars(buf_ + n_, buf_ + n_ + number_room, static_cast<double>(v),
                              std::chars_format::scientific, 16);
        else
            r = std::to_chars(buf_ + n_, buf_ + n_ + number_room, v);
        n_ = static_cast<std::size_t>(r.ptr - buf_);
    }

    // The id part and the id slots of the stream (direct only); `name` is the
    // name of the packet type the id maps to.
    void id(const package_id& id, std::string_view name)
    {
        if (braceless()) {
            number(id.main);
            lit(", ");
            number(id.sub);
        } else {
            room(name.size());
            std::memcpy(buf_ + n_, name.data(), name.size());
            n_ += name.size();
            lit(" (");
            number(id.main);
            raw('.');
            number(id.sub);
            raw(')');
        }
        os_.iword(stream_id_main_idx) = static_cast<long>(id.main);
        os_.iword(stream_id_sub_idx) = static_cast<long>(id.sub);
    }

    // Hands the gathered text to the stream buffer (direct only).
    void flush()
    {
        if (n_ == 0) return;
        const std::size_t n = n_;
        n_ = 0;
        if (!os_.good()) return;
        bool refused = false;
        try {
            refused = os_.rdbuf()->sputn(buf_, static_cast<std::streamsize>(n)) != static_cast<std::streamsize>(n);
        } catch (...) {
            // As the inserters do: badbit, and the buffer's own exception when
            // the caller asked for exceptions on badbit.
            if (os_.exceptions() & std::ios_base::badbit) {
                try {
                    os_.setstate(std::ios_base::badbit);
                } catch (...) {
                }
                throw;
            }
            os_.setstate(std::ios_base::badbit);
            return;
        }
        if (refused) os_.setstate(std::ios_base::badbit);
    }

private:
    static constexpr std::size_t capacity = 1024;
    static constexpr std::size_t number_room = 32;   // "-1.2345678901234567e-308" and 20 digits fit

    SCANLIB_TEXT_INLINE void room(std::size_t k)
    {
        if (n_ + k > capacity) flush();
    }

    std::ostream& os_;
    bool direct_;
    std::size_t n_ = 0;
    char buf_[capacity];
};

// Writes the members of one view in catalogue order, each after ", ".
class member_writer {
public:
    explicit member_writer(sink& s) noexcept : s_(s) {}

    // A single field (a member, or a field of a record).
    template <class F>
    void value(const F& f) const
    {
        using V = typename F::value_type;
        if constexpr (std::is_same_v<V, char>) {
            // The one-character records of the parameter text: the byte itself.
            s_.raw(f.get());
        } else if (s_.direct()) {
            s_.number(static_cast<binary::detail::print_type_t<V>>(f.get()));
        } else {
            s_.os() << f;
        }
    }

    template <class V, class B, unsigned O, class It, class... R>
    void operator()(const binary::field<V, B, O, It, R...>& f) const
    {
        s_.lit(", ");
        value(f);
    }
    template <class V, class B, unsigned O, class It>
    void operator()(const detail::fixed_field<V, B, O, It>& f) const
    {
        s_.lit(", ");
        value(f);
    }

    // Char texts and numeric arrays.
    template <class V, unsigned N, class B, unsigned O, class It>
    void operator()(const binary::array<V, N, B, O, It>& a) const
    {
        s_.lit(", ");
        if (!s_.direct()) {
            write_array(s_.os(), N, a);
        } else if constexpr (std::is_same_v<V, char>) {
            s_.raw('"');
            for (unsigned i = 0; i < N; ++i) {
                const char c = a[i].get();
                if (c == '\0') break;
                s_.raw(c);
            }
            s_.raw('"');
        } else {
            const bool braceless = s_.braceless();
            if (!braceless) s_.lit("[ ");
            for (unsigned i = 0; i < N; ++i) {
                if (i) s_.lit(", ");
                value(a[i]);
            }
            if (!braceless) s_.lit(" ]");
        }
    }

    // The record sequence: the records the view counts that lie within its words.
    template <class It, template <class> class Rec, unsigned S, unsigned E>
    void operator()(const detail::sequence<It, Rec, S, E>& seq) const
    {
        s_.lit(", ");
        const std::uint64_t n = std::min(seq.element_count, seq.capacity());
        if (!s_.braceless()) s_.lit("[");
        for (std::uint64_t i = 0; i < n; ++i) {
            if (i) s_.lit(", ");
            if (!s_.braceless()) s_.lit("{");
            const Rec<It> rec = seq[i];
            record_writer w{this, true};
            Rec<It>::members(w, rec);
            if (!s_.braceless()) s_.lit("}");
        }
        if (!s_.braceless()) s_.lit("]");
    }

    // The UTF-8 text tail: in one piece, or one item per byte when braceless.
    template <class It>
    void operator()(const detail::utf8_text<It>& text) const
    {
        s_.lit(", ");
        const std::size_t n = text.size();
        if (!s_.braceless()) {
            if (s_.direct())
                for (std::size_t k = 0; k < n; ++k) s_.raw(text[k]);
            else
                s_.os() << text.str();
            return;
        }
        for (std::size_t k = 0; k < n; ++k) {
            if (k) s_.lit(", ");
            s_.raw(text[k]);
        }
    }

private:
    // The fields of one record, joined by ", ".
    struct record_writer {
        const member_writer* w;
        bool first;

        template <class F>
        void operator()(const F& f)
        {
            if (!first) w->s_.lit(", ");
            first = false;
            w->value(f);
        }
    };

    sink& s_;
};

template <class View>
void write_members(sink& s, const View& v)
{
    View::members(member_writer(s), v);
}

// The text writer of one packet type.
template <class View>
std::ostream& write(std::ostream& os, const View& v)
{
    if (direct_ok(os)) {
        sink s(os, true);
        write_members(s, v);
        s.flush();
        return os;
    }
    package_ostream_entry entry(os);
    if (!entry) return os;
    sink s(os, false);
    write_members(s, v);
    return os;
}

// One line of the printer: the id part, the members (none for a null view)
// and the line end, then a flush.
template <class View>
void print_line(std::ostream& os, const package_id& id, const View* v)
{
    if (direct_ok(os)) {
        sink s(os, true);
        // A typed handler is reached only for an id that maps to its type.
        if constexpr (std::is_void_v<View>)
            s.id(id, package_id::name_from_type[static_cast<package_id::type>(id)].first);
        else
            s.id(id, std::string_view(View::name));
        if constexpr (!std::is_void_v<View>) write_members(s, *v);
        s.raw(os.widen('\n'));
        s.flush();
        // What flush() does for a ready stream with no tied stream.
        if (os.good() && os.rdbuf()->pubsync() == -1) os.setstate(std::ios_base::badbit);
        return;
    }
    os << id;
    if constexpr (!std::is_void_v<View>) os << *v;
    os.put(os.widen('\n'));
    os.flush();
}

} // namespace scanlib::textout

// The writer and the printer handler of one packet type with a payload.
#define SCANLIB_TEXT_WRITER(name)                                                                      \
    std::ostream& operator<<(std::ostream& os, const name<unsigned int const*>& packet)                \
    {                                                                                                  \
        return textout::write(os, packet);                                                             \
    }                                                                                                  \
    void ostream_packets::on_##name(const name<unsigned int const*>& packet)                           \
    {                                                                                                  \
        if (out_ != nullptr) textout::print_line(*out_, id_, &packet);                                 \
        pending = false;                                                                               \
    }
