// The library's exception type and its version texts.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace scanlib {

// Library version, version-control identification of the build, platform
// tag and version of the packet type table.
extern const std::string version;
extern const std::string build_version;
extern const std::string build_tag;
extern const std::string pktschema;

// The exception the library raises for faults in its own processing. With a
// source path its text names the build, the component and the line of the
// throw; without one it is the bare message.
class scanlib_exception : public std::exception {
public:
    scanlib_exception(std::string message, std::string source, std::uint32_t line);
    ~scanlib_exception() override;
    const char* what() const noexcept override;

    static const std::string default_msg_arg;

private:
    std::string text_;
};

// Throws a scanlib_exception for `component` (a path such as
// "scanlib/src/tvkframe") at the fixed source line `line`.
[[noreturn]] void throw_exception(const std::string& message, const char* component,
                                  std::uint32_t line);

} // namespace scanlib
