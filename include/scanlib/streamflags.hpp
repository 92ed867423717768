// Per-stream text flags of the packet text form, kept in the iword slots of
// std::ios_base.
#pragma once

#include <ios>

namespace scanlib {

// Slot of the main id and of the sub id of the last packet id written to or
// read from a stream as text.
extern const int stream_id_main_idx;
extern const int stream_id_sub_idx;
// Slot set by the packet id reader: 1 when the text named the packet "unknown".
extern const int stream_unknown_idx;

// The braceless flag selects the compact text form (no brackets or braces,
// ids written as "main, sub"). The first two work as manipulators.
std::ios_base& set_tvk_braceless(std::ios_base& s);
std::ios_base& reset_tvk_braceless(std::ios_base& s);
bool is_tvk_braceless(std::ios_base& s);

} // namespace scanlib
