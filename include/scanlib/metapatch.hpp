// The header override: reads a stream's header packets from `in` (which
// stands at the header start FF FF FF FF 00 00 01 00), verifies and replaces
// them as the JSON `override_text` says and writes the new header, followed by
// the bytes it took from `in` beyond the header, to `out`. Throws on failure.
//
// The buffered reading of `scanlib::basic_rconnection` calls it re-entrantly
// when it meets a header start while an override text is set. It is defined
// alone in scanlib/src/metapatch.cpp; the operations on the override text
// that it uses are declared below.
//
// The override text: {"file_verification": [{"ID": [main, sub], "contentID":
// [[index, "text"], ...]}, ...], "packets": [{"existing_packet_identification":
// {"ID": [...], "contentID": [...]}, "new_packet": {"ID": [main, sub],
// "content": [value, ...]}}, ...]}. Fields are addressed by their position in
// the braceless text form of the packet; a sub id below 0 matches every
// revision.
#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <memory>
#include <string>
#include <vector>

// Declarations only: the connection base includes this header before the
// packet catalogue's generated headers exist.
namespace scanlib {
class basic_rconnection;
class basic_wconnection;
struct package_id;
class tvk_packet;
class tvk_ostream;
template <class It>
class header;

// Typed copy of a packet; for header<void> the three texts and the id
// records (all records the packet holds). A header of fewer than 12 payload
// words is refused with std::range_error "Missing data for sequence.".
template <class T>
T tvk_cast(const tvk_packet& packet);
template <>
header<void> tvk_cast<header<void>>(const tvk_packet& packet);
} // namespace scanlib

void metapatch(std::shared_ptr<scanlib::basic_rconnection> in,
               std::shared_ptr<scanlib::basic_wconnection> out,
               const std::string& override_text);

// The field texts of a packet: every value of its braceless text form after
// the id, without quotes and white space; a packet without fields gives its
// main and sub id.
std::vector<std::string> parse_tvk_fields(const scanlib::package_id& id, const scanlib::tvk_packet& packet);

// Whether the first verification entry whose "ID" matches `id` has all its
// content pairs equal; false when no entry matches.
bool verified(const scanlib::package_id& id, const scanlib::tvk_packet& packet,
              boost::property_tree::ptree& entries);

// Applies the first packet entry that selects this packet: false when the
// packet is to be removed, true when `id` and `packet` (replaced or not) are to
// be written. An entry that applied is removed from `entries`.
bool replaced(scanlib::package_id& id, scanlib::tvk_packet& packet, boost::property_tree::ptree& entries);

// A value of the override text as packet text: unchanged when it reads as a
// floating-point number, else between double quotes.
std::string quote(const std::string& value);

// Writes the new packets of the packet entries still present, in order.
struct insert_at_end {
    boost::property_tree::ptree& entries;
    scanlib::tvk_ostream& operator()(scanlib::tvk_ostream& os) const;
};
scanlib::tvk_ostream& operator<<(scanlib::tvk_ostream& os, insert_at_end&& insert);
