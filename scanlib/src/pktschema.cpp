// Packet ids, the packet-type table and the class selectors.
#include "scanlib/pktschema.hpp"

#include "pktschema_kinds.hpp"
#include "scanlib/fieldtext.hpp"
#include "scanlib/streamflags.hpp"

#include <istream>
#include <ostream>
#include <stdexcept>

namespace scanlib {

// Built in this order at load time: the selectors, then name_from_type, then
// id_from_name (definition order within one translation unit).
const packet_selector select_none;
// All bits set, so every packet class is selected; select_none is default-constructed and selects
// no class.
const packet_selector select_all = packet_selector().set();
// Each class selector is built from its mask from the generated tables; get_class_selector maps
// class names to these objects.
const packet_selector select_protocol(SCANLIB_SELECT_PROTOCOL);
const packet_selector select_attribute(SCANLIB_SELECT_ATTRIBUTE);
const packet_selector select_instrument(SCANLIB_SELECT_INSTRUMENT);
const packet_selector select_data(SCANLIB_SELECT_DATA);
const packet_selector select_scan(SCANLIB_SELECT_SCAN);
const packet_selector select_debug(SCANLIB_SELECT_DEBUG);
const packet_selector select_wave(SCANLIB_SELECT_WAVE);
const packet_selector select_startcond(SCANLIB_SELECT_STARTCOND);
const packet_selector select_deprecated(SCANLIB_SELECT_DEPRECATED);
const packet_selector select_lidar(SCANLIB_SELECT_LIDAR);
const packet_selector select_internal(SCANLIB_SELECT_INTERNAL);
const packet_selector select_status(SCANLIB_SELECT_STATUS);
const packet_selector select_ttip(SCANLIB_SELECT_TTIP);
const packet_selector select_packed(SCANLIB_SELECT_PACKED);
const packet_selector select_notify(SCANLIB_SELECT_NOTIFY);
const packet_selector select_legacy(SCANLIB_SELECT_LEGACY);

namespace {

// One row per type index: row 0 is "unknown" with id 0.0, and the rows after it come from
// SCANLIB_TYPE_ROWS in type-index order.
struct type_row {
    const char* name;
    std::uint32_t main;
    std::uint32_t sub;
};
constexpr type_row type_rows[] = {{"unknown", 0, 0}, SCANLIB_TYPE_ROWS};
// Ties the row count to the 267 used by name_from_type and packet_layouts, so adding a type means
// changing all three sizes together.
static_assert(std::size(type_rows) == 267);

// Entry t holds the name and id of type t, so string() and the inserter can index it with the type
// index from operator type().
std::array<std::pair<std::string, package_id>, 267> make_name_table()
{
    std::array<std::pair<std::string, package_id>, 267> table;
    for (std::size_t t = 0; t < table.size(); ++t)
        table[t] = {type_rows[t].name, package_id(type_rows[t].main, type_rows[t].sub)};
    return table;
}

} // namespace

const std::array<std::pair<std::string, package_id>, 267> package_id::name_from_type = make_name_table();
// Built from the name table by range insertion, so if two rows shared a name, the first row's id
// would be kept.
const std::map<std::string, package_id> package_id::id_from_name(package_id::name_from_type.begin(),
                                                                  package_id::name_from_type.end());

// Indexed by type index like name_from_type; row 0 is the empty layout of the unknown type, and
// text_working_size reads its sizes from these rows.
const std::array<packet_layout, 267> packet_layouts = {
    packet_layout{detail::payload_kind::none, 0, 0, 0, 0, 0}, SCANLIB_LAYOUT_ROWS};

// Uses detail::type_of: an unlisted main gives 0, and a sub past the known revisions takes the
// last one, e.g. sub 7 of a main with 3 revisions maps like sub 2.
package_id::operator type() const noexcept { return static_cast<type>(detail::type_of(main, sub)); }

// An unlisted main therefore prints as "unknown", and a newer sub prints as the name of the latest
// known revision.
std::string package_id::string() const { return name_from_type[static_cast<type>(*this)].first; }

// Writes "name (main.sub)", or "main, sub" on braceless streams, then keeps main and sub in the
// stream's iword slots as the extractor does.
std::ostream& operator<<(std::ostream& os, const package_id& id)
{
    package_ostream_entry entry(os);
    if (!entry) return os;
    if (is_tvk_braceless(os))
        os << id.main << ", " << id.sub;
    else
        os << package_id::name_from_type[static_cast<package_id::type>(id)].first << " (" << id.main << '.'
           << id.sub << ')';
    os.iword(stream_id_main_idx) = static_cast<long>(id.main);
    os.iword(stream_id_sub_idx) = static_cast<long>(id.sub);
    return os;
}

namespace {

// Reads the next character (after blanks where the stream skips them) and
// fails the stream unless it is `c`.
void expect(std::istream& is, char c)
{
    // A stream that has already failed is left as it is, so a chain of expect calls stops at the
    // first error.
    if (!is) return;
    char x = 0;
    // The character is consumed even when it is wrong; a failed extraction has already failed the
    // stream.
    if (is >> x && x != c) is.setstate(std::ios_base::failbit);
}

} // namespace

// Accepts "name (main.sub)" or braceless "main, sub"; the name must be the table name of the id
// read, or "unknown", e.g. "unknown (70000.0)" gives the default id with 70000 and 0 kept in the
// iwords.
std::istream& operator>>(std::istream& is, package_id& id)
{
    // The sentry skips leading blanks; when it fails, the failbit is set here as well.
    std::istream::sentry se(is);
    if (!se) {
        is.setstate(std::ios_base::failbit);
        return is;
    }
    std::uint32_t main = 0, sub = 0;
    std::string name;
    const bool braceless = is_tvk_braceless(is);
    if (braceless) {
        is >> main;
        expect(is, ',');
        if (is) is >> sub;
    } else {
        is >> name;
        expect(is, '(');
        if (is) is >> main;
        expect(is, '.');
        if (is) is >> sub;
        expect(is, ')');
    }
    // Requires good(), so an id that hits end of input sets eofbit and is rejected; text needs
    // something after the id.
    if (!is.good()) {
        is.setstate(std::ios_base::failbit);
        return is;
    }
    const package_id read(main, sub);
    // Braceless text is never checked against a name; named text with a name from another type
    // fails the stream.
    if (braceless || name == read.string()) {
        id = read;
        is.iword(stream_unknown_idx) = 0;
    } else if (name == "unknown") {
        id = package_id();
        is.iword(stream_unknown_idx) = 1;
    } else {
        is.setstate(std::ios_base::failbit);
        return is;
    }
    // Stored even for "unknown", so the tvk_packet extractor can restore the id given in the text.
    is.iword(stream_id_main_idx) = static_cast<long>(main);
    is.iword(stream_id_sub_idx) = static_cast<long>(sub);
    return is;
}

// Linear search over 17 names; any other name yields select_none, and a null pointer throws
// logic_error.
packet_selector get_class_selector(const char* name)
{
    if (name == nullptr) throw std::logic_error("get_class_selector: null class name");
    // The table holds pointers to the namespace-scope selectors, so a selector is copied only when
    // its name matches.
    static const std::pair<const char*, const packet_selector*> classes[] = {
        {"all", &select_all},           {"protocol", &select_protocol},   {"attribute", &select_attribute},
        {"instrument", &select_instrument}, {"data", &select_data},       {"scan", &select_scan},
        {"debug", &select_debug},       {"wave", &select_wave},           {"startcond", &select_startcond},
        {"deprecated", &select_deprecated}, {"lidar", &select_lidar},     {"internal", &select_internal},
        {"status", &select_status},     {"ttip", &select_ttip},           {"packed", &select_packed},
        {"notify", &select_notify},     {"legacy", &select_legacy}};
    const std::string_view n(name);
    for (const auto& c : classes)
        if (n == c.first) return *c.second;
    return select_none;
}

// Compared through c_str(), so a name with an embedded NUL matches only on the part before it.
packet_selector get_class_selector(const std::string& name) { return get_class_selector(name.c_str()); }

} // namespace scanlib
