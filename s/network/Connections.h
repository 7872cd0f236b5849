// Client connections: one ApiConnection per connected client, owned by the
// network thread.
//
// A connection holds everything that belongs to one client: its socket, the
// request text read and not yet handled, the reply bytes not yet taken by the
// client, and one phase that says what it may do next. While reply bytes are
// pending, nothing more is read from the client and none of its requests is
// handled, so one connection holds at most one reply, one packet and one read
// of input, whatever the client does.
//
// One writer per socket. The network thread alone writes to and closes a
// client's socket, except for one blocking reply at a time, which the
// interpreter's thread may send at once through a ReplyLoan: it sends only
// while it holds the loan's lock and the loan stands, and every path that
// closes the socket (a close, the record's destruction when the network
// thread stops) revokes the loan under that lock first. So no reply ever
// lands on a closed or reused descriptor.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "host/HostString.h"

#include "interpreter/Evaluation.h"
#include "interpreter/InterpreterLink.h"

namespace QorSocketApi {

// A connection's session (network/Sessions.h).
struct SessionState {
    std::string client;  // the name it gave when it opened the session
    // Its jobs that have not been answered: id -> run number.
    std::unordered_map<std::string, std::uint64_t> jobs;
    // Packets held back while the interpreter's thread sends a result
    // through the connection's loan: they follow the rest of that result.
    std::string deferred;
    // A request read after the interpreter's thread has begun to send a
    // job's result, before the network thread has heard of that job's end,
    // whose answer depends on it (one that reuses the job's id, a query, a
    // cancel, a status): handled then. No request is read meanwhile.
    std::optional<HostString> stalled;
    // Requests read while the connection had as many jobs outstanding as it
    // may (network/Sessions.h): job requests, and the queries and cancels
    // that name one of them, handled in order as its jobs end. Bounded in
    // count and bytes; heldBytes is the sum of their packets' lengths.
    struct HeldRequest {
        HostString packet;
        std::string job;  // a job request's id; empty for the others
    };
    std::deque<HeldRequest> held;
    std::size_t heldBytes = 0;

    // Held requests at most, in count and in bytes (as many packet limits);
    // beyond, none of the connection's requests is read until they have
    // gone down.
    static constexpr std::size_t kHeldRequests = 256;
    static constexpr std::size_t kHeldPackets = 16;
    // True while the connection's requests are read: none stalled, and its
    // held requests within their bounds.
    bool takesRequests(std::size_t packetLimit) const {
        return !stalled && held.size() < kHeldRequests && heldBytes < kHeldPackets * packetLimit;
    }
};

using ConnectionId = std::uint64_t;
using Clock = std::chrono::steady_clock;

// What a connection may do next.
enum class Phase : std::uint8_t {
    Checking,       // its first bytes have not yet shown that they are this protocol: read, not served
    Serving,        // its requests are read and handled in turn
    AwaitingReply,  // a blocking command of it is being evaluated: none of its requests is handled until the reply
    Draining,       // refused, or ending after its last reply: what it sends is thrown away until it closes
                    // or drainDeadline passes, so that the kernel does not reset it before the reply is read
    Closed,         // the socket is gone; the record goes at the end of the loop turn
};

// Conditions beside the phase: bits of ApiConnection::flags.
enum ConnectionFlag : std::uint8_t {
    kInputEnded = 1u << 0,  // end of file, or a read error, which counts as one
    kRefused = 1u << 1,     // refused by the access check: held in the refused clients' own budget,
                            // never counted against the connection cap
    kHalfClosed = 1u << 2,  // the sending side has been shut down
    kUnwatched = 1u << 3,   // out of epoll: the peer is gone and nothing is left to send
    kQueued = 1u << 4,      // in the network thread's queue of connections with work
    kMayHaveInput = 1u << 5,  // the socket may hold input not read yet: epoll reports input only as it
                              // comes (edge-triggered), so it is read when input is wanted again
    kPeerHungUp = 1u << 6,  // epoll has reported the peer's end (or an error): a short read no longer
                            // shows the socket empty, only a read of nothing does
};

struct ApiConnection {
    ApiConnection(ConnectionId identity, int socket, std::shared_ptr<InterpreterLink> target)
        : id(identity), fd(socket), link(std::move(target)) {}
    // Takes the socket back from the interpreter's thread, then closes it.
    ~ApiConnection();
    ApiConnection(const ApiConnection&) = delete;
    ApiConnection& operator=(const ApiConnection&) = delete;

