// The exact bytes the embedding scenarios send and expect, and a registered
// loopback connection to a host started by the test.
//
// Replies are written with Tcl's default socket translation, so every "\n"
// of a reply text arrives as "\r\n"; the builders below return wire bytes.
#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <thread>

#include "RawConnection.h"

namespace embed_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kLoopback = "127.0.0.1";
constexpr std::chrono::milliseconds kConnectTimeout = 10s;
constexpr std::chrono::milliseconds kReplyTimeout = 10s;
// Polling a non-blocking command: one Query every kPollInterval, for at most kPollLimit.
constexpr std::chrono::milliseconds kPollInterval = 20ms;
constexpr std::chrono::milliseconds kPollLimit = 10s;

inline std::string onWire(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

inline std::string blocking(const std::string& command) { return "<command>" + command + "</command>"; }
inline std::string noblock(const std::string& command) { return "<command type='noblock'>" + command + "</command>"; }
inline std::string query() { return "<command>Query</command>"; }

inline std::string strElement(const std::string& name, const std::string& value) {
    return "<element name='" + name + "' valtype='str'>" + value + "</element>\n";
}
inline std::string intElement(const std::string& name, const std::string& value) {
    return "<element name='" + name + "' valtype='int'>" + value + "</element>\n";
}
inline std::string listElement(const std::string& name, std::initializer_list<std::string> entries) {
    std::string text = "<element name='" + name + "' valtype='list'>\n";
    for (const std::string& entry : entries) text += "\t<element valtype='str'>" + entry + "</element>\n";
    return text + "</element>\n";
}
inline std::string errorLine(const std::string& message) { return "<errMsg>" + message + "</errMsg>\n"; }
inline std::string resultReply(const std::string& command, const std::string& body = "") {
    return onWire("<result type='res' command='" + command + "'>\n" + body + "</result>\n");
}
inline std::string acknowledgement(const std::string& command) {
    return onWire("<result type='ack' command='" + command + "'></result>\n");
}

// Connects and settles the handshake (protocol version, then an identifier),
// checking each success reply byte for byte.
inline ulvo::RawConnection registeredConnection(int port) {
    ulvo::RawConnection connection(kLoopback, port, kConnectTimeout);
    for (const std::string step : {"version v1.0", "pleq embed-test"}) {
        connection.send("<command type='handshake'>" + step + "</command>");
        const std::string success = "<result type='res' command='" + step + "'><element>Success!</element></result>";
        const std::string got = connection.readExactly(success.size(), kReplyTimeout);
        if (got != success) throw ulvo::ConnectionError("handshake step '" + step + "' answered: " + got);
    }
    return connection;
}

// Sends request and returns as many bytes as expected holds.
inline std::string exchange(ulvo::RawConnection& connection, const std::string& request,
                            const std::string& expected) {
    connection.send(request);
    return connection.readExactly(expected.size(), kReplyTimeout);
}

// Submits command without blocking, checks its acknowledgement, then sends
// Query every kPollInterval while the answer is the Query acknowledgement;
// returns the first other reply, or "" when the acknowledgement was wrong or
// the evaluation did not end within kPollLimit.
inline std::string submitAndPoll(ulvo::RawConnection& connection, const std::string& command) {
    const std::string ack = acknowledgement(command);
    if (exchange(connection, noblock(command), ack) != ack) return "";
    const std::string queryAck = acknowledgement("Query");
    const auto deadline = Clock::now() + kPollLimit;
    while (Clock::now() < deadline) {
        connection.send(query());
        const std::string reply = connection.readUntil("</result>\r\n", kReplyTimeout);
        if (reply != queryAck) return reply;
        std::this_thread::sleep_for(kPollInterval);
    }
    return "";
}

}  // namespace embed_test
