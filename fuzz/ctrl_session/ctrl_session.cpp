// A real control session against a loopback server that sends the input's
// bytes and then ends its side: the session opens and runs one exchange of
// each kind, each ending in a result or an exception.
#include "cmdcore.hpp"

#include "../../tests/support/script_server.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::mutex input_mutex;
std::string input; // the bytes the next connection is served

// One server for the whole run; connections are served one after the other.
// Each gets the input set before it connected, then end of stream; the server
// reads until the client closes, so the client's sends never meet a closed
// peer, and resets the connection to leave nothing in TIME_WAIT.
testnet::script_server& server()
{
    static testnet::script_server s(
        [](testnet::peer& p) {
            std::string bytes;
            {
                std::lock_guard<std::mutex> lock(input_mutex);
                bytes = input;
            }
            p.send(bytes);
            p.shutdown_send();
            // Acknowledge each request at once: the client's next small send
            // would otherwise wait for a delayed acknowledgement.
            char buf[4096];
            do {
                int one = 1;
                ::setsockopt(p.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
            } while (p.recv_some(buf, sizeof buf, 0) > 0);
            p.reset();
        },
        std::chrono::seconds(10));
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    testnet::script_server& s = server();
    {
        std::lock_guard<std::mutex> lock(input_mutex);
        input.assign(reinterpret_cast<const char*>(data), size);
    }

    cmdcore::ctrl_client_session session;
    std::string result, prompt, value;
    std::vector<std::string> remarks;
    try {
        session.open("127.0.0.1:" + std::to_string(s.port()));
    } catch (const std::exception&) {
    }
    try {
        session.execute_command("measure", "1, 2", &result, &prompt, &remarks);
    } catch (const std::exception&) {
    }
    try {
        session.set_property("mode", "scan", &prompt, &remarks);
    } catch (const std::exception&) {
    }
    try {
        session.get_property("mode", value, &prompt, &remarks);
    } catch (const std::exception&) {
    }
    try {
        session.close();
    } catch (const std::exception&) {
    }
    return 0;
}
