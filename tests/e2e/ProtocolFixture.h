// Helpers for the connection and handshake scenarios: request texts, the
// exact wire bytes of every reply the handshake sends, a fresh ulvo-host per
// scenario and a client that registers with it.
//
// Replies are written with the host's default socket translation, so every
// "\n" of a reply text reaches the client as "\r\n"; the reply builders below
// return wire bytes.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "HostProcess.h"
#include "RawConnection.h"

namespace protocol {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

constexpr const char* kLoopback = "127.0.0.1";
constexpr Millis kConnectTimeout = 10s;
// How long a reply or message that must come may take.
constexpr Millis kReplyTimeout = 10s;
// How long to listen for a reply that must not come.
constexpr Millis kSilence = 300ms;

// The handshake's error messages, as the client reads them.
constexpr const char* kVersionFirst = "Protocol Version Number has to be sent before sending any commands!";
constexpr const char* kRegisterFirst = "Client should register with the server before sending any commands!";
constexpr const char* kIdMissing = "Client should send an ID to register with the server.";
constexpr const char* kVersionAlreadySet = "Protocol Version Number has already been set! It cannot be changed now.";
constexpr const char* kIdAlreadySet = "pleq ID has already been set! It cannot be changed now.";
constexpr const char* kInvalidHandshake = "Invalid handshake command.";
constexpr const char* kNotACommand = "Request is not a well-formed command element.";

inline std::string unsupportedVersion(const std::string& version) {
    return "Version Number " + version + " is not supported. Please use a valid protocol version.";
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

// ---- Requests ----
inline std::string handshake(const std::string& text) {
    return "<command type='handshake'>" + xmlText(text) + "</command>";
}
inline std::string blocking(const std::string& script) { return "<command>" + xmlText(script) + "</command>"; }
inline std::string noblock(const std::string& script) {
    return "<command type='noblock'>" + xmlText(script) + "</command>";
}
inline std::string typed(const std::string& type, const std::string& script) {
    return "<command type='" + type + "'>" + xmlText(script) + "</command>";
}

// ---- Replies, as wire bytes ----
inline std::string successReply(const std::string& command) {
    return "<result type='res' command='" + command + "'><element>Success!</element></result>";
}
inline std::string clientIdReply(const std::string& command, const std::string& id) {
    return "<result type='res' command='" + command + "'> \t\t\t\t\t\t   <element name='pleq' valtype='str'>" + id +
           "</element></result>";
}
inline std::string errorReply(const std::string& message, const std::string& command) {
    return onWire("<result type='res' command='" + command + "'> <errMsg>" + message + "</errMsg> </result>\n");
}
inline std::string notACommandReply() { return errorReply(kNotACommand, ""); }
inline std::string tooLongReply(std::size_t limit) {
    return errorReply("Request is too long: a request may hold at most " + std::to_string(limit) + " bytes.", "");
}
// The result reply of a blocking command; body holds its result elements.
inline std::string resultReply(const std::string& command, const std::string& body = "") {
    return onWire("<result type='res' command='" + command + "'>\n" + body + "</result>\n");
}
inline std::string strElement(const std::string& name, const std::string& value) {
    return "<element name='" + name + "' valtype='str'>" + value + "</element>\n";
}
inline std::string intElement(const std::string& name, const std::string& value) {
    return "<element name='" + name + "' valtype='int'>" + value + "</element>\n";
}

// ---- Messages in the host's stderr (the text after the message prefix) ----
inline std::string commandLogLine(const std::string& command) {
    return "\n\n******       Command is  =  " + command + "        ************\n";
}
inline std::string acceptedLine(int clientPort) {
    return "Accepted a new ULVO remote connection from 127.0.0.1 on port " + std::to_string(clientPort) + ".\n";
}
constexpr const char* kEofLine = "EOF stream..\n\n";

inline std::size_t countOf(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

// Names a parameterised case after the name field of its row.
struct CaseName {
    template <class Row>
    std::string operator()(const ::testing::TestParamInfo<Row>& row) const {
        return row.param.name;
    }
};

// ---- Host and clients ----

// Waits until the host's stderr holds needle at least count times.
inline bool waitForCount(const testing_support::HostProcess& host, const std::string& needle, std::size_t count,
                         Millis timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (countOf(host.stderrText(), needle) < count) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

inline testing_support::HostProcess startHost(std::vector<std::string> extraArgs = {}) {
    return testing_support::HostProcess(std::move(extraArgs));
}

inline ulvo::RawConnection connectTo(const testing_support::HostProcess& host) {
    return ulvo::RawConnection(kLoopback, host.port(), kConnectTimeout);
}

// The local port of a client's socket, as the host sees it.
inline int localPort(const ulvo::RawConnection& connection) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(connection.descriptor(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
    return ntohs(address.sin_port);
}

// Sends request and returns as many bytes as expected holds, so that a test
// compares the whole reply at once.
inline std::string exchange(ulvo::RawConnection& connection, const std::string& request,
                            const std::string& expected) {
    connection.send(request);
    return connection.readExactly(expected.size(), kReplyTimeout);
}

constexpr const char* kRegisteredId = "client-7";

// Settles the protocol version; the module then awaits a client identifier.
inline void settleVersion(ulvo::RawConnection& connection) {
    const std::string expected = successReply("version v1.0");
    const std::string got = exchange(connection, handshake("version v1.0"), expected);
    if (got != expected) throw ulvo::ConnectionError("version handshake answered: " + got);
}

// Settles the version and registers kRegisteredId; afterwards every
// connection to this host is registered (the handshake state is the module's).
inline void registerClient(ulvo::RawConnection& connection) {
    settleVersion(connection);
    const std::string step = std::string("pleq ") + kRegisteredId;
    const std::string expected = successReply(step);
    const std::string got = exchange(connection, handshake(step), expected);
    if (got != expected) throw ulvo::ConnectionError("pleq handshake answered: " + got);
}

}  // namespace protocol
