// TCP packet-stream client ("qstp://host[:port]/COMMAND?key1=val1;key2=val2")
// and the error types of the network connections.
//
// The client sends one request line, reads a status line and then takes the
// packet stream either plain (every byte up to the server's close) or chunked
// (decimal chunk headers, acknowledgement of every chunk once the next header
// arrives, "EOF" at the end). Once the server has handed out a continuation
// token the client survives transport failures: it reconnects and resumes the
// stream at the byte after the last one it delivered.
#pragma once

#include "scanlib/connection.hpp"

#include <boost/system/system_error.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace scanlib {

// A failed transfer of the TCP connection. Keeps the error code of its base;
// its own text is "<prefix>, code: <value>".
class qstplink_error : public boost::system::system_error {
public:
    qstplink_error(boost::system::error_code ec, const std::string& prefix);
    ~qstplink_error() override;
    const char* what() const noexcept override;

private:
    std::string text_;
};

// Raised by every blocking call of a network connection that was cancelled.
class cancelled : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    ~cancelled() override;
};

// Reads an unsigned decimal number the way a decimal input stream does:
// leading white space is skipped, reading stops at the first character that
// cannot continue the number. Returns false (and sets `value` to 0) when no
// number could be read.
bool from_string(std::uint64_t& value, const std::string& text);

namespace detail {

// Keys of a protocol line, ordered byte-wise.
using qstp_keys = std::map<std::string, std::string>;

// Splits a protocol line into its word (upper-cased, returned) and its
// "key=value" items separated by ';' (keys lower-cased, values trimmed),
// which are added to `keys`, a later item overwriting an earlier one.
std::string qstp_parse(const std::string& line, qstp_keys& keys);

// The request line (without its line feed): the command, then, when there
// are keys, one blank and the items "key[=value]" separated by "; ".
std::string qstp_compose(const std::string& command, const qstp_keys& keys);

// The unit of the reconnect waits (one second unless changed). The waits are
// 1, 2, ... 6 units; tests shorten the unit to keep reconnect runs quick.
void set_qstp_reconnect_unit(std::chrono::microseconds unit);
std::chrono::microseconds qstp_reconnect_unit();

} // namespace detail

// Read connection for the "qstp" scheme.
class qstp_rconnection : public basic_rconnection {
public:
    // `continuation` ("token:offset", or empty) resumes an earlier stream;
    // `override_text` is the header-override text of the connection base.
    qstp_rconnection(const std::string& uri, const std::string& continuation,
                     const std::string& override_text);
    ~qstp_rconnection() override;

    std::string continuation() const override;
    // Both only post a request into the connection's event loop and return;
    // they may be called from any thread.
    void request_shutdown() override;
    void cancel() override;

    void open() override;
    void close() override;

protected:
    std::uint64_t more_input(void* dest, std::uint64_t n) override;

private:
    class impl;
    std::unique_ptr<impl> pimpl;
};

} // namespace scanlib
