// The C functions: every one that can fail runs its operation inside one
// frame that turns exceptions into -1 and the last-error text.
#include "mesapi.h"

#include "kqsstream.hpp"
#include "point3dstream.hpp"

#include "scanlib/faultbase.hpp"

#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

// Text of the most recent failure of any C function, shared by all handles. A successful call
// leaves it as it was, so it only applies to a call that has just returned -1.
std::string error_message;

namespace {

// A required text; null is refused as building a string from null would be.
std::string text(const char* p)
{
    // A null pointer becomes a std::logic_error, which guarded turns into -1 with this text as the
    // last error.
    if (!p) throw std::logic_error("basic_string::_M_construct null not valid");
    return std::string(p);
}

// An optional text: null counts as empty.
std::string optional_text(const char* p) { return p ? std::string(p) : std::string(); }

// Runs f in the C convention: 0 when it returns, -1 when it throws. On a throw, the exception's
// text is stored as the last error, or a fixed text for anything not derived from std::exception.
template <class F>
int guarded(F&& f) noexcept
{
    try {
        f();
        return 0;
    } catch (const std::exception& e) {
        // Copying the text may throw, for instance std::bad_alloc. That is swallowed so that
        // nothing leaves this noexcept function, and the previous text then stays.
        try {
            error_message = e.what();
        } catch (...) {
        }
    } catch (...) {
        try {
            error_message = "Unknown exception.";
        } catch (...) {
        }
    }
    return -1;
}

// Clears the handle first, so a failed open leaves the caller with null rather than what it passed
// in.
template <class F>
int open_point3dstream(point3dstream** handle, F&& make) noexcept
{
    *handle = nullptr;
    return guarded([&] { *handle = make(); });
}

} // namespace

