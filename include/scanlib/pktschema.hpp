// Packet ids, the packet-type table, class selectors and the packet views of
// all packet types.
#pragma once

#include "scanlib/faultbase.hpp"
#include "scanlib/pkttypes.hpp"
#include "scanlib/pktview.hpp"
#include "scanlib/pktviews.hpp"

#include <array>
#include <bitset>
#include <compare>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace scanlib {

// A packet's identity: its kind (main) and the revision of that kind (sub).
struct package_id {
    // Type index of a packet type: its row in the packet-type table, 0 for an
    // id the table does not list.
    enum type : std::uint32_t {
        unknown = 0,
#define SCANLIB_PACKET_ENUMERATOR(index, name) name = index,
        SCANLIB_PACKET_TYPES(SCANLIB_PACKET_ENUMERATOR)
#undef SCANLIB_PACKET_ENUMERATOR
    };

    std::uint32_t main = 0;
    std::uint32_t sub = 0;

    constexpr package_id() noexcept = default;
    constexpr package_id(std::uint32_t main_id, std::uint32_t sub_id) noexcept : main(main_id), sub(sub_id) {}

    // The type of the id; a sub newer than the newest known revision of its
    // kind gives that newest revision's type. Constant time, never fails.
    operator type() const noexcept;
    // The name of the id's type ("unknown" for type 0).
    std::string string() const;

    friend constexpr bool operator==(const package_id&, const package_id&) noexcept = default;
    friend constexpr std::strong_ordering operator<=>(const package_id&, const package_id&) noexcept = default;

    // {name, id} of every type index, entry 0 being {"unknown", 0.0}.
    static const std::array<std::pair<std::string, package_id>, 267> name_from_type;
    // Every entry of name_from_type by name.
    static const std::map<std::string, package_id> id_from_name;
};

// Text form "name (main.sub)", or "main, sub" on a braceless stream; both
// record the id in the stream's id slots.
std::ostream& operator<<(std::ostream& os, const package_id& id);
std::istream& operator>>(std::istream& is, package_id& id);

// Class selectors: bit t set admits packets of type index t.
using packet_selector = std::bitset<267>;
extern const packet_selector select_none;
extern const packet_selector select_all;
extern const packet_selector select_protocol;
extern const packet_selector select_attribute;
extern const packet_selector select_instrument;
extern const packet_selector select_data;
extern const packet_selector select_scan;
extern const packet_selector select_debug;
extern const packet_selector select_wave;
extern const packet_selector select_startcond;
extern const packet_selector select_deprecated;
extern const packet_selector select_lidar;
extern const packet_selector select_internal;
extern const packet_selector select_status;
extern const packet_selector select_ttip;
extern const packet_selector select_packed;
extern const packet_selector select_notify;
extern const packet_selector select_legacy;

// A copy of the selector of a class name ("all", "scan", ...); select_none for
// any other name. A null pointer is refused with std::logic_error.
packet_selector get_class_selector(const char* name);
// The same for the characters of the name up to its first NUL.
packet_selector get_class_selector(const std::string& name);

// Layout summary of one packet type, for code that chooses by type index.
struct packet_layout {
    detail::payload_kind kind;
    unsigned extent_bits;          // end of the fixed part
    unsigned min_words;            // smallest payload accepted with length checks on
    unsigned var_start;            // first bit of the record sequence or text tail
    unsigned record_bits;          // record size (8 for the text tail)
    unsigned long element_limit;   // 0: no limit
};
// Indexed by type index; entry 0 (unknown) has no payload.
extern const std::array<packet_layout, 267> packet_layouts;

} // namespace scanlib
