// File connections: the read connection for the URI scheme "file" (with side
// files and numbered parts), the write connection for files, and the locale
// for path names.
#pragma once

#include "scanlib/connection.hpp"
#include "scanlib/uri.hpp"

#include <atomic>
#include <locale>
#include <memory>
#include <string>

namespace scanlib {

// Reads "file:<path>" as one byte stream: "common.tvq" of the directory, the
// data file's "<base>.tvq", the data file, then its numbered parts
// "<path>_001", "<path>_002", ... as long as the next part exists. Without an
// override text from the creator, "<base>.pxp" or else "<base>.override.pxp"
// supplies it. All files are opened in the constructor.
class file_rconnection : public basic_rconnection {
public:
    // `continuation` is ignored; `override_text` goes to the connection base.
    file_rconnection(const std::string& uri, const std::string& continuation,
                     const std::string& override_text);
    ~file_rconnection() override;

    // Moves to a byte position of the data file and its numbered parts.
    basic_rconnection& seekg(std::uint64_t pos) override;
    // Both make every later `more_input` fail (any thread).
    void request_shutdown() override;
    void cancel() override;

protected:
    std::uint64_t more_input(void* dest, std::uint64_t n) override;

private:
    struct impl;
    std::unique_ptr<impl> pimpl;
    std::atomic<bool> canceled;
};

// Writes "file:<name>" through a 256 KiB buffer. `close` writes out the
// buffer and closes the file; the destructor does the same silently.
class file_wconnection : public basic_wconnection {
public:
    explicit file_wconnection(const std::string& uri);
    ~file_wconnection() override;

    // Appends the bytes and returns their number; throws "Error writing to
    // file!" when the file does not take them all.
    std::uint64_t write(const void* src, std::uint64_t n) override;
    // Writes out what is buffered and closes the file; throws "Error writing
    // to file!" when that fails. Later calls do nothing.
    void close() override;

private:
    struct impl;
    std::unique_ptr<impl> pimpl;
};

// Sets the process-wide locale that Boost.Filesystem uses to convert path
// names and returns the previous one.
std::locale file_connection_imbue(const std::locale& loc);

} // namespace scanlib
