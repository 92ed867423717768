// Stand-in for the header override until it is part of the library: an
// override text is refused, never passed over as if it had been applied.
#include "scanlib/metapatch.hpp"

#include <stdexcept>

void metapatch(std::shared_ptr<scanlib::basic_rconnection>,
               std::shared_ptr<scanlib::basic_wconnection>, const std::string&)
{
    throw std::runtime_error(
        "metapatch: header override is not available in this build; "
        "cannot apply the override text");
}
