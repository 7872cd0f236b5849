// Reading from and writing to one client's socket, and closing it.
#include "network/Connections.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "host/MessageReporter.h"
#include "host/ThreadCheck.h"
#include "interpreter/Evaluation.h"
#include "wire/ForeignInput.h"
#include "wire/WireMessages.h"
#include "network/NetworkState.h"

namespace QorSocketApi {
namespace {

// Bytes asked for in one read.
constexpr std::size_t kReadChunk = 65536;
// Network thread only: one read buffer for every connection, so that an idle
// connection holds no more than the text it has sent.
char readBuffer[kReadChunk];
// How long a refused client may go on sending before it is closed regardless.
constexpr auto kDrainTime = std::chrono::seconds(5);

std::size_t liveLength(const ApiConnection& connection) {
    return connection.pending.size() - connection.consumed;
}

constexpr std::size_t kEndTagLength = sizeof(wire::kEndTag) - 1;

// Judges the start of the connection's input once more has come. A client
// of another protocol is closed before anything of its input is handled; a
// start still undecided at the end of the input is ours, as before.
void checkStart(ApiConnection& connection) {
    const foreign_input::Verdict verdict =
        foreign_input::classify(connection.pending.data(), connection.pending.size());
    if (verdict == foreign_input::Verdict::Undecided && !connection.has(kInputEnded)) return;
    if (const char* seen = foreign_input::describe(verdict)) {
        ULVO_MESSAGE().status("Refused the ULVO remote connection from %s on port %d: %s.\n",
                              connection.peerHost.c_str(), connection.peerPort, seen);
        connection.pending.clear();
        connection.consumed = 0;
        connection.scanFrom = 0;
        closeConnection(connection);
        return;
    }
    connection.phase = Phase::Serving;
}

}  // namespace

ApiConnection::~ApiConnection() {
    if (loan) loan->revoke();
    if (fd >= 0) ::close(fd);
}

void readAvailable(ApiConnection& connection) {
    QORSOCKETAPI_CHECK_THREAD(onNetworkThread(), "network thread");
    if (connection.has(kInputEnded) || connection.closed()) return;
    const std::size_t limit = maxPacketSize.load(std::memory_order_relaxed) + sizeof(wire::kEndTag);
    // Reading stops as soon as a complete packet is in: the rest stays in the
    // kernel until this one has been handled.
    // Until a read shows the socket empty, it may hold more; epoll reports
    // only input that comes after.
    bool empty = false;
    while (!empty && (connection.phase == Phase::Checking || !packetReady(connection)) &&
           liveLength(connection) <= limit) {
        const ssize_t count = ::recv(connection.fd, readBuffer, kReadChunk, 0);
        if (count > 0) {
            connection.pending.append(readBuffer, static_cast<std::size_t>(count));
            if (connection.phase == Phase::Checking) {
                checkStart(connection);
                if (connection.closed()) return;
            }
            // Less than asked for: nothing more is there, and epoll reports
            // what comes next; but the end that came with this input is
            // reported once, with it, and is read only by one more read.
            empty = static_cast<std::size_t>(count) < kReadChunk && !connection.has(kPeerHungUp);
            continue;
        }
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            empty = true;
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        connection.set(kInputEnded);  // end of file, or an error that counts as one
        if (connection.phase == Phase::Checking) checkStart(connection);
        empty = true;
    }
    if (empty) {
        connection.clear(kMayHaveInput);
    } else {
        connection.set(kMayHaveInput);
    }
}

void discardAvailable(ApiConnection& connection) {
    for (int reads = 0; reads < 16; ++reads) {
        const ssize_t count = ::recv(connection.fd, readBuffer, kReadChunk, 0);
        if (count > 0) continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (count < 0 && errno == EINTR) continue;
        connection.set(kInputEnded);
        return;
    }
}

bool flushOutput(ApiConnection& connection) {
    QORSOCKETAPI_CHECK_THREAD(onNetworkThread(), "network thread");
    while (connection.outputPending()) {
        const ssize_t count = ::send(connection.fd, connection.outbox.data() + connection.sent,
                                     connection.outbox.size() - connection.sent, MSG_NOSIGNAL);
        if (count > 0) {
            connection.sent += static_cast<std::size_t>(count);
            connection.lastSendProgress = Clock::now();
            continue;
        }
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (count < 0 && errno == EINTR) continue;
        ULVO_MESSAGE().error("putpkt write error\n");
        // The client is gone: what it sent behind is not handled.
        connection.outbox.clear();
        connection.sent = 0;
        connection.pending.clear();
        connection.consumed = 0;
        connection.scanFrom = 0;
        connection.set(kInputEnded);
        return false;
    }
    // The buffer goes back for the next reply (or to the system, when far
    // larger than usual).
    std::string done;
    done.swap(connection.outbox);
    recycleReplyBuffer(std::move(done));
    connection.sent = 0;
    return true;
}

namespace {
// Network thread: written when a server opens, before any request is read.
ConnectionDirectory* directoryInUse = nullptr;
}  // namespace

void closeConnection(ApiConnection& connection) {
    QORSOCKETAPI_CHECK_THREAD(onNetworkThread(), "network thread");
    if (connection.closed()) return;
    // A reply being sent on the interpreter's thread finishes first, and no
    // more of it goes to this descriptor.
    if (connection.loan) connection.loan->revoke();
    connection.phase = Phase::Closed;
    // A record no directory holds (one made on its own) has nothing kept
    // above it.
    if (directoryInUse != nullptr) directoryInUse->closing(connection);
    if (connection.fd >= 0) {
        ::close(connection.fd);
        connection.fd = -1;
    }
}


ConnectionDirectory& connections() { return *directoryInUse; }

bool onNetworkThread() { return directoryInUse == nullptr || directoryInUse->onNetworkThread(); }

std::size_t findEndTag(ApiConnection& connection) {
    const std::size_t at = connection.pending.find(wire::kEndTag, connection.scanFrom);
    if (at == std::string::npos) {
        const std::size_t size = connection.pending.size();
        const std::size_t resume = size >= kEndTagLength ? size - (kEndTagLength - 1) : 0;
        connection.scanFrom = resume > connection.consumed ? resume : connection.consumed;
    }
    return at;
}

bool packetReady(ApiConnection& connection) { return findEndTag(connection) != std::string::npos; }

void setConnectionDirectory(ConnectionDirectory* directory) { directoryInUse = directory; }

bool settleDraining(ApiConnection& connection) {
    if (connection.outputPending()) return true;
    if (!connection.has(kHalfClosed)) {
        ::shutdown(connection.fd, SHUT_WR);
        connection.set(kHalfClosed);
    }
    if (!connection.has(kInputEnded)) return true;
    closeConnection(connection);
    return false;
}

void closeAtEnd(ApiConnection& connection) {
    ULVO_MESSAGE().status("EOF stream..\n\n");
    closeConnection(connection);
}

void closeAfterReply(ApiConnection& connection) {
    if (connection.closed() || connection.draining()) return;
    connection.phase = Phase::Draining;
    connection.pending.clear();
    connection.consumed = 0;
    connection.scanFrom = 0;
    connection.drainDeadline = Clock::now() + kDrainTime;
    // Half-close once the reply has gone; until then the network thread keeps
    // sending, and half-closes when the last byte has left.
    if (!connection.outputPending()) {
        ::shutdown(connection.fd, SHUT_WR);
        connection.set(kHalfClosed);
    }
}

}  // namespace QorSocketApi
