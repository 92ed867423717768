/*
 * Implements a blocking TCP client for the instrument's line protocol behind a pimpl: each public
 * ctrl_client_session method forwards to impl, which owns the socket, the receive buffer, the log
 * file and the prompt and remarks of the latest exchange. open resolves and connects, then reads
 * the identification line and the first prompt. Each later exchange sends one request through
 * write and collects its reply through read_output, which uses read to take lines out of receive_
 * and decode to classify them. The free functions find, trim, decode and split_address are the
 * parsing steps these methods use. An exchange needs an open session, and each one consumes its
 * whole reply up to the next prompt so the following exchange starts cleanly.
 */
#include "cmdcore.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/bind/bind.hpp>
#include <boost/format.hpp>

#include <climits>
#include <fstream>
#include <istream>
#include <stdexcept>

namespace cmdcore {

namespace {

// Used by split_address when the address has no ':' after its optional prefixes.
const char default_port[] = "20002";
// Prefix of the message decode throws; the whole offending line is appended after it.
const char unexpected_response[] = "Unexpected response from interface: ";

// A request travels as one line ended by a carriage return; a line break
// inside one of its parts would let the instrument read a second request.
void refuse_line_breaks(const std::string& part)
{
    // Both '\r' and '\n' are refused, since write ends each request with '\r'.
    if (part.find_first_of("\r\n") != std::string::npos)
        throw std::runtime_error("Request contains a line break");
}

} // namespace

// ---------------------------------------------------------------------------
// Errors

ctrl_error::ctrl_error(const boost::system::error_code& code, const std::string& text)
    : boost::system::system_error(code, text),
      message_((boost::format("%s, code: %d") % text % code.value()).str())
{
}

// message_ is built once in the constructor, so what() returns a pointer that stays valid as long
// as the exception lives; for example, code 32 with text "Cannot write to socket" gives "Cannot
// write to socket, code: 32".
ctrl_error::~ctrl_error() = default;

const char* ctrl_error::what() const noexcept { return message_.c_str(); }

operation_cancelled::~operation_cancelled() = default;

const char* operation_cancelled::what() const noexcept { return "Operation cancelled"; }

// ---------------------------------------------------------------------------
// Reply lines and addresses

int find(const std::string& line, char c)
{
    if (line.empty()) return -1;
    if (line[0] == c) return 0;
    bool quoted = false;
    // The scan is capped at INT_MAX so the index always fits the int return value.
    const std::size_t n = line.size() < static_cast<std::size_t>(INT_MAX)
                              ? line.size()
                              : static_cast<std::size_t>(INT_MAX);
    for (std::size_t i = 0; i < n; ++i) {
        const char ch = line[i];
        if (!quoted && ch == c) return static_cast<int>(i);
        // The quote state flips after the match test, so a quote character never matches as c
        // unless it is the first character; for "a\"=\"b=c" with '=', the '=' at index 2 lies
        // inside quotes and index 5 is returned.
        if (ch == '"') quoted = !quoted;
    }
    return -1;
}

// getline drops the '\n', so this removes the '\r' of a CR-LF line ending: "*a=1\r" becomes
// "*a=1".
void trim(std::string& line)
{
    // Control bytes only: bytes from 0x80 up are parts of UTF-8 characters.
    while (!line.empty() && static_cast<unsigned char>(line.back()) < 0x20)
        line.pop_back();
}

void decode(const std::string& line, char& kind, std::string& value)
{
    kind = line.empty() ? '\0' : line[0];
    switch (kind) {
    case '?':
    case '\\':
        value.assign(line, 1, std::string::npos);
        return;
    case '*': {
        // For "*x=5", find returns 2 and the value is "5"; for "*" alone it returns -1 and the
        // value is cleared.
        const int eq = find(line, '=');
        if (eq >= 1)
            value.assign(line, static_cast<std::size_t>(eq) + 1, std::string::npos);
        else
            value.clear();
        return;
    }
    default:
        throw std::runtime_error(unexpected_response + line);
    }
}

address_parts split_address(const std::string& address)
{
    std::string rest = address;
    if (rest.compare(0, 4, "tcp:") == 0) rest.erase(0, 4);
    if (rest.compare(0, 2, "//") == 0) rest.erase(0, 2);
    const std::size_t colon = rest.find(':');
    if (colon == std::string::npos) return {rest, default_port};
    return {rest.substr(0, colon), rest.substr(colon + 1)};
}

// ---------------------------------------------------------------------------
// Session

class ctrl_client_session::impl {
public:
    impl() : socket_(io_) {}
    virtual ~impl() = default;

