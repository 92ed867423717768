// Packet text by id: one switch over the type indices lays the type's view
// over the caller's words and runs the type's generated text writer or reader.
#include "scanlib/pkttext.hpp"

#include "scanlib/pktprinter.hpp"
#include "scanlib/pktreaders.hpp"
#include "scanlib/streamflags.hpp"

#include <algorithm>
#include <cstdint>
#include <ios>
#include <stdexcept>
#include <string>

namespace scanlib {
namespace {

using tr = std::istream::traits_type;

// ---------------------------------------------------------------- writing

template <template <class> class P>
void write_typed(const unsigned int* first, const unsigned int* last, std::ostream& os)
{
    using view = P<unsigned int const*>;
    if constexpr (view::kind == detail::payload_kind::fixed) {
        // The read view would pad a short packet with zeros; its text would
        // show fields the packet does not have. The fields lie in the first
        // min_words words, which is all the view is given.
        static_assert(view::min_words >= detail::words_for(view::extent_bits));
        // Too few words for the fixed fields throws range_error naming the type; words beyond
        // min_words are never printed.
        if (static_cast<std::size_t>(last - first) < view::min_words)
            throw std::range_error(std::string("Missing data for the fixed fields of ") + view::name + ".");
        const view v(first, first + view::min_words);
        os << v;
    } else {
        const view v(first, last);   // record sequence and text tail check their own bounds
        os << v;
    }
}

// Each word is written as ", " and a hex number with base prefix (zero prints as plain 0);
// read_raw reads this back.
void write_raw(const unsigned int* first, const unsigned int* last, std::ostream& os)
{
    const std::ios_base::fmtflags saved = os.flags();
    // The mask clears the old base before hex is set; the saved flags are restored afterwards so
    // the caller's later output keeps its own format.
    os.setf(std::ios_base::hex | std::ios_base::showbase, std::ios_base::basefield | std::ios_base::showbase);
    for (const unsigned int* w = first; w != last; ++w) os << ", " << *w;
    os.flags(saved);
}

// ---------------------------------------------------------------- reading

// The parameter text: the 32-bit field, then one character per record, taken
// with the standard character extraction.
void read_parameters(std::istream& is, tvk_parameters<unsigned int*>& v)
{
    // Braced text is ", f1, [{c}, {c}]"; braceless text is ", f1, c, c", where ", " alone up to
    // the line end means no records.
    const std::istream::sentry se(is);
    if (!se) return;
    is >> ',';
    textin::read_value(is, v.f1);
    auto& seq = v.seq;
    const bool braceless = is_tvk_braceless(is);
    if (!braceless) {
        is >> ',';
        is >> '[';
        is >> std::ws;
    }
    // The count restarts at zero, and the loop stops at the first character that is neither ','
    // nor '{', leaving that character in the stream.
    seq.element_count = 0;
    while (is.rdstate() == std::ios_base::goodbit) {
        const tr::int_type c = is.peek();
        if (!tr::eq_int_type(c, tr::to_int_type(',')) && !tr::eq_int_type(c, tr::to_int_type('{'))) break;
        if (braceless && seq.element_count == 0) {
            // ", " alone up to the line end: a packet without records.
            is.ignore();
            if (textin::only_blanks_to_line_end(is)) break;
        } else {
            is >> (braceless ? ',' : '{');
        }
        // A record beyond the view's capacity fails the stream instead of writing past the words
        // that read_typed sized.
        if (seq.element_count >= seq.capacity()) {
            is.setstate(std::ios_base::failbit);
            break;
        }
        ++seq.element_count;
        char ch = 0;
        is >> ch;
        seq[seq.element_count - 1].r1 = ch;
        if (!braceless) {
            is >> '}';
            // The comma between braced records is optional, so "{a}{b}" reads like "{a}, {b}".
            if (tr::eq_int_type(is.peek(), tr::to_int_type(','))) is.ignore();
            is >> std::ws;
        }
    }
    if (!braceless) is >> ']';
}

// The UTF-8 parameter packet: the 32-bit field, then its text as the writer
// gives it: ", " and the bytes up to the line end, or braceless one byte per
// item, each behind ", ".
void read_json(std::istream& is, json_parameters<unsigned int*>& v, std::size_t& length)
{
    // Zeroed first, so every early return leaves read_typed sizing the packet to its two-word
    // minimum.
    length = 0;
    const std::istream::sentry se(is);
    if (!se) return;
    is >> ',';
    textin::read_value(is, v.f1);
    if (!is.good()) return;
    std::string text;
    if (!is_tvk_braceless(is)) {
        is >> ',';
        if (!is.good()) return;
        // Exactly one space follows the comma; every byte after it is kept verbatim, blanks and
        // commas included, up to the newline or end of input.
        if (!tr::eq_int_type(is.get(), tr::to_int_type(' '))) {
            is.setstate(std::ios_base::failbit);
            return;
        }
        for (;;) {
            const tr::int_type c = is.peek();
            if (tr::eq_int_type(c, tr::eof()) || tr::eq_int_type(c, tr::to_int_type('\n'))) break;
            // Text longer than the view's capacity fails the stream rather than being cut short.
            if (text.size() >= v.utf8seq.capacity()) {
                is.setstate(std::ios_base::failbit);
                return;
            }
            text.push_back(tr::to_char_type(is.get()));
        }
    } else {
        // Each braceless item is ", " and one byte; first allows a lone ", " at the line end to
        // stand for empty text.
        bool first = true;
        while (tr::eq_int_type(is.peek(), tr::to_int_type(','))) {
            is.ignore();
            if (!tr::eq_int_type(is.get(), tr::to_int_type(' '))) {
                is.setstate(std::ios_base::failbit);
                return;
            }
            const tr::int_type c = is.peek();
            if (tr::eq_int_type(c, tr::eof()) || tr::eq_int_type(c, tr::to_int_type('\n'))) {
                // ", " alone is the empty text; anywhere else an item is missing.
                if (!first) is.setstate(std::ios_base::failbit);
                break;
            }
            if (text.size() >= v.utf8seq.capacity()) {
                is.setstate(std::ios_base::failbit);
                return;
            }
            text.push_back(tr::to_char_type(is.get()));
            first = false;
        }
    }
    if (text.find('\0') != std::string::npos) {
        is.setstate(std::ios_base::failbit);   // a NUL would end the text early
        return;
    }
    v.utf8seq.assign(text);
    length = text.size();
}

template <template <class> class P>
void read_typed(std::vector<unsigned int>& words, std::istream& is, std::size_t working)
{
    using view = P<unsigned int*>;
    // Grown to the working size before the view is laid over it, so the reader has room; words
    // added by resize are zero.
    words.resize(working);
    view v(words.data(), words.data() + words.size());
    std::size_t used = 0;
    if constexpr (std::is_same_v<view, json_parameters<unsigned int*>>) {
        std::size_t length = 0;
        read_json(is, v, length);
        // With empty text the max still gives 2 words.
        used = std::max<std::size_t>(2, 1 + detail::words_for(8ull * length));   // the length field and a text word at least
    } else {
        if constexpr (std::is_same_v<view, tvk_parameters<unsigned int*>>)
            read_parameters(is, v);
        else
            is >> v;
        // Fixed types keep the words of their extent whatever was read; sequences keep the size
        // the view reports for the record count read.
        if constexpr (view::kind == detail::payload_kind::fixed)
            used = detail::words_for(view::extent_bits);
        else
            used = v.size_in_words();
    }
    words.resize(used);
}

// Appends hex words while the next character is ','; it does not clear words first, and it leaves
// the first other character in the stream.
void read_raw(std::vector<unsigned int>& words, std::istream& is)
{
    const std::istream::sentry se(is);
    if (!se) return;
    const std::ios_base::fmtflags saved = is.flags();
    is.setf(std::ios_base::hex, std::ios_base::basefield);
    while (is.good() && tr::eq_int_type(is.peek(), tr::to_int_type(','))) {
        is >> ',';
        unsigned int w = 0;
        is >> w;
        words.push_back(w);
    }
    is.flags(saved);
}

} // namespace

namespace detail {

// Words a reader is given before the packet is trimmed: 0 for type 0 or out of range, 1 for empty
// types, and extent_bits / 32 + 1 for fixed types, e.g. 96 bits gives 4.
std::size_t text_working_size(unsigned type)
{
    if (type == 0 || type >= packet_layouts.size()) return 0;
    switch (type) {
    // Three fixed types whose readers are given more room than one word.
    case package_id::packed_key_laser_shot_2angles_rad: return 5;
    case package_id::sbl_dg_header_hr: return 7;
    case package_id::scan_rect_fov_1: return 8;
    default: break;
    }
    const packet_layout& l = packet_layouts[type];
    switch (l.kind) {
    case payload_kind::none: return 1;
    case payload_kind::fixed: return l.extent_bits / 32 + 1;
    case payload_kind::utf8: return 250002;
    case payload_kind::sequence: break;
    }
    // Computed in 64 bits so the limit times the record size cannot wrap, e.g. var_start 64, 100
    // records of 32 bits: 3264 / 32 + 1 = 103 words.
    return static_cast<std::size_t>((l.var_start + std::uint64_t{l.element_limit} * l.record_bits) / 32 + 1);
}

} // namespace detail

// Types with a generated writer print their fields, empty types print nothing, and both return
// true; any other type prints raw hex and returns false, so false marks a raw payload.
template <class C, class T, class W>
bool pktschema_write(W* first, W* last, unsigned main, unsigned sub, std::basic_ostream<C, T>& os)
{
    const unsigned type = package_id(main, sub);
    switch (type) {
#define SCANLIB_PKTTEXT_WRITE(index, name)                                                             \
    case index:                                                                                        \
        write_typed<name>(first, last, os);                                                            \
        return true;
        SCANLIB_PAYLOAD_PACKET_TYPES(SCANLIB_PKTTEXT_WRITE)
#undef SCANLIB_PKTTEXT_WRITE
#define SCANLIB_PKTTEXT_EMPTY(index, name) case index:
        SCANLIB_EMPTY_PACKET_TYPES(SCANLIB_PKTTEXT_EMPTY)
#undef SCANLIB_PKTTEXT_EMPTY
        return true;
    default:
        write_raw(first, last, os);
        return false;
    }
}

// Generated readers get the working size, empty types give no words, and any other type is read as
// raw hex; the result is good(), so failure and end of input both give false.
template <class C, class T, class W>
bool pktschema_read(std::vector<W>& words, unsigned main, unsigned sub, std::basic_istream<C, T>& is)
{
    const unsigned type = package_id(main, sub);
    switch (type) {
#define SCANLIB_PKTTEXT_READ(index, name)                                                              \
    case index:                                                                                        \
        read_typed<name>(words, is, detail::text_working_size(index));                                 \
        break;
        SCANLIB_PAYLOAD_PACKET_TYPES(SCANLIB_PKTTEXT_READ)
#undef SCANLIB_PKTTEXT_READ
#define SCANLIB_PKTTEXT_EMPTY(index, name) case index:
        SCANLIB_EMPTY_PACKET_TYPES(SCANLIB_PKTTEXT_EMPTY)
#undef SCANLIB_PKTTEXT_EMPTY
        words.clear();
        break;
    default:
        read_raw(words, is);
        break;
    }
    return is.good();
}

// Only these instantiations exist for other translation units: char streams with unsigned int
// words.
template bool pktschema_write<char, std::char_traits<char>, unsigned int const>(
    unsigned int const*, unsigned int const*, unsigned, unsigned, std::ostream&);
template bool pktschema_read<char, std::char_traits<char>, unsigned int>(
    std::vector<unsigned int>&, unsigned, unsigned, std::istream&);

} // namespace scanlib

