// The value forms of the member readers for the types of one catalogue part
// (catalogue_parts.hpp).
#include "member_readers.hpp"

#include "catalogue_parts.hpp"

namespace testsupport {

namespace {

template <unsigned Index, template <class> class P>
bool build_value_if(const void* packet, std::size_t& size)
{
    // Only the types of this part build a value form, so the other parts' types instantiate no
    // value code in this unit.
    if constexpr (in_this_part(Index)) {
        // Builds the value form from the view, and reports its size as the object size.
        P<void> value(*static_cast<const P<unsigned int const*>*>(packet));
        size = sizeof(value);
        return true;
    } else {
        return false;
    }
}

} // namespace

namespace detail {

// Each unit compiled with a different KELVOX_CATALOGUE_PART defines a different specialization.
template <>
bool build_value_in<KELVOX_CATALOGUE_PART>(unsigned type, const void* packet, std::size_t& size)
{
    switch (type) {
#define TESTSUPPORT_CASE(index, name)                                                                  \
    case index:                                                                                        \
        return build_value_if<index, scanlib::name>(packet, size);
        SCANLIB_PACKET_HANDLERS(TESTSUPPORT_CASE)
#undef TESTSUPPORT_CASE
    default:
        // An index outside the packet handlers returns false and leaves size untouched.
        return false;
    }
}

} // namespace detail

} // namespace testsupport
