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

#include "CaseName.h"
#include "HostProcess.h"
#include "RawConnection.h"
#include "Session.h"
#include "WireText.h"

namespace protocol {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

using session::kConnectTimeout;
using session::kLoopback;
// How long a reply or message that must come may take.
using session::kReplyTimeout;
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

// The wire texts shared by every suite.
using wire_text::blocking;
using wire_text::handshake;
using wire_text::intElement;
using wire_text::noblock;
using wire_text::onWire;
using wire_text::resultReply;
using wire_text::strElement;
using wire_text::successReply;
using wire_text::typed;
using wire_text::xmlText;

// ---- Replies, as wire bytes ----
inline std::string clientIdReply(const std::string& command, const std::string& id) {
    return "<result type='res' command='" + command + "'> \t\t\t\t\t\t   <element name='pleq' valtype='str'>" + id +
           "</element></result>";
}
// The error reply of command (the message comes first in this suite's tables).
inline std::string errorReply(const std::string& message, const std::string& command) {
    return wire_text::errorReply(command, message);
}
inline std::string notACommandReply() { return errorReply(kNotACommand, ""); }
inline std::string tooLongReply(std::size_t limit) {
    return errorReply("Request is too long: a request may hold at most " + std::to_string(limit) + " bytes.", "");
}

// ---- Messages in the host's stderr (the text after the message prefix) ----
inline std::string commandLogLine(const std::string& command) {
    return "\n\n******       Command is  =  " + command + "        ************\n";
}
inline std::string acceptedLine(int clientPort) {
    return "Accepted a new ULVO remote connection from 127.0.0.1 on port " + std::to_string(clientPort) + ".\n";
}
constexpr const char* kEofLine = "EOF stream..\n\n";

using wire_text::countOf;
using testing_support::CaseName;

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

// With -v: the scenarios read every request's messages.
inline testing_support::HostProcess startHost(std::vector<std::string> extraArgs = {}) {
    extraArgs.insert(extraArgs.begin(), "-v");
    return testing_support::HostProcess(std::move(extraArgs));
}

inline ulvo::RawConnection connectTo(const testing_support::HostProcess& host) {
    return session::connectTo(host.port());
}

// The local port of a client's socket, as the host sees it.
inline int localPort(const ulvo::RawConnection& connection) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(connection.descriptor(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
    return ntohs(address.sin_port);
}

using session::exchange;
using session::settleVersion;

constexpr const char* kRegisteredId = "client-7";

// Settles the version and registers kRegisteredId; afterwards every
// connection to this host is registered (the handshake state is the module's).
inline void registerClient(ulvo::RawConnection& connection) { session::registerClient(connection, kRegisteredId); }

}  // namespace protocol