namespace std {

// Depends on the package_id extractor having just stored the id in the stream's iwords, so the id
// must be extracted immediately before the packet.
istream& operator>>(istream& is, scanlib::tvk_packet& packet)
{
    const bool unknown = is.iword(scanlib::stream_unknown_idx) != 0;
    const auto main = static_cast<std::uint32_t>(is.iword(scanlib::stream_id_main_idx));
    const auto sub = static_cast<std::uint32_t>(is.iword(scanlib::stream_id_sub_idx));
    // An "unknown" id has its payload read as id 0.0; the main.sub from the text is put back only
    // once the read succeeds.
    const scanlib::package_id read_id = unknown ? scanlib::package_id(0, 0) : scanlib::package_id(main, sub);
    packet.id = read_id;
    std::vector<unsigned int> local;
    if (scanlib::pktschema_read(local, read_id.main, read_id.sub, is)) {
        packet.words.assign(local.begin(), local.end());
        if (packet.words.empty()) {
            packet.begin = packet.end = nullptr;
        } else {
            // begin and end point into packet.words, so they must be reset whenever words is
            // reassigned or grows.
            packet.begin = packet.words.data();
            packet.end = packet.words.data() + packet.words.size();
        }
        if (unknown) packet.id = scanlib::package_id(main, sub);
    } else {
        // On failure the packet is left empty with id 0.0, and the failbit tells the caller.
        packet.id = scanlib::package_id(0, 0);
        packet.words.clear();
        packet.begin = packet.end = nullptr;
        is.setstate(ios_base::failbit);
    }
    return is;
}

} // namespace std
