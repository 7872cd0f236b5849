// Helpers for the execution and reporting scenarios: a fresh ulvo-host with
// the test commands of scripts/results.tcl, a registered connection to it,
// and the exact bytes of the replies the scenarios expect.
//
// Replies are written with the host's default socket translation, so every
// "\n" of a reply text arrives as "\r\n"; the builders below return wire bytes.
#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <thread>

#include "HostProcess.h"
#include "RawConnection.h"

namespace exec_protocol {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr const char* kLoopback = "127.0.0.1";
constexpr Millis kConnectTimeout = 10s;
// How long a reply that must come may take.
constexpr Millis kReplyTimeout = 10s;
// How long to listen for a reply that must not come.
constexpr Millis kSilence = 300ms;
// Polling with Query: one every kPollInterval, for at most kPollLimit.
constexpr Millis kPollInterval = 20ms;
constexpr Millis kPollLimit = 5s;

// Status messages the scenarios look for in the host's stderr.
constexpr const char* kRefusedStart = "Already evaluating another command. This command (";
constexpr const char* kKillMessage = "Kill command is not implemented yet.";
constexpr const char* kEvalFailedMessage = "Error Evaluating Command";
constexpr const char* kWorkerMessage = "Created a new thread....";
constexpr const char* kReportedMessage = "Successfully implemented the task...";

inline std::string refusedMessage(const std::string& command) {
    return kRefusedStart + command + ") will be ignored !";
}

inline std::string onWire(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// The request text of a command: "&", "<" and ">" are written as entities,
// which the server decodes back into the command text.
inline std::string xmlText(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '&') {
            out += "&amp;";
        } else if (c == '<') {
            out += "&lt;";
        } else if (c == '>') {
            out += "&gt;";
        } else {
            out += c;
        }
    }
    return out;
}

inline std::string blocking(const std::string& command) { return "<command>" + xmlText(command) + "</command>"; }
inline std::string noblock(const std::string& command) {
    return "<command type='noblock'>" + xmlText(command) + "</command>";
}
inline std::string query() { return "<command>Query</command>"; }

// ---- Reply texts (before the wire's "\r\n"), joined by resultReply ----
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
// The line that marks a failed evaluation, before the closing.
inline std::string errorLine(const std::string& message) { return "<errMsg>" + message + "</errMsg>\n"; }

// The result reply of command: opening, body (elements, error line), closing.
inline std::string resultReply(const std::string& command, const std::string& body = "") {
    return onWire("<result type='res' command='" + command + "'>\n" + body + "</result>\n");
}
inline std::string acknowledgement(const std::string& command) {
    return onWire("<result type='ack' command='" + command + "'></result>\n");
}
inline std::string queryAck() { return acknowledgement("Query"); }

// A host with the test commands loaded, serving on a port of its own.
inline testing_support::HostProcess startHost() {
    return testing_support::HostProcess({testing_support::testFile("e2e/scripts/results.tcl")});
}

// Settles the protocol version and registers; afterwards every connection
// to this host is registered (the handshake state is the module's).
inline void registerClient(ulvo::RawConnection& connection) {
    const std::string version = "version v1.0";
    const std::string id = "pleq exec";
    for (const std::string& step : {version, id}) {
        connection.send("<command type='handshake'>" + step + "</command>");
        const std::string success = "<result type='res' command='" + step + "'><element>Success!</element></result>";
        const std::string got = connection.readExactly(success.size(), kReplyTimeout);
        if (got != success) throw ulvo::ConnectionError("handshake step '" + step + "' answered: " + got);
    }
}

inline ulvo::RawConnection connectTo(const testing_support::HostProcess& host) {
    return ulvo::RawConnection(kLoopback, host.port(), kConnectTimeout);
}

inline ulvo::RawConnection registeredConnection(const testing_support::HostProcess& host) {
    ulvo::RawConnection connection = connectTo(host);
    registerClient(connection);
    return connection;
}

// Sends request and returns as many bytes as expected holds (or what came
// before the peer closed), so a test compares the whole reply at once.
inline std::string exchange(ulvo::RawConnection& connection, const std::string& request,
                            const std::string& expected) {
    connection.send(request);
    return connection.readExactly(expected.size(), kReplyTimeout);
}

// Sends request and returns whatever arrives within kSilence: "" when the
// server sends nothing, as it must for a refused command or an idle Query.
inline std::string sendExpectingSilence(ulvo::RawConnection& connection, const std::string& request) {
    connection.send(request);
    return connection.readFor(kSilence);
}

// Reads one reply: every reply of an evaluation ends with "</result>\r\n",
// and no element or error line holds that text.
inline std::string readReply(ulvo::RawConnection& connection) {
    return connection.readUntil("</result>\r\n", kReplyTimeout);
}

// Sends Query every kPollInterval while the answer is the acknowledgement,
// for at most kPollLimit; returns the first other reply (or the last
// acknowledgement when the evaluation never ended).
inline std::string pollForResult(ulvo::RawConnection& connection) {
    const auto deadline = Clock::now() + kPollLimit;
    std::string reply;
    do {
        connection.send(query());
        reply = readReply(connection);
        if (reply != queryAck()) return reply;
        std::this_thread::sleep_for(kPollInterval);
    } while (Clock::now() < deadline);
    return reply;
}

// How many times needle occurs in text.
inline int occurrences(const std::string& text, const std::string& needle) {
    int count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

// Sends the request of command until the host accepts it, for at most
// kPollLimit, and returns expected.size() bytes of its reply ("" when every
// attempt was refused). Each attempt waits for its own outcome, the reply or
// the host's refusal message, so no attempt is left to answer later.
inline std::string sendUntilAccepted(const testing_support::HostProcess& host, ulvo::RawConnection& connection,
                                     const std::string& command, const std::string& request,
                                     const std::string& expected) {
    const std::string refusal = refusedMessage(command);
    int refusals = occurrences(host.stderrText(), refusal);
    const auto deadline = Clock::now() + kPollLimit;
    while (Clock::now() < deadline) {
        connection.send(request);
        for (;;) {
            if (connection.receive(kPollInterval) && !connection.buffered().empty()) {
                return connection.readExactly(expected.size(), kReplyTimeout);
            }
            const int seen = occurrences(host.stderrText(), refusal);
            if (seen > refusals) {
                refusals = seen;
                break;
            }
            if (Clock::now() >= deadline) return "";
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    return "";
}

}  // namespace exec_protocol
