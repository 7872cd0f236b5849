// Client connections: one ApiConnection per connected client, owned and
// touched by the network thread only.
//
// A connection holds everything that belongs to one client: its socket, the
// request text read and not yet handled, and the reply bytes not yet taken by
// the client. While reply bytes are pending, nothing more is read from the
// client and none of its requests is handled, so one connection holds at most
// one reply, one packet and one read of input, whatever the client does.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "host/HostString.h"

#include "interpreter/InterpreterLink.h"

namespace QorSocketApi {

using ConnectionId = std::uint64_t;
using Clock = std::chrono::steady_clock;

struct ApiConnection {
    ApiConnection(ConnectionId identity, int socket, std::shared_ptr<InterpreterLink> target)
        : id(identity), fd(socket), link(std::move(target)) {}
    ~ApiConnection();
    ApiConnection(const ApiConnection&) = delete;
    ApiConnection& operator=(const ApiConnection&) = delete;

    const ConnectionId id;
    int fd;                                // the client's socket; -1 once closed
    std::shared_ptr<InterpreterLink> link; // where this connection's commands are evaluated
    std::string peerHost;                  // the client's address, numeric
    int peerPort = 0;

    // Request text read and not yet handed over as packets: pending[consumed..]
    // is live, and no end tag starts before scanFrom.
    std::string pending;
    std::size_t consumed = 0;
    std::size_t scanFrom = 0;
    bool readEnded = false;  // end of file, or a read error, which counts as one
    // The start of the input has been judged to be ours (see
    // protocol/ForeignInput.h): until then no request of it is handled, and
    // afterwards the input is not looked at again.
    bool startChecked = false;

    // Reply bytes not yet taken by the client: outbox[sent..].
    std::string outbox;
    std::size_t sent = 0;
    Clock::time_point lastSendProgress;  // when the client last took reply bytes

    // Refused and half-closed: what the client still sends is read and thrown
    // away until it closes or drainDeadline passes, so that the kernel does not
    // reset the connection before the client has read the refusal.
    bool draining = false;
    Clock::time_point drainDeadline;
    // Refused by the access check: held in the refused clients' own budget,
    // never counted against the connection cap.
    bool refused = false;

    // A blocking command of this connection is being evaluated: its further
    // requests wait for the reply.
    bool awaitingReply = false;
    // The interpreter's thread sends that reply on fd: nothing else writes to
    // or closes the socket until the outcome is back (a close asked for
    // meanwhile is recorded in closeRequested and done then).
    bool replyOnInterpreterThread = false;
    bool closeRequested = false;

    // A request that waits for the blocking evaluations under way to end
    // (its answer depends on what they leave behind).
    struct WaitingRequest {
        HostString command;
        bool nonBlocking;
    };
    std::optional<WaitingRequest> waiting;

    bool halfClosed = false;   // the sending side has been shut down after a refusal
    bool unwatched = false;    // taken out of epoll: the peer is gone and nothing is left to send
    bool closed = false;       // the socket is gone; the record goes at the end of the loop turn
    bool queued = false;       // in the network thread's queue of connections with work
    std::uint32_t interest = 0;  // the epoll events registered for fd

    bool outputPending() const { return sent < outbox.size(); }
};

// Takes in what the socket holds now, without waiting: at most one packet
// limit of text beyond what is live, then it stops until that is handled.
// Until the start of the input is settled, reading goes on past a complete
// packet; a start that shows another protocol (HTTP, TLS) closes the
// connection at once, with one status message.
void readAvailable(ApiConnection& connection);
// Reads and throws away what the socket holds now, without waiting.
void discardAvailable(ApiConnection& connection);
// Sends what the socket takes now of the pending reply bytes. Returns false
// (after an error message) when the socket failed.
bool flushOutput(ApiConnection& connection);
// Closes the socket; the network thread drops the record afterwards.
void closeConnection(ApiConnection& connection);
// Closes the connection after its last reply has reached the client: stops
// sending, discards further input, and closes at end of file or after a few
// seconds, whichever comes first.
void closeAfterReply(ApiConnection& connection);
// Issues "EOF stream.." and closes the connection.
void closeAtEnd(ApiConnection& connection);

}  // namespace QorSocketApi
