// The exact bytes the embedding scenarios send and expect, and a registered
// loopback connection to a host started by the test.
//
// Replies are written with Tcl's default socket translation, so every "\n"
// of a reply text arrives as "\r\n"; the builders below return wire bytes.
#pragma once

#include <chrono>
#include <string>

#include "RawConnection.h"
#include "Session.h"
#include "WireText.h"

namespace embed_test {

using namespace std::chrono_literals;

using session::kConnectTimeout;
using session::kLoopback;
using session::kReplyTimeout;
// Polling a non-blocking command: one Query every kPollInterval, for at most kPollLimit.
constexpr std::chrono::milliseconds kPollInterval = 20ms;
constexpr std::chrono::milliseconds kPollLimit = 10s;

using wire_text::acknowledgement;
using wire_text::errorLine;
using wire_text::intElement;
using wire_text::listElement;
using wire_text::onWire;
using wire_text::query;
using wire_text::resultReply;
using wire_text::strElement;

// Commands go out as the scenarios write them, without entities.
inline std::string blocking(const std::string& command) { return wire_text::blockingRaw(command); }
inline std::string noblock(const std::string& command) { return wire_text::noblockRaw(command); }

// Connects and settles the handshake (protocol version, then an identifier),
// checking each success reply byte for byte.
inline ulvo::RawConnection registeredConnection(int port) { return session::registeredConnection(port, "embed-test"); }

using session::exchange;

// Submits command without blocking, checks its acknowledgement, then sends
// Query every kPollInterval while the answer is the Query acknowledgement;
// returns the first other reply, or "" when the acknowledgement was wrong or
// the evaluation did not end within kPollLimit.
inline std::string submitAndPoll(ulvo::RawConnection& connection, const std::string& command) {
    const std::string ack = acknowledgement(command);
    if (exchange(connection, noblock(command), ack) != ack) return "";
    const std::string reply = session::pollForResult(connection, kPollInterval, kPollLimit);
    return reply == wire_text::queryAck() ? "" : reply;
}

}  // namespace embed_test
