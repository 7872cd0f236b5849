#include "network/PacketFraming.h"

#include "host/MessageReporter.h"
#include "wire/WireText.h"
#include "wire/WireMessages.h"
#include "network/NetworkState.h"

namespace QorSocketApi {
namespace {

constexpr std::size_t kEndTagLength = sizeof(wire::kEndTag) - 1;

std::size_t liveLength(const ApiConnection& connection) {
    return connection.pending.size() - connection.consumed;
}

void dropConsumed(ApiConnection& connection) {
    if (connection.consumed == connection.pending.size()) {
        connection.pending.clear();
        connection.consumed = 0;
        connection.scanFrom = 0;
    } else if (connection.consumed > connection.pending.size() / 2) {
        // Erasing only past the half saves moving the rest each time: of three 100-byte packets
        // read together, the first stays in place (100 is not above 150), the second takes out 200
        // bytes at once. scanFrom shifts equally to keep its place.
        connection.pending.erase(0, connection.consumed);
        connection.scanFrom -= connection.consumed;
        connection.consumed = 0;
    }
}

}  // namespace

bool requestWaiting(ApiConnection& connection) {
    if (connection.phase == Phase::Checking && !connection.has(kInputEnded)) return false;
    // A text over the limit must count as waiting, because wantsInput stops reading it and only
    // getpkt's refusal moves the connection on.
    return packetReady(connection) || connection.has(kInputEnded) ||
           liveLength(connection) > maxPacketSize.load(std::memory_order_relaxed);
}

bool wantsInput(ApiConnection& connection) {
    if (connection.has(kInputEnded) || connection.closed()) return false;
    if (connection.draining()) return true;
    return !connection.outputPending() && (connection.phase == Phase::Checking || !packetReady(connection)) &&
           liveLength(connection) <= maxPacketSize.load(std::memory_order_relaxed);
}

bool mayServe(const ApiConnection& connection) {
    const bool phaseServes = connection.phase == Phase::Serving || connection.phase == Phase::Checking;
    if (connection.session && !connection.session->takesRequests(maxPacketSize.load(std::memory_order_relaxed))) {
        return false;
    }
    return phaseServes && !connection.waiting && !connection.outputPending();
}

long getpkt(ApiConnection& connection, HostString& packet) {
    const std::size_t limit = maxPacketSize.load(std::memory_order_relaxed);
    const std::size_t end = findEndTag(connection);
    if (end != std::string::npos) {
        const std::size_t length = end + kEndTagLength - connection.consumed;
        // Nothing is consumed here, so another call would give the same answer; the caller has to
        // close.
        if (length > limit) return kPacketTooLong;
        std::string text(connection.pending.data() + connection.consumed, length);
        translateLineEnds(text);
        packet = HostString(text.data(), text.size());
        connection.consumed = end + kEndTagLength;
        connection.scanFrom = connection.consumed;
        dropConsumed(connection);
        return static_cast<long>(length) - 1;
    }
    const std::size_t live = liveLength(connection);
    if (live > limit) return kPacketTooLong;
    if (!connection.has(kInputEnded)) return kPacketIncomplete;
    if (live > 0) {
        ULVO_MESSAGE().status("Dropped an incomplete request of %lu bytes at the end of the stream.\n",
                              static_cast<unsigned long>(live));
        connection.consumed = connection.pending.size();
        dropConsumed(connection);
    }
    return kNoPacket;
}

int putpkt(ApiConnection& connection, std::string text) {
    if (text.empty() || connection.closed() || connection.draining()) return 0;
    if (connection.outputPending()) {
        // What the client has taken goes once it is half of the buffer, so
        // that a client that reads without ever catching up does not keep
        // it all.
        if (connection.sent >= connection.outbox.size() / 2) {
            connection.outbox.erase(0, connection.sent);
            connection.sent = 0;
        }
        connection.outbox.append(text);
    } else {
        connection.outbox = std::move(text);
        connection.sent = 0;
        connection.lastSendProgress = Clock::now();
    }
    return flushOutput(connection) ? 0 : -1;
}

void sendReply(ApiConnection& connection, const HostString& text) { putpkt(connection, wireText(text.str())); }

}  // namespace QorSocketApi
