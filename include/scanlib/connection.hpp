// Connection interfaces: every byte source and byte sink of the scan library.
//
// A read connection delivers bytes through the buffered `readsome` and `read`
// of `basic_rconnection`, which copy every delivered byte into an optional,
// rotating log file and route the stream's header through the header override
// (`metapatch`) while an override text is set. Concrete read connections only
// supply `more_input`.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace scanlib {

// The common virtual base of read and write connections.
class basic_connection {
public:
    basic_connection();
    basic_connection(const basic_connection&) = delete;
    basic_connection& operator=(const basic_connection&) = delete;

    // Make the source or sink ready; end its use; abort pending and later
    // work (any thread). All three do nothing here.
    virtual void open();
    virtual void close();
    virtual void cancel();
    virtual ~basic_connection();

    // Id text: "UNNAMED_yymmdd_HHMMSS" (UTC) until a concrete connection
    // replaces it.
    std::string id;
    // End of input reached: set once by a concrete read connection, never
    // cleared by the base.
    bool eof;
};

class basic_wconnection;

// The read side. A concrete read connection implements `more_input`.
class basic_rconnection : public std::enable_shared_from_this<basic_rconnection>,
                          public virtual basic_connection {
public:
    // `override_text` is the header-override text (JSON or empty).
    explicit basic_rconnection(const std::string& override_text);

    virtual std::uint64_t tellg() const;
    // Moves the stream so that the next byte taken from the source is the one
    // at `pos`; bytes still queued are delivered first. Not seekable here.
    virtual basic_rconnection& seekg(std::uint64_t pos);
    // A text with which a new connection can resume this stream; empty here.
    virtual std::string continuation() const;
    // Asks a live source to end the stream at its next clean point (any
    // thread). Nothing here.
    virtual void request_shutdown();
    ~basic_rconnection() override;

    // Delivers at most `n` bytes (queued bytes first, then the source's) and
    // returns their number; 0 for n == 0 or at the end of input.
    std::uint64_t readsome(void* dest, std::uint64_t n);
    // Delivers `n` bytes unless the input ends first; `gcount` then holds the
    // number delivered. Throws when the end of input has been delivered
    // already (`eof` set and no byte left before it).
    basic_rconnection& read(void* dest, std::uint64_t n);

    // Replaces the header-override text; empty switches the header scan off.
    void initialize(const std::string& override_text);

    // Starts copying every delivered byte into `name`, continuing in numbered
    // parts "<absolute name>_%03d" once a file holds `quota` bytes.
    void open_logfile(const std::string& name, std::int64_t quota);
    // Writes out what the log file holds buffered; throws when a write into
    // the log copy has failed.
    void flush_logfile();
    // Ends the log copy; throws when a write into the log copy has failed.
    void close_logfile();

    // Factory by URI (scheme "file", "qstp", "qsdp"; anything else is a file).
    static basic_rconnection* create_impl(const std::string& uri,
                                          const std::string& continuation,
                                          const std::string& override_text);

    // Byte count of the last delivery (`read` total or `more_input` count).
    std::uint64_t gcount;
    // Stream position reported by `tellg`.
    std::uint64_t position;
    // Stream length; 0 unless the connection knows it.
    std::uint64_t length;

protected:
    // Places at most `n` next bytes of the source at `dest` and returns their
    // number; 0 means end of input (and sets `eof`). Called by `readsome`
    // only, and never while bytes are queued.
    virtual std::uint64_t more_input(void* dest, std::uint64_t n) = 0;

private:
    struct impl;
    std::unique_ptr<impl> pimpl;
    std::string override_text_;

    void run_override(char* dest, std::uint64_t j, std::uint64_t k, bool from_queue);
    void log_copy(const char* data, std::uint64_t k);
};

// The write side.
class basic_wconnection : public virtual basic_connection {
public:
    basic_wconnection() = default;
    // Takes all `n` bytes in order and returns `n`; throws when it cannot.
    virtual std::uint64_t write(const void* src, std::uint64_t n) = 0;
    // Does nothing.
    virtual void shutdown();
    ~basic_wconnection() override;

    // Factory by URI: always a file; names without the "file" scheme get
    // "file:" put in front.
    static basic_wconnection* create_impl(const std::string& uri);
};

// There are no read-write connections; the factory always throws.
class basic_rwconnection {
public:
    static basic_rwconnection* create_impl(const std::string& uri);
};

} // namespace scanlib
