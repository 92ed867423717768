// The packet decoder: header word, revision steps, length checks and the
// dispatch to one handler per packet type.
#include "scanlib/pktdecoder.hpp"

#include "pktschema_kinds.hpp"

#include <stdexcept>
#include <string>

namespace scanlib {

packet_error::packet_error(unsigned int main, unsigned int sub, const std::string& message,
                           const std::string& file, unsigned int line)
    : scanlib_exception(package_id(main, sub).string() + ": " + message, file, line)
{
}

namespace {

// Source line of each type's length check; its element-limit check reports
// the line three below.
constexpr unsigned check_lines[] = {SCANLIB_CHECK_LINES};
static_assert(std::size(check_lines) == 267);

constexpr unsigned header_code_full_id = 0xFF;
constexpr unsigned header_code_void_data = 0xFE;
constexpr unsigned header_code_crc32_check = 0xFD;

// The length checks of one bound view, against the packet's decoded id.
template <class View>
void check_lengths_of(const View& v, const unsigned* payload, const unsigned* end, const package_id& id)
{
    const unsigned line = check_lines[View::type_index];
    if (static_cast<std::size_t>(end - payload) < v.size_in_words())
        throw packet_error(id.main, id.sub, "missing packet data", "pktschema", line);
    if constexpr (View::kind == detail::payload_kind::sequence) {
        if (v.seq.size() > View::element_limit)
            throw packet_error(id.main, id.sub, "sequence too long " + std::to_string(v.seq.size()), "pktschema",
                               line + 3);
    }
}

} // namespace

void apply_header(lookup_table& lookup, const unsigned int* payload, const unsigned int* end)
{
    if (end - payload < 12) throw std::range_error("Missing data for sequence.");
    const std::size_t n = static_cast<std::size_t>(end - payload) - 12;
    for (std::size_t k = 1; k <= n; ++k) {
        const unsigned w = payload[11 + k];
        lookup.assign(lookup_table::id(w >> 16, w & 0xFFFFu), static_cast<unsigned char>(k % 256));
    }
}

std::size_t write_header(const lookup_table& table, const package_id& id, unsigned int* out)
{
    if (id == package_id(65535, 65535)) {
        out[0] = 0xFFFFFF00u | header_code_void_data;
        return 1;
    }
    if (id == package_id(50, 0)) {
        out[0] = 0xFFFFFF00u | header_code_crc32_check;
        return 1;
    }
    const unsigned code = table.code_of(id);
    // The code counts only while it still stands for this id: a header list
    // of more than 256 ids gives an earlier entry's code to a later id, and
    // readers decode the code as that later id.
    if (code >= 1 && code <= 252 && table.ids[code - 1u] == lookup_table::id(id)) {
        out[0] = 0xFFFFFF00u | code;
        return 1;
    }
    out[0] = 0xFFFFFF00u | header_code_full_id;
    out[1] = (id.main << 16) | (id.sub & 0xFFFFu);
    return 2;
}

basic_packets::basic_packets()
    : selector(select_all),
      current_id(),
      dispatch_count(0),
      check_lengths(false),
      pending(false),
      dispatch_result(0)
{
}

basic_packets::~basic_packets() = default;

std::uint8_t basic_packets::on_dispatch(unsigned int const* const& begin, unsigned int const* const& end)
{
    // A range without header word, or without the id word its code announces,
    // is no packet: nothing is read from it.
    package_id decoded;
    const unsigned int* const payload = read_header(lookup, begin, end, decoded);
    if (payload == nullptr) return dispatch_result;
    const std::uint32_t main = decoded.main;
    std::uint32_t sub = decoded.sub;
    const basic_package<unsigned int const*> package{decoded, begin, payload, end};
    const package_id& id = package.id;

    ++dispatch_count;
    pending = true;

    // Revision steps: the packet's own id first, then each older known
    // revision of its kind, newest first; each type is offered at most once.
    // Kinds whose type does not depend on the sub, and unknown ids, get one step.
    const detail::kind_row* kind = detail::find_kind(id.main);
    std::uint32_t older = 0;   // revisions still to offer after this step
    if (kind != nullptr && kind->count > 1) older = id.sub < kind->count ? id.sub : kind->count - 1u;
    for (;;) {
        current_id = package_id(main, sub);
        const std::uint32_t t =
            kind == nullptr ? 0u : detail::revision_types[kind->first + (sub < kind->count ? sub : kind->count - 1u)];
        bool offer = selector[t];
        if (t == package_id::void_data) pending = false;
        if (offer) {
            on_id(current_id, package);
            switch (t) {
#define SCANLIB_TYPE_STEP(index, name)                                                                 \
    case index: {                                                                                      \
        const name<unsigned int const*> view(payload, end);                                           \
        if constexpr (index == package_id::header) apply_header(lookup, payload, end);               \
        if (check_lengths) check_lengths_of(view, payload, end, id);                                   \
        on_##name(view);                                                                               \
        break;                                                                                         \
    }
                SCANLIB_PACKET_TYPES(SCANLIB_TYPE_STEP)
#undef SCANLIB_TYPE_STEP
            default:
                on_unknown(id.main, id.sub, payload, end);
                break;
            }
        }
        if (!pending || older == 0) break;
        sub = --older;
    }
    return dispatch_result;
}

void basic_packets::on_id(const package_id&, const basic_package<unsigned int const*>&) {}

#define SCANLIB_DEFAULT_HANDLER(index, name)                                                           \
    void basic_packets::on_##name(const name<unsigned int const*>&) {}
SCANLIB_PACKET_HANDLERS(SCANLIB_DEFAULT_HANDLER)
#undef SCANLIB_DEFAULT_HANDLER

void basic_packets::on_unknown(unsigned int, unsigned int, unsigned int const* const&, unsigned int const* const&) {}

} // namespace scanlib
