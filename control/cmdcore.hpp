// Client side of the instrument's line-oriented control protocol over TCP.
//
// A session connects to the instrument's control port, reads its
// identification line and first prompt, and then runs one exchange at a time:
// it sends one request line (execute a command, set or get a property) ended by
// a carriage return, and reads the reply: remark lines, one result or error
// line, then the next prompt. Every call blocks the calling thread; there are
// no time-outs. Optionally each event is written as one line to a log file.
#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace cmdcore {

// A failed send: a system error that keeps its code; its text is
// "<text>, code: <number>".
class ctrl_error : public boost::system::system_error {
public:
    ctrl_error(const boost::system::error_code& code, const std::string& text);
    ~ctrl_error() override;
    const char* what() const noexcept override;

private:
    std::string message_;
};

// "Operation cancelled". Kept for callers that match on it; no operation of
// the session raises it.
class operation_cancelled : public std::exception {
public:
    ~operation_cancelled() override;
    const char* what() const noexcept override;
};

// Index of the first `c` in `line` that is not inside double quotes, or -1.
// The first character matches at once.
int find(const std::string& line, char c);

// Removes trailing control bytes (0x00 to 0x1F) in place.
void trim(std::string& line);

// Classifies a reply line by its first character (0 for an empty line):
// '\' remark and '?' error give the text after that character, '*' result the
// text after the first '=' outside quotes (empty without one). Any other line
// throws std::runtime_error "Unexpected response from interface: " + line.
void decode(const std::string& line, char& kind, std::string& value);

// Host and port of an address "[tcp:][//]host[:port]": a leading "tcp:" and
// then "//" are dropped, the rest is split at its first ':'; without one the
// port is "20002". Nothing is validated.
struct address_parts {
    std::string host;
    std::string port;
};
address_parts split_address(const std::string& address);

class ctrl_client_session {
public:
    ctrl_client_session();
    virtual ~ctrl_client_session();
    ctrl_client_session(const ctrl_client_session&) = delete;
    ctrl_client_session& operator=(const ctrl_client_session&) = delete;

    // Connects (reconnects when connected) and reads the identification line
    // and the first prompt.
    void open(const std::string& address);
    // Closes the connection; nothing happens when there is none.
    void close();

    // Sends command + "(" + arguments + ")" and reads the reply. The
    // out-parameters may be null and are written only when the reply was a
    // result.
    void execute_command(const std::string& command, const std::string& arguments,
                         std::string* result, std::string* prompt,
                         std::vector<std::string>* remarks);
    // Sends name + "=" + value and reads the reply (its value is dropped).
    void set_property(const std::string& name, const std::string& value, std::string* prompt,
                      std::vector<std::string>* remarks);
    // Sends name and reads the reply's value.
    void get_property(const std::string& name, std::string& value, std::string* prompt,
                      std::vector<std::string>* remarks);

    // Starts a new log file (truncated); throws std::runtime_error when it
    // cannot be opened, leaving logging off.
    void start_logging(const std::string& file_name);
    void stop_logging();

    // Queues a cancellation request and returns at once. The session's calls
    // block on the socket directly, so it changes no exchange's outcome.
    void cancel();

private:
    class impl;
    std::unique_ptr<impl> impl_;
};

} // namespace cmdcore