extern "C" {

int mesapi_get_library_version(uint16_t* major, uint16_t* minor, uint16_t* build)
{
    *major = 7;
    *minor = 1;
    *build = 0;
    return 0;
}

// The pointers refer to the library's own strings and must not be freed.
int mesapi_get_library_info(const char** version, const char** tag)
{
    *version = scanlib::build_version.c_str();
    *tag = scanlib::build_tag.c_str();
    return 0;
}

// Reports the full text length in length, so a size of 0 asks only for the length. Otherwise the
// buffer is zeroed, at most size bytes are copied and the last byte is forced to 0, so the text is
// cut to size - 1 characters. For example, a 10-character text with size 4 yields 3 characters, a
// terminator and length 10.
int mesapi_get_last_error(char* buffer, uint32_t size, uint32_t* length)
{
    const std::size_t n = error_message.size();
    *length = static_cast<uint32_t>(n);
    if (size != 0) {
        const std::size_t copied = n < size ? n : size;
        for (uint32_t i = 0; i < size; ++i) buffer[i] = 0;
        error_message.copy(buffer, copied);
        buffer[size - 1] = 0;
    }
    return 0;
}

int mesapi_point3dstream_open(const char* uri, int sync, point3dstream** handle)
{
    return open_point3dstream(handle, [&] {
        return new point3dstream(text(uri), sync != 0, std::string(), std::string(), std::string());
    });
}

int mesapi_point3dstream_open_with_logging(const char* uri, int sync, const char* logfile,
                                           point3dstream** handle)
{
    return open_point3dstream(handle, [&] {
        return new point3dstream(text(uri), sync != 0, text(logfile), std::string(), std::string());
    });
}

// Unlike the other openers, a null log file or job name counts as empty here rather than failing.
int mesapi_point3dstream_open_kqs(const char* uri, int sync, const char* logfile, const char* jobname,
                                  point3dstream** handle)
{
    return open_point3dstream(handle, [&] {
        return new point3dstream(text(uri), sync != 0, optional_text(logfile), optional_text(jobname),
                                 std::string());
    });
}

int mesapi_point3dstream_open_with_arg(const char* uri, int sync, const char* arg, point3dstream** handle)
{
    return open_point3dstream(handle, [&] {
        return new point3dstream(text(uri), sync != 0, std::string(), std::string(), text(arg));
    });
}

// A null file name, packet list or class list counts as empty. An empty file name leaves the
// sink's file unopened, and two empty lists are refused.
int mesapi_point3dstream_add_demultiplexer(point3dstream* handle, const char* filename, const char* packets,
                                           const char* classes)
{
    return guarded([&] {
        handle->add_demux(optional_text(filename), optional_text(packets), optional_text(classes));
    });
}

int mesapi_point3dstream_set_rangegate(point3dstream* handle, uint16_t zone, float near_limit, float far_limit)
{
    return guarded([&] { handle->set_rangegate(zone, near_limit, far_limit); });
}

int mesapi_point3dstream_set_notch_filter(point3dstream* handle, float range_min, float range_max,
                                          float amplitude)
{
    return guarded([&] { handle->set_notch_filter(range_min, range_max, amplitude); });
}

int mesapi_point3dstream_get_meta(point3dstream* handle, const char** meta)
{
    const char* out = nullptr;
    const int rc = guarded([&] { handle->get_meta(&out); });
    if (rc == 0) *meta = out;
    return rc;
}

// *got is written only on success. A read that copied points before a failure returns them with 0
// and raises the failure on the next call.
int mesapi_point3dstream_read(point3dstream* handle, uint32_t wanted, mesapi_xyz32_t* xyz,
                              mesapi_attributes_t* attributes, uint64_t* time, int* got, int* end_of_frame)
{
    std::uint32_t n = 0;
    const int rc = guarded([&] { n = handle->read(wanted, xyz, attributes, time, end_of_frame); });
    if (rc == 0) *got = static_cast<int>(n);
    return rc;
}

int mesapi_point3dstream_tellg(point3dstream* handle, uint64_t* position)
{
    std::uint64_t pos = 0;
    const int rc = guarded([&] { pos = handle->tellg(); });
    if (rc == 0) *position = pos;
    return rc;
}

// The first call asks the connection to shut down and a later one cancels it. Any exception is
// dropped and not stored as the last error.
int mesapi_point3dstream_cancel(point3dstream* handle)
{
    try {
        handle->cancel();
    } catch (...) {
    }
    return -1;
}

// Deletes the stream, which closes its connection and ignores close errors. A null handle is
// allowed, as delete of null does nothing.
int mesapi_point3dstream_close(point3dstream* handle)
{
    delete handle;
    return 0;
}

int mesapi_kqsstream_open(const char* uri, int sync, uint16_t count, const char** jobnames, kqsstream** handle)
{
    *handle = nullptr;
    return guarded([&] {
        std::string u = text(uri);
        // A missing name array with a nonzero count raises the same null-text error as a null
        // name.
        if (count != 0 && !jobnames) text(nullptr);
        std::vector<std::string> names;
        names.reserve(count);
        for (uint16_t i = 0; i < count; ++i) names.push_back(text(jobnames[i]));
        *handle = new kqsstream(std::move(u), sync != 0, count, names);
    });
}

int mesapi_kqsstream_read(kqsstream* handle, uint32_t wanted, mesapi_xyz32_t* xyz, mesapi_attributes_t* attributes,
                          uint64_t* time, int* got, int* end_of_frame, uint16_t* job)
{
    std::uint32_t n = 0;
    const int rc = guarded([&] { n = handle->read(wanted, xyz, attributes, time, end_of_frame, job); });
    if (rc == 0) *got = static_cast<int>(n);
    return rc;
}

int mesapi_kqsstream_tellg(kqsstream* handle, uint64_t* position)
{
    std::uint64_t pos = 0;
    const int rc = guarded([&] { pos = handle->tellg(); });
    if (rc == 0) *position = pos;
    return rc;
}

int mesapi_kqsstream_get_jobname(kqsstream* handle, uint16_t job, const char** name)
{
    const char* out = nullptr;
    // The name is held in the stream's own string, so the pointer stays valid only until the next
    // get_jobname call or close.
    const int rc = guarded([&] { out = handle->get_jobname(job).c_str(); });
    if (rc == 0) *name = out;
    return rc;
}

int mesapi_kqsstream_cancel(kqsstream* handle)
{
    try {
        handle->cancel();
    } catch (...) {
    }
    return -1;
}

int mesapi_kqsstream_close(kqsstream* handle)
{
    delete handle;
    return 0;
}

} // extern "C"
