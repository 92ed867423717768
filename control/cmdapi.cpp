// C interface over the control session: one record per handle holding the
// session, the handle's last error and the texts handed out to the caller.
#include "cmdapi.h"

#include "cmdcore.hpp"

#include <charconv>
#include <cstdint>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef KELVOX_BUILD_VERSION
#define KELVOX_BUILD_VERSION "unknown"
#endif

// The revision the build number is read from, as decimal text. It is a text
// of its own: the build version is a version-control name, which may begin
// with digits without being a number.
#ifndef KELVOX_CONTROL_REVISION
#define KELVOX_CONTROL_REVISION "0"
#endif

namespace cmdcore {

// Kept under this library's own names: a program may link the scan library
// too, whose texts of the same meaning must not be interposed by these.
const std::string version = "UNKNOWN";
const std::string build_version = KELVOX_BUILD_VERSION;
const std::string build_tag = "x86_64_linux_gcc11";
const std::string pktschema = "2.99995.9999";

} // namespace cmdcore

extern "C" {
const char* unknown_exception = "Unknown exception caught!";
}

struct cmdapi_session_impl {
    cmdcore::ctrl_client_session session;
    std::string last_error;
    std::string value;
    std::vector<std::string> remarks;
    std::string prompt;
    std::vector<const char*> rems;

    // Points `rems` at the remark texts, in order.
    void update_rems_from_remarks()
    {
        rems.clear();
        for (const std::string& r : remarks)
            rems.push_back(r.c_str());
    }
};

namespace {

const char revision[] = KELVOX_CONTROL_REVISION;

std::uint16_t build_number()
{
    unsigned long n = 0;
    const char* end = revision + sizeof revision - 1;
    const auto r = std::from_chars(revision, end, n);
    if (r.ec != std::errc() || n > 0xFFFF) return 0;
    return static_cast<std::uint16_t>(n);
}

// A text argument as a string. A null pointer fails as constructing a string
// from it does in the standard library.
std::string text(const char* p)
{
    if (!p) throw std::logic_error("basic_string::_M_construct null not valid");
    return p;
}

void keep_error(cmdapi_session_impl* h, const char* what) noexcept
{
    try {
        h->last_error = what ? what : "";
    } catch (...) {
        // Out of memory for the text: the call still reports its failure.
    }
}

// The frame of every call that takes a handle and may fail: runs `body` and
// turns any exception into -1 with its text kept as the handle's last error.
template <class Body>
int guarded(cmdapi_session_impl* h, Body&& body) noexcept
{
    if (!h) return -1;
    try {
        body();
        return 0;
    } catch (const std::exception& e) {
        keep_error(h, e.what());
    } catch (...) {
        keep_error(h, unknown_exception);
    }
    return -1;
}

// Remarks, count and prompt of a successful exchange.
void hand_out(cmdapi_session_impl* h, const char*** remarks, int* count)
{
    if (!remarks || !count) return;
    h->update_rems_from_remarks();
    *count = static_cast<int>(h->rems.size());
    if (!h->rems.empty()) *remarks = h->rems.data();
}

} // namespace

extern "C" {

int cmdapi_get_library_version(std::uint16_t* major, std::uint16_t* minor, std::uint16_t* build)
{
    if (!major || !minor || !build) return -1;
    *major = 1;
    *minor = 0;
    *build = build_number();
    return 0;
}

int cmdapi_get_library_info(const char** version, const char** tag)
{
    if (!version || !tag) return -1;
    *version = cmdcore::build_version.c_str();
    *tag = cmdcore::build_tag.c_str();
    return 0;
}

int cmdapi_construct_session(cmdapi_session_t* session)
{
    if (!session) return -1;
    try {
        *session = new cmdapi_session_impl();
        return 0;
    } catch (...) {
        return -1;
    }
}

int cmdapi_destruct_session(cmdapi_session_t session)
{
    if (!session) return 0;
    try {
        session->session.close();
    } catch (...) {
        return -1;
    }
    delete session;
    return 0;
}

int cmdapi_get_last_error(cmdapi_session_t session, const char** text)
{
    if (!session || !text) return -1;
    *text = session->last_error.c_str();
    return 0;
}

int cmdapi_connect(cmdapi_session_t session, const char* address)
{
    return guarded(session, [&] { session->session.open(text(address)); });
}

int cmdapi_disconnect(cmdapi_session_t session)
{
    return guarded(session, [&] { session->session.close(); });
}

int cmdapi_start_logging(cmdapi_session_t session, const char* file_name)
{
    return guarded(session, [&] { session->session.start_logging(text(file_name)); });
}

int cmdapi_stop_logging(cmdapi_session_t session)
{
    return guarded(session, [&] { session->session.stop_logging(); });
}

int cmdapi_set_property(cmdapi_session_t session, const char* name, const char* value,
                        const char*** remarks, int* count, const char** prompt)
{
    return guarded(session, [&] {
        const std::string v = text(value);
        const std::string n = text(name);
        session->session.set_property(n, v, &session->prompt, &session->remarks);
        hand_out(session, remarks, count);
        if (prompt) *prompt = session->prompt.c_str();
    });
}

int cmdapi_get_property(cmdapi_session_t session, const char* name, const char** value,
                        const char*** remarks, int* count, const char** prompt)
{
    return guarded(session, [&] {
        const std::string n = text(name);
        session->session.get_property(n, session->value, &session->prompt, &session->remarks);
        hand_out(session, remarks, count);
        if (value) *value = session->value.c_str();
        if (prompt) *prompt = session->prompt.c_str();
    });
}

int cmdapi_execute_command(cmdapi_session_t session, const char* command, const char* arguments,
                           const char** result, const char*** remarks, int* count,
                           const char** prompt)
{
    return guarded(session, [&] {
        const std::string a = text(arguments);
        const std::string c = text(command);
        session->session.execute_command(c, a, &session->value, &session->prompt,
                                         &session->remarks);
        hand_out(session, remarks, count);
        if (result) *result = session->value.c_str();
        if (prompt) *prompt = session->prompt.c_str();
    });
}

} // extern "C"
