// Connection factories: the URI's scheme chooses the concrete connection.
#include "scanlib/connection.hpp"
#include "scanlib/diskchan.hpp"
#include "scanlib/qsdplink.hpp"
#include "scanlib/qstplink.hpp"

#include <stdexcept>

namespace scanlib {

namespace {

// The text before the first ':' when no '/', '?' or '#' comes before it;
// `has` tells whether there is a scheme at all (it may be empty).
std::string scheme_of(const std::string& uri, bool& has)
{
    const std::size_t c = uri.find_first_of(":/?#");
    has = c != std::string::npos && uri[c] == ':';
    return has ? uri.substr(0, c) : std::string();
}

} // namespace

basic_rconnection* basic_rconnection::create_impl(const std::string& uri,
                                                  const std::string& continuation,
                                                  const std::string& override_text)
{
    bool has = false;
    const std::string scheme = scheme_of(uri, has);
    if (has && scheme == "file") return new file_rconnection(uri, continuation, override_text);
    if (has && scheme == "qstp") return new qstp_rconnection(uri, continuation, override_text);
    if (has && scheme == "qsdp") return new qsdp_rconnection(uri, continuation, override_text);
    return new file_rconnection("file:" + uri, continuation, override_text);
}

basic_wconnection* basic_wconnection::create_impl(const std::string& uri)
{
    bool has = false;
    const std::string scheme = scheme_of(uri, has);
    if (has && scheme == "file") return new file_wconnection(uri);
    return new file_wconnection("file:" + uri);
}

basic_rwconnection* basic_rwconnection::create_impl(const std::string& uri)
{
    throw std::runtime_error("Cannot create read-write connection from uri: " + uri);
}

} // namespace scanlib
