/*
 * Reserves per-stream word slots with std::ios_base::xalloc; the braceless manipulators set, clear
 * and test bit 0 of one private slot.
 */
#include "scanlib/streamflags.hpp"

namespace scanlib {

// Allocated in this order during static initialisation, never changed after.
const int stream_id_main_idx = std::ios_base::xalloc();
const int stream_id_sub_idx = std::ios_base::xalloc();
const int stream_unknown_idx = std::ios_base::xalloc();

namespace {
const int braceless_idx = std::ios_base::xalloc();
}

std::ios_base& set_tvk_braceless(std::ios_base& s)
{
    // Only bit 0 changes; a slot never set reads as 0, which means not braceless.
    s.iword(braceless_idx) |= 1L;
    return s;
}

std::ios_base& reset_tvk_braceless(std::ios_base& s)
{
    s.iword(braceless_idx) &= ~1L;
    return s;
}

bool is_tvk_braceless(std::ios_base& s) { return (s.iword(braceless_idx) & 1L) != 0; }

} // namespace scanlib
