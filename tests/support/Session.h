// Session: a loopback client of a host the test started, and the steps every
// scenario repeats with it: connect, settle the handshake, send a request and
// read the whole expected reply, poll a non-blocking command for its result.
// Every wait is bounded.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "RawConnection.h"
#include "WireText.h"

namespace session {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

constexpr const char* kLoopback = "127.0.0.1";
constexpr Millis kConnectTimeout = 10s;
// How long a reply that must come may take.
constexpr Millis kReplyTimeout = 10s;

inline ulvo::RawConnection connectTo(int port) { return ulvo::RawConnection(kLoopback, port, kConnectTimeout); }

// Sends request and returns as many bytes as expected holds (or what came
// before the peer closed), so a test compares the whole reply at once.
inline std::string exchange(ulvo::RawConnection& connection, const std::string& request,
                            const std::string& expected) {
    connection.send(request);
    return connection.readExactly(expected.size(), kReplyTimeout);
}

// Sends one handshake step and checks its success reply byte for byte;
// throws ulvo::ConnectionError with the answer otherwise.
inline void handshakeStep(ulvo::RawConnection& connection, const std::string& step) {
    const std::string success = wire_text::successReply(step);
    const std::string got = exchange(connection, wire_text::handshake(step), success);
    if (got != success) throw ulvo::ConnectionError("handshake step '" + step + "' answered: " + got);
}

// Settles the protocol version; the module then awaits a client identifier.
inline void settleVersion(ulvo::RawConnection& connection) { handshakeStep(connection, "version v1.0"); }

// Settles the version and registers id; afterwards every connection to this
// host is registered (the handshake state is the module's).
inline void registerClient(ulvo::RawConnection& connection, const std::string& id) {
    settleVersion(connection);
    handshakeStep(connection, "pleq " + id);
}

inline ulvo::RawConnection registeredConnection(int port, const std::string& id) {
    ulvo::RawConnection connection = connectTo(port);
    registerClient(connection, id);
    return connection;
}

// Reads one reply of an evaluation: each ends with "</result>\r\n", and no
// element or error line holds that text.
inline std::string readReply(ulvo::RawConnection& connection) {
    return connection.readUntil("</result>\r\n", kReplyTimeout);
}

// Sends Query every interval while the answer is the acknowledgement, for at
// most limit; returns the first other reply (or the last acknowledgement when
// the evaluation never ended).
inline std::string pollForResult(ulvo::RawConnection& connection, Millis interval, Millis limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string reply;
    do {
        connection.send(wire_text::query());
        reply = readReply(connection);
        if (reply != wire_text::queryAck()) return reply;
        std::this_thread::sleep_for(interval);
    } while (std::chrono::steady_clock::now() < deadline);
    return reply;
}

}  // namespace session
