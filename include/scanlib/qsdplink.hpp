// UDP datagram reader ("qsdp://[interface:]port"): presents the datagrams
// received on a local IPv4 address and port as one packet stream that begins
// with a made-up packet-stream preamble.
#pragma once

#include "scanlib/connection.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace scanlib {

// Read connection for the "qsdp" scheme. Datagrams from any sender are joined
// in the order of arrival; an empty datagram ends the stream. Failures leave
// as Boost system errors whose prefix names the failed step, and as
// `scanlib::cancelled` (scanlib/qstplink.hpp) once the connection was
// cancelled.
class qsdp_rconnection : public basic_rconnection {
public:
    // The continuation text is ignored; `override_text` goes to the base.
    qsdp_rconnection(const std::string& uri, const std::string& continuation,
                     const std::string& override_text);
    ~qsdp_rconnection() override;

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
