// A stand-in for the instrument's control service: a TCP server on 127.0.0.1
// (ephemeral port) that greets with an identification line and a prompt,
// reads requests up to their carriage return, keeps properties for get and
// set, answers commands from a script and records every request. Connections
// are served one after the other; each ends when the client closes it, when a
// scripted answer hangs up, or when no request arrived within the deadline,
// which also ends any read the client is blocked in.
#pragma once

#include "../support/script_server.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace ctrltest {

// The scripted answer to one command request.
struct answer {
    std::string bytes;    // sent as they are
    bool prompt = true;   // the prompt follows the bytes
    bool hang_up = false; // the connection is closed after them
};

// A result line with remarks before it: "\<remark>" lines, then
// "*<result>", each ended by carriage return and line feed.
inline answer reply(const std::vector<std::string>& remarks, const std::string& result)
{
    answer a;
    for (const std::string& r : remarks)
        a.bytes += "\\" + r + "\r\n";
    a.bytes += "*" + result + "\r\n";
    return a;
}

struct instrument_script {
    std::string identification = "FAKE-INSTRUMENT 1.0";
    std::string prompt = "fake>";
    std::map<int, std::string> after_greeting;    // raw bytes after the first prompt, by connection
    std::map<std::string, std::string> properties;
    std::vector<answer> commands;                 // answers to command requests, in order
};

class fake_instrument {
public:
    explicit fake_instrument(instrument_script script,
                             std::chrono::seconds deadline = std::chrono::seconds(5))
        : script_(std::move(script)),
          server_([this](testnet::peer& p) { serve(p); }, deadline)
    {
    }

    int port() const { return server_.port(); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port()); }

    // Requests as received, without their carriage return.
    std::vector<std::string> requests() const
    {
        std::lock_guard<std::mutex> lock(m_);
        return requests_;
    }
    // Every byte received from clients that ended a request.
    std::string received() const
    {
        std::lock_guard<std::mutex> lock(m_);
        return received_;
    }

    // Waits until `n` connections have been served to their end.
    bool wait_served(int n, std::chrono::seconds limit = std::chrono::seconds(10))
    {
        std::unique_lock<std::mutex> lock(m_);
        return served_cv_.wait_for(lock, limit, [&] { return served_ >= n; });
    }

    void join() { server_.join(); }

private:
    void serve(testnet::peer& p)
    {
        std::string greeting = script_.identification + "\r\n" + script_.prompt;
        const auto extra = script_.after_greeting.find(p.index());
        if (extra != script_.after_greeting.end()) greeting += extra->second;
        if (p.send(greeting)) {
            for (;;) {
                bool ok = false;
                const std::string request = p.read_until('\r', &ok);
                if (!ok) break;
                {
                    std::lock_guard<std::mutex> lock(m_);
                    requests_.push_back(request);
                    received_ += request + '\r';
                }
                const answer a = respond(request);
                if (!p.send(a.bytes + (a.prompt ? script_.prompt : std::string())) || a.hang_up)
                    break;
            }
        }
        p.close();
        std::lock_guard<std::mutex> lock(m_);
        ++served_;
        served_cv_.notify_all();
    }

    answer respond(const std::string& request)
    {
        if (request.find('(') != std::string::npos) {
            if (next_command_ < script_.commands.size()) return script_.commands[next_command_++];
            return answer{"?unknown command\r\n"};
        }
        const std::size_t eq = request.find('=');
        if (eq != std::string::npos) {
            script_.properties[request.substr(0, eq)] = request.substr(eq + 1);
            return answer{"*" + request + "\r\n"};
        }
        const auto it = script_.properties.find(request);
        if (it == script_.properties.end()) return answer{"?unknown property " + request + "\r\n"};
        return answer{"*" + request + "=" + it->second + "\r\n"};
    }

    instrument_script script_; // used by the server thread only
    std::size_t next_command_ = 0;

    mutable std::mutex m_;
    std::condition_variable served_cv_;
    std::vector<std::string> requests_;
    std::string received_;
    int served_ = 0;

    testnet::script_server server_; // last: starts serving once the rest is built
};

} // namespace ctrltest