    const ConnectionId id;
    int fd;                                // the client's socket; -1 once closed
    std::shared_ptr<InterpreterLink> link; // where this connection's commands are evaluated
    std::string peerHost;                  // the client's address, numeric
    int peerPort = 0;

    Phase phase = Phase::Checking;
    std::uint8_t flags = 0;  // ConnectionFlag bits
    bool has(ConnectionFlag flag) const { return (flags & flag) != 0; }
    void set(ConnectionFlag flag) { flags = static_cast<std::uint8_t>(flags | flag); }
    void clear(ConnectionFlag flag) { flags = static_cast<std::uint8_t>(flags & ~flag); }
    bool closed() const { return phase == Phase::Closed; }
    bool draining() const { return phase == Phase::Draining; }

    // Request text read and not yet handed over as packets: pending[consumed..]
    // is live, and no end tag starts before scanFrom.
    std::string pending;
    std::size_t consumed = 0;
    std::size_t scanFrom = 0;

    // Reply bytes not yet taken by the client: outbox[sent..].
    std::string outbox;
    std::size_t sent = 0;
    Clock::time_point lastSendProgress;  // when the client last took reply bytes

    Clock::time_point drainDeadline;  // Draining: when the connection is closed regardless

    // AwaitingReply: the socket lent to the interpreter's thread for that
    // reply, or null when the network thread sends it.
    std::shared_ptr<ReplyLoan> loan;

    // A request that waits for the blocking evaluations under way to end
    // (its answer depends on what they leave behind).
    struct WaitingRequest {
        HostString command;
        bool nonBlocking;
    };
    std::optional<WaitingRequest> waiting;

    std::uint32_t interest = 0;  // the epoll events registered for fd

    // Set once the connection has opened a session (network/Sessions.h):
    // from then on its requests are the session's.
    std::unique_ptr<SessionState> session;

    bool outputPending() const { return sent < outbox.size(); }
};

// What the code below the network loop needs of whoever owns the
// connections, so that none of it reaches up to the loop itself: one found
// by identity, one looked at again after its state changed (scheduled, its
// epoll interest updated), a request held until the evaluations under way
// have ended, the end of a connection and of a session's job told to the
// layers that keep something for them, a task run on the network thread,
// and the counts the host's status reports. The network loop is the
// directory the module sets when a server opens; an in-process harness that
// plays the network thread's part sets its own. Network thread, except post.
class ConnectionDirectory {
public:
    // The connection with this identity, or null once it has closed.
    virtual ApiConnection* connection(ConnectionId id) = 0;
    virtual void refresh(ApiConnection& connection) = 0;
    // Keeps the connection's waiting request until the blocking evaluations
    // under way have ended; such requests are then handled first, in order.
    virtual void hold(ApiConnection& connection) = 0;
    // The connection is closing (its socket goes next): what is kept for it
    // above (a session's jobs) is let go, and its record goes at the end of
    // the loop's turn.
    virtual void closing(ApiConnection& connection) = 0;
    // A session's job has ended: its last output and its result go to its
    // client, or are kept.
    virtual void endSessionJob(EvaluationOutcome& outcome) = 0;
    // Runs task on the network thread; any thread. False when it does not run.
    virtual bool post(std::function<void()> task) = 0;
    // Connections served now (refused ones not counted), and how many of
    // them are in a session; when the network thread last started.
    virtual void countConnections(std::size_t* served, std::size_t* sessions) const = 0;
    virtual Clock::time_point startedAt() const = 0;
    // True on the thread that plays the network thread's part.
    virtual bool onNetworkThread() const = 0;

protected:
    ~ConnectionDirectory() = default;
};

// The directory in use (set before the first request is handled).
ConnectionDirectory& connections();
void setConnectionDirectory(ConnectionDirectory* directory);
// True on the network thread, or when no directory is set (a record made on
// its own, in a test); what the network-thread-only functions check.
bool onNetworkThread();

// True when the input not yet handed over holds a whole packet (its end
// tag). Remembers how far it has looked, so that text read in many pieces
// is scanned once.
bool packetReady(ApiConnection& connection);
// Where the first end tag at or after scanFrom starts, or npos; on npos the
// next search starts just before the input's last few characters, where the
// next read may complete a split tag.
std::size_t findEndTag(ApiConnection& connection);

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
// The rule of a draining connection after a change: once its last reply has
// gone, the sending side is shut down, and once the client has closed too,
// the connection is closed. Returns true while the connection stays open.
bool settleDraining(ApiConnection& connection);
// Issues "EOF stream.." and closes the connection.
void closeAtEnd(ApiConnection& connection);

}  // namespace QorSocketApi