    void open(const std::string& address);
    void close();
    void execute_command(const std::string& command, const std::string& arguments,
                         std::string* result, std::string* prompt,
                         std::vector<std::string>* remarks);
    void set_property(const std::string& name, const std::string& value, std::string* prompt,
                      std::vector<std::string>* remarks);
    void get_property(const std::string& name, std::string& value, std::string* prompt,
                      std::vector<std::string>* remarks);
    void start_logging(const std::string& file_name);
    void stop_logging();
    void cancel();

private:
    void read(std::string& line, char delimiter);
    void read_prompt();
    std::string read_output();
    void write(const std::string& request);
    void log(const std::string& line);
    void require_connected() const;
    // Closes the socket of a failed open without a log line or error.
    void abandon_connection() noexcept;
    void drop_received() { receive_.consume(receive_.size()); }
    void handle_cancel() { cancelled_ = true; }

    // Keeps bytes that read_until received beyond a delimiter, so the next read starts with them
    // instead of losing them.
    boost::asio::streambuf receive_;
    boost::asio::io_context io_;
    // The constructor passes io_ to socket_, so io_ must stay declared before socket_ to be
    // initialized first.
    boost::asio::ip::tcp::socket socket_;
    std::string identification_;
    // remarks_ and prompt_ hold the latest exchange's remarks and prompt; the exchange methods
    // copy them out to the callers.
    std::vector<std::string> remarks_;
    std::string prompt_;
    std::ofstream log_;
    std::string address_;
    bool cancelled_ = false;
};

void ctrl_client_session::impl::open(const std::string& address)
{
    using boost::asio::ip::tcp;
    const address_parts parts = split_address(address);

    boost::system::error_code ec;
    tcp::resolver resolver(io_);
    const tcp::resolver::results_type endpoints =
        resolver.resolve(parts.host, parts.port, tcp::resolver::address_configured, ec);
    if (ec) throw boost::system::system_error(ec, "resolve");

    // Starts as host_not_found, so an empty endpoint list throws that error; the loop stops at the
    // first endpoint that connects.
    boost::system::error_code pending = boost::asio::error::host_not_found;
    for (const auto& entry : endpoints) {
        if (!pending) break;
        // Closing before each attempt gives every endpoint a fresh socket; on the first pass it
        // also ends an earlier connection, which is how open reconnects, and no "Connection
        // closed" line is logged then.
        if (socket_.is_open()) {
            boost::system::error_code close_ec;
            socket_.close(close_ec);
            if (close_ec) throw boost::system::system_error(close_ec, "close");
        }
        socket_.connect(entry.endpoint(), pending);
    }
    if (pending) {
        // The last attempt's socket is open but not connected: close it, so
        // later exchanges report "Not connected" rather than a send failure.
        abandon_connection();
        throw boost::system::system_error(pending);
    }

    // Bytes of an earlier connection must not be read as this one's.
    drop_received();
    address_ = "tcp://" + parts.host + ":" + parts.port;
    log("i Connected to " + address_);
    try {
        // A failure from here on leaves a connected socket, so the catch below closes it and
        // clears the session state, making require_connected refuse later exchanges.
        read(identification_, '\n');
        log("i Instrument: " + identification_);
        read_prompt();
    } catch (...) {
        abandon_connection();
        throw;
    }
}

void ctrl_client_session::impl::abandon_connection() noexcept
{
    boost::system::error_code ignored;
    socket_.close(ignored);
    drop_received();
    address_.clear();
    identification_.clear();
    prompt_.clear();
}

void ctrl_client_session::impl::close()
{
    if (!socket_.is_open()) return;
    boost::system::error_code ec;
    socket_.close(ec);
    // The buffer is emptied before a close error is thrown, so stale bytes are gone either way;
    // address_, identification_ and prompt_ are cleared only when closing succeeds.
    drop_received();
    if (ec) throw boost::system::system_error(ec, "close");
    address_.clear();
    identification_.clear();
    prompt_.clear();
    log("i Connection closed");
}

void ctrl_client_session::impl::require_connected() const
{
    // Tests only is_open; open and abandon_connection see to it that an open socket is a connected
    // one.
    if (!socket_.is_open()) throw std::runtime_error("Not connected");
}

void ctrl_client_session::impl::execute_command(const std::string& command,
                                                const std::string& arguments,
                                                std::string* result, std::string* prompt,
                                                std::vector<std::string>* remarks)
{
    require_connected();
    refuse_line_breaks(command);
    refuse_line_breaks(arguments);
    const std::string request = command + "(" + arguments + ")";
    log("i Execute " + request);
    write(request);
    std::string value = read_output();
    // Reached only when read_output returned a result; after an error reply it throws first, and
    // no out-parameter is written.
    if (result) *result = std::move(value);
    if (prompt) *prompt = prompt_;
    if (remarks) *remarks = remarks_;
}

void ctrl_client_session::impl::set_property(const std::string& name, const std::string& value,
                                             std::string* prompt,
                                             std::vector<std::string>* remarks)
{
    require_connected();
    refuse_line_breaks(name);
    refuse_line_breaks(value);
    const std::string request = name + "=" + value;
    log("i Set property " + request);
    write(request);
    // The reply's value is read to consume the reply and then dropped; an error reply throws here,
    // before any out-parameter is written.
    read_output();
    if (remarks) *remarks = remarks_;
    if (prompt) *prompt = prompt_;
}

void ctrl_client_session::impl::get_property(const std::string& name, std::string& value,
                                             std::string* prompt,
                                             std::vector<std::string>* remarks)
{
    require_connected();
    refuse_line_breaks(name);
    log("i Get property " + name);
    write(name);
    value = read_output();
    if (remarks) *remarks = remarks_;
    if (prompt) *prompt = prompt_;
}

void ctrl_client_session::impl::read(std::string& line, char delimiter)
{
    boost::system::error_code ec;
    // read_until may receive past the delimiter; getline then takes only up to and including the
    // delimiter and leaves the rest in receive_.
    boost::asio::read_until(socket_, receive_, delimiter, ec);
    if (ec) throw boost::system::system_error(ec, "read_until");
    std::istream in(&receive_);
    if (!std::getline(in, line, delimiter)) {
        log("! Cannot read line from socket");
        throw std::runtime_error("Cannot read line from socket");
    }
    trim(line);
    log("< " + line);
}

void ctrl_client_session::impl::read_prompt()
{
    // getline drops the '>', so it is added back: a received "ctrl>" leaves prompt_ as "ctrl>".
    read(prompt_, '>');
    prompt_ += '>';
}

std::string ctrl_client_session::impl::read_output()
{
    // Cleared first so the remarks reported belong to this exchange alone.
    remarks_.clear();
    std::string line;
    std::string text;
    char kind = '\0';
    read(line, '\n');
    // Remark lines repeat until a result or error line: for "\\warming" then "*val=3" then the
    // prompt, remarks_ holds "warming" and "3" is returned.
    for (;;) {
        try {
            decode(line, kind, text);
        } catch (const std::runtime_error&) {
            // Skip the rest of this reply, its prompt included, so the next
            // exchange starts at its own reply. A failure to read it changes
            // nothing in what this exchange reports.
            try {
                read_prompt();
            } catch (const std::exception&) {
            }
            throw;
        }
        if (kind != '\\') break;
        remarks_.push_back(text);
        read(line, '\n');
    }
    read_prompt();
    // The prompt has already been read, so after an error reply the connection is ready for the
    // next exchange.
    if (kind == '?') throw std::runtime_error(text);
    return text;
}

void ctrl_client_session::impl::write(const std::string& request)
{
    // The request is logged only after the whole line was sent, and without its '\r'.
    const std::string line = request + '\r';
    boost::system::error_code ec;
    // The socket sends with MSG_NOSIGNAL: a closed peer is an error code here,
    // never a SIGPIPE.
    boost::asio::write(socket_, boost::asio::buffer(line), ec);
    if (ec) {
        log("! Cannot write to socket");
        throw ctrl_error(ec, "Cannot write to socket");
    }
    log("> " + request);
}

void ctrl_client_session::impl::log(const std::string& line)
{
    if (!log_.is_open()) return;
    log_ << line << '\n';
    // Flushed after every line, so the file is complete up to the last event before the next
    // blocking socket call.
    log_.flush();
}

void ctrl_client_session::impl::start_logging(const std::string& file_name)
{
    // Closes any current log first, so the new file replaces it.
    stop_logging();
    // Resets failure flags left by an earlier failed open, which would otherwise block writes to
    // the new file.
    log_.clear();
    log_.open(file_name, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!log_.is_open()) {
        log_.clear();
        throw std::runtime_error("Cannot open log file: " + file_name);
    }
}

void ctrl_client_session::impl::stop_logging()
{
    if (log_.is_open()) log_.close();
}

void ctrl_client_session::impl::cancel()
{
    // Only queues handle_cancel on io_; cancelled_ is set when io_ runs its handlers, and no read
    // or write here consults cancelled_.
    boost::asio::post(io_, boost::bind(&impl::handle_cancel, this));
}

// ---------------------------------------------------------------------------
// Public face: every operation forwards to the implementation.

ctrl_client_session::ctrl_client_session() : impl_(std::make_unique<impl>()) {}

ctrl_client_session::~ctrl_client_session() = default;

void ctrl_client_session::open(const std::string& address) { impl_->open(address); }

void ctrl_client_session::close() { impl_->close(); }

void ctrl_client_session::execute_command(const std::string& command,
                                          const std::string& arguments, std::string* result,
                                          std::string* prompt,
                                          std::vector<std::string>* remarks)
{
    impl_->execute_command(command, arguments, result, prompt, remarks);
}

void ctrl_client_session::set_property(const std::string& name, const std::string& value,
                                       std::string* prompt, std::vector<std::string>* remarks)
{
    impl_->set_property(name, value, prompt, remarks);
}

void ctrl_client_session::get_property(const std::string& name, std::string& value,
                                       std::string* prompt, std::vector<std::string>* remarks)
{
    impl_->get_property(name, value, prompt, remarks);
}

void ctrl_client_session::start_logging(const std::string& file_name)
{
    impl_->start_logging(file_name);
}

void ctrl_client_session::stop_logging() { impl_->stop_logging(); }

void ctrl_client_session::cancel() { impl_->cancel(); }

} // namespace cmdcore
