// Text of a packet by its id alone: the member list of any packet written from
// its payload words, and read back from text into payload words.
//
// Both choose the packet type from the id (an id of no known type is the raw
// form: ", " and each payload word in hexadecimal) and run the type's text
// writer or reader over a view of the words. Neither writes nor reads the id
// text itself; the packet extractor takes the id from the stream's id slots
// that the id extractor filled.
#pragma once

#include "scanlib/tvkflow.hpp"

#include <cstddef>
#include <istream>
#include <ostream>
#include <vector>

namespace scanlib {

// Writes ", " and every member of the packet (main, sub) whose payload is
// [first, last). Returns false for an id of no known type (its words are
// written raw), true otherwise. Throws std::range_error, before anything is
// written, for a payload shorter than the type's fixed part, for a record
// sequence type shorter than its sequence start ("Missing data for
// sequence.") and for a json_parameters packet of fewer than two words
// ("Buffer too small for utf8seq.").
template <class C, class T, class W>
bool pktschema_write(W* first, W* last, unsigned main, unsigned sub, std::basic_ostream<C, T>& os);

// Reads the member list of a packet (main, sub) into `words`: for a type with
// a payload the vector is sized to the type's working size (words already
// there stay), the text is read and the vector cut to the words the packet
// uses; a payload-less type leaves it empty; for an id of no known type the
// raw hexadecimal words are appended. True when the stream is still good.
template <class C, class T, class W>
bool pktschema_read(std::vector<W>& words, unsigned main, unsigned sub, std::basic_istream<C, T>& is);

extern template bool pktschema_write<char, std::char_traits<char>, unsigned int const>(
    unsigned int const*, unsigned int const*, unsigned, unsigned, std::ostream&);
extern template bool pktschema_read<char, std::char_traits<char>, unsigned int>(
    std::vector<unsigned int>&, unsigned, unsigned, std::istream&);

namespace detail {
// Payload words the reader of a type is given before the text is read: one
// word beyond the fixed part, or beyond the records of the element limit; 0
// for the unknown type and 1 for a type without payload.
std::size_t text_working_size(unsigned type);
} // namespace detail

} // namespace scanlib

namespace std {
// Reads the body of one packet whose id the id extractor has just read from
// the same stream. On failure the packet is emptied, its id set to {0, 0} and
// failbit set.
istream& operator>>(istream& is, scanlib::tvk_packet& packet);
} // namespace std
