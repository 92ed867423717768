/*
 * Puts a stream into decimal scientific output with 16 digits while an entry lives, and restores
 * its flags and precision afterwards; a failed sentry leaves the stream untouched.
 */
#include "scanlib/fieldtext.hpp"

namespace scanlib {

package_ostream_entry::package_ostream_entry(std::ostream& os) : sentry_(os), os_(os)
{
    if (!sentry_) return;
    flags_ = os_.flags();
    precision_ = os_.precision();
    os_.flags((flags_ & ~(std::ios_base::basefield | std::ios_base::floatfield)) |
              std::ios_base::dec | std::ios_base::scientific);
    os_.precision(16);
}

package_ostream_entry::~package_ostream_entry()
{
    if (!sentry_) return;
    os_.flags(flags_);
    os_.precision(precision_);
}

} // namespace scanlib
