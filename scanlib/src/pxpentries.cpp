// Operations on the override text of the header override: matching header
// packets against its entries through their text form, and building new
// packets from its values through the packet text reader.
#include "scanlib/metapatch.hpp"
#include "scanlib/pkttext.hpp"
#include "scanlib/streamflags.hpp"
#include "scanlib/tvkflow.hpp"

#include <boost/lexical_cast.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstring>
#include <ostream>
#include <sstream>
#include <stdexcept>

namespace pt = boost::property_tree;
using scanlib::package_id;
using scanlib::tvk_packet;

namespace {

// A node's data text as an int: white space around it allowed, nothing else;
// -1 otherwise and on overflow.
int integer(const pt::ptree& node)
{
    std::istringstream is(node.data());
    int v = 0;
    if (!(is >> v)) return -1;
    is >> std::ws;
    return is.eof() ? v : -1;
}

// First and last element of a list as integers; -1 for both when the list
// has no elements (a scalar in place of a list included).
std::pair<int, int> first_last(const pt::ptree& list)
{
    if (list.empty()) return {-1, -1};
    return {integer(list.front().second), integer(list.back().second)};
}

bool id_matches(const pt::ptree& ids, const package_id& id)
{
    const auto [main, sub] = first_last(ids);
    if (main < 0 || static_cast<unsigned>(main) != id.main) return false;
    return sub < 0 || static_cast<unsigned>(sub) == id.sub;
}

bool content_matches(const pt::ptree& pairs, const std::vector<std::string>& fields)
{
    bool result = true;
    for (const auto& pair : pairs) {
        const pt::ptree& p = pair.second;
        if (p.empty()) continue;   // no index: ignored
        const int index = integer(p.front().second);
        if (index < 0) continue;
        if (static_cast<std::size_t>(index) >= fields.size())
            throw std::runtime_error("error: bad contentID in pxp file");
        if (fields[static_cast<std::size_t>(index)] != p.back().second.data()) result = false;
    }
    return result;
}

package_id new_id(const pt::ptree& new_packet)
{
    const auto [main, sub] = first_last(new_packet.get_child("ID"));
    return package_id(static_cast<std::uint32_t>(main), static_cast<std::uint32_t>(sub));
}

// The packet of a "new_packet" member: its id and values as braceless text,
// read back with the id and packet extractors. A packet whose values do not
// fit its type comes back empty with the id 0.0.
void read_new_packet(const pt::ptree& new_packet, const package_id& id, package_id& read_id, tvk_packet& packet)
{
    std::stringstream ss;
    scanlib::set_tvk_braceless(ss);
    ss << id;
    for (const auto& value : new_packet.get_child("content")) ss << ", " << quote(value.second.data());
    ss << '\n' << std::flush;
    ss >> read_id >> packet;
}

bool is_type(const package_id& id, package_id::type t) { return static_cast<package_id::type>(id) == t; }

// A header text as compared: up to its first NUL, at most its 16 bytes.
std::string text16(const std::array<char, 16>& a)
{
    return std::string(a.data(), strnlen(a.data(), a.size()));
}

} // namespace

namespace scanlib {

template <>
header<void> tvk_cast<header<void>>(const tvk_packet& packet)
{
    if (packet.size() < 12) throw std::range_error("Missing data for sequence.");
    const header<unsigned int const*> view(packet.begin, packet.end);
    header<void> copy;
    header<void>::members(detail::copy_value, copy, view);
    return copy;
}

} // namespace scanlib

std::vector<std::string> parse_tvk_fields(const package_id& id, const tvk_packet& packet)
{
    std::stringstream ss;
    scanlib::set_tvk_braceless(ss);
    ss << id;
    scanlib::pktschema_write(packet.begin, packet.end, packet.id.main, packet.id.sub, ss);
    std::vector<std::string> fields;
    std::string token;
    bool quoted = false;
    char c = 0;
    while (ss >> c) {
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            fields.push_back(token);
            token.clear();
        } else {
            token.push_back(c);
        }
    }
    fields.push_back(token);
    if (fields.size() > 2) fields.erase(fields.begin(), fields.begin() + 2);
    return fields;
}

bool verified(const package_id& id, const tvk_packet& packet, pt::ptree& entries)
{
    for (const auto& entry : entries) {
        if (!id_matches(entry.second.get_child("ID"), id)) continue;
        return content_matches(entry.second.get_child("contentID"), parse_tvk_fields(id, packet));
    }
    return false;
}

bool replaced(package_id& id, tvk_packet& packet, pt::ptree& entries)
{
    if (entries.empty()) return true;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        const auto selector = it->second.get_child_optional("existing_packet_identification");
        if (!selector) continue;
        if (!id_matches(selector->get_child("ID"), id)) continue;
        if (!content_matches(selector->get_child("contentID"), parse_tvk_fields(id, packet))) continue;
        const pt::ptree new_packet = it->second.get_child("new_packet", pt::ptree());
        if (new_packet.empty()) {
            entries.erase(it);
            return false;
        }
        const package_id wanted = new_id(new_packet);
        if (is_type(wanted, package_id::unknown))
            throw std::runtime_error("error: unknown id for new packet in pxp file");
        package_id read_id;
        tvk_packet fresh;
        read_new_packet(new_packet, wanted, read_id, fresh);
        entries.erase(it);
        if (is_type(wanted, package_id::header)) {
            if (!is_type(id, package_id::header))
                throw std::runtime_error("error: cannot replace arbitrary package with a header package");
            const auto now = scanlib::tvk_cast<scanlib::header<void>>(packet);
            const auto next = scanlib::tvk_cast<scanlib::header<void>>(fresh);
            if (text16(now.f1) != text16(next.f1) || text16(now.f3) != text16(next.f3))
                throw std::runtime_error("error: cannot modify serial number or instrument type");
        }
        id = read_id;
        packet = fresh;
        if (id != packet.id) throw std::runtime_error("override: content does not match packet id");
        return true;
    }
    return true;
}

std::string quote(const std::string& value)
{
    double d = 0;
    if (boost::conversion::try_lexical_convert(value, d)) return value;
    return '"' + value + '"';
}

scanlib::tvk_ostream& insert_at_end::operator()(scanlib::tvk_ostream& os) const
{
    for (const auto& entry : entries) {
        const auto new_packet = entry.second.get_child_optional("new_packet");
        if (!new_packet || new_packet->empty()) continue;
        const package_id wanted = new_id(*new_packet);
        if (is_type(wanted, package_id::header)) throw std::runtime_error("error: cannot append a new header packet");
        if (is_type(wanted, package_id::unknown))
            throw std::runtime_error("error: unknown id for new packet in pxp file");
        package_id read_id;
        tvk_packet packet;
        read_new_packet(*new_packet, wanted, read_id, packet);
        os << read_id << packet;
    }
    return os;
}

scanlib::tvk_ostream& operator<<(scanlib::tvk_ostream& os, insert_at_end&& insert) { return insert(os); }
