/*
 * Holds the library's version strings and builds scanlib_exception, whose text is either the bare
 * message or the message prefixed with version, build version, build tag, source and line, joined
 * by " : "; throw_exception throws one.
 */
#include "scanlib/faultbase.hpp"

#include <utility>

#ifndef KELVOX_BUILD_VERSION
#define KELVOX_BUILD_VERSION "unknown"
#endif

namespace scanlib {

const std::string version = "2.6.0";
const std::string build_version = KELVOX_BUILD_VERSION;
const std::string build_tag = "x86_64_linux_gcc11";
const std::string pktschema = "2.99995.9999";

const std::string scanlib_exception::default_msg_arg = "scanlib_exception";

scanlib_exception::scanlib_exception(std::string message, std::string source,
                                     std::uint32_t line)
{
    if (source.empty()) {
        text_ = std::move(message);
        return;
    }
    text_ = "kelvox-";
    text_ += version;
    text_ += '.';
    text_ += build_version;
    text_ += " : ";
    text_ += build_tag;
    text_ += " : ";
    text_ += source;
    text_ += " : ";
    text_ += std::to_string(line);
    text_ += " : ";
    text_ += message;
}

scanlib_exception::~scanlib_exception() = default;

const char* scanlib_exception::what() const noexcept { return text_.c_str(); }

void throw_exception(const std::string& message, const char* component, std::uint32_t line)
{
    throw scanlib_exception(message, component, line);
}

} // namespace scanlib
