// The session side of a scenario: the request texts a session client sends,
// the packets it must get back byte for byte, and a client that opens a
// session and reads whole packets. Every wait is bounded.
#pragma once

#include <chrono>
#include <string>

#include "RawConnection.h"
#include "Session.h"
#include "WireText.h"

namespace session_scenario {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kWait = 10s;
// How long to listen for packets that must not come.
constexpr std::chrono::milliseconds kSilence = 300ms;

// ---- Requests ----
inline std::string request(const std::string& kind, const std::string& id, const std::string& text,
                           const std::string& attributes = "") {
    return "<command type='" + kind + "' id='" + id + "'" + attributes + ">" + wire_text::xmlText(text) +
           "</command>";
}
inline std::string eval(const std::string& id, const std::string& script, const std::string& attributes = "") {
    return request("eval", id, script, attributes);
}
inline std::string submit(const std::string& id, const std::string& script, const std::string& attributes = "") {
    return request("submit", id, script, attributes);
}

// ---- Packets ----
inline std::string ok(const std::string& id, int run, const std::string& value, const std::string& elements = "") {
    return "<result id='" + id + "' run='" + std::to_string(run) + "' status='ok'>" + elements + "<value>" + value +
           "</value></result>\n";
}
inline std::string output(const std::string& id, const std::string& text, const char* stream = "stdout") {
    return "<output id='" + id + "' stream='" + stream + "'>" + text + "</output>\n";
}
inline std::string accepted(const std::string& id, int run) {
    return "<accepted id='" + id + "' run='" + std::to_string(run) + "'/>\n";
}
inline std::string rejected(const std::string& id, const std::string& reason, const std::string& message) {
    return "<rejected id='" + id + "' reason='" + reason + "'>" + message + "</rejected>\n";
}

// A connection in a session, opened with the client name given.
class Client {
public:
    explicit Client(int port, const std::string& name = "t") : connection_(session::connectTo(port)) {
        connection_.send("<command type='handshake'>session " + name + "</command>");
        opening_ = packet();
    }
    const std::string& opening() const { return opening_; }
    std::string packet() { return connection_.readUntil("\n", kWait); }
    // The next count packets, joined.
    std::string packets(int count) {
        std::string all;
        for (int i = 0; i < count; ++i) all += packet();
        return all;
    }
    std::string ask(const std::string& text, int count = 1) {
        connection_.send(text);
        return packets(count);
    }
    void send(const std::string& text) { connection_.send(text); }
    std::string quiet() { return connection_.readFor(kSilence); }
    ulvo::RawConnection& raw() { return connection_; }

private:
    ulvo::RawConnection connection_;
    std::string opening_;
};

}  // namespace session_scenario
