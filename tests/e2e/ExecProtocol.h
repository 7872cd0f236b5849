// Helpers for the execution and reporting scenarios: a fresh ulvo-host with
// the test commands of scripts/results.tcl, a registered connection to it,
// and the exact bytes of the replies the scenarios expect.
//
// Replies are written with the host's default socket translation, so every
// "\n" of a reply text arrives as "\r\n"; the reply builders (tests/support/WireText.h)
// return wire bytes.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "CaseName.h"
#include "HostProcess.h"
#include "RawConnection.h"
#include "Session.h"
#include "WireText.h"

namespace exec_protocol {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

using session::kConnectTimeout;
using session::kLoopback;
// How long a reply that must come may take.
using session::kReplyTimeout;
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

// The wire texts and session steps shared by every suite.
using session::exchange;
using session::readReply;
using wire_text::acknowledgement;
using wire_text::blocking;
using wire_text::errorLine;
using wire_text::intElement;
using wire_text::listElement;
using wire_text::noblock;
using wire_text::onWire;
using wire_text::query;
using wire_text::queryAck;
using wire_text::resultReply;
using wire_text::strElement;
using wire_text::xmlText;

using testing_support::CaseName;

// A host with the test commands loaded, serving on a port of its own.
inline testing_support::HostProcess startHost() {
    return testing_support::HostProcess({"-v", testing_support::testFile("e2e/scripts/results.tcl")});
}

// Settles the protocol version and registers; afterwards every connection
// to this host is registered (the handshake state is the module's).
inline void registerClient(ulvo::RawConnection& connection) { session::registerClient(connection, "exec"); }

inline ulvo::RawConnection connectTo(const testing_support::HostProcess& host) {
    return session::connectTo(host.port());
}

inline ulvo::RawConnection registeredConnection(const testing_support::HostProcess& host) {
    return session::registeredConnection(host.port(), "exec");
}

// Sends request and returns whatever arrives within kSilence: "" when the
// server sends nothing, as it must for a refused command or an idle Query.
inline std::string sendExpectingSilence(ulvo::RawConnection& connection, const std::string& request) {
    connection.send(request);
    return connection.readFor(kSilence);
}

// Sends Query every kPollInterval while the answer is the acknowledgement,
// for at most kPollLimit; returns the first other reply (or the last
// acknowledgement when the evaluation never ended).
inline std::string pollForResult(ulvo::RawConnection& connection) {
    return session::pollForResult(connection, kPollInterval, kPollLimit);
}

// How many times needle occurs in text.
inline int occurrences(const std::string& text, const std::string& needle) {
    return static_cast<int>(wire_text::countOf(text, needle));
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
