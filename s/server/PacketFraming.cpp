#include "server/PacketFraming.h"

#include <cstring>

#include "host/MessageReporter.h"
#include "protocol/WireMessages.h"
#include "server/ModuleState.h"

namespace QorSocketApi {
namespace {

constexpr std::size_t kEndTagLength = sizeof(wire::kEndTag) - 1;
// Characters asked for in one read.
constexpr int kReadChunk = 65536;
// Reads in one readable event; what remains is taken on the next event, so
// that one flooding client cannot keep the event loop from the others.
constexpr int kReadsPerEvent = 16;

std::size_t liveLength(const ApiConnection& connection) {
    return connection.pending.size() - connection.consumed;
}

// Position of the first end tag at or after scanFrom, or npos.
std::size_t findEndTag(const ApiConnection& connection) {
    return connection.pending.find(wire::kEndTag, connection.scanFrom);
}

void dropConsumed(ApiConnection& connection) {
    if (connection.consumed == connection.pending.size()) {
        connection.pending.clear();
        connection.consumed = 0;
        connection.scanFrom = 0;
    } else if (connection.consumed > connection.pending.size() / 2) {
        connection.pending.erase(0, connection.consumed);
        connection.scanFrom -= connection.consumed;
        connection.consumed = 0;
    }
}

}  // namespace

void readAvailable(ApiConnection& connection) {
    if (connection.readFailed) return;
    // Event-loop thread only. Bytes are read as the client sent them (only
    // line ends translated): the XML reader decodes the UTF-8 itself, which
    // keeps characters that Tcl's own string form cannot hold.
    static char chunk[kReadChunk];
    for (int reads = 0; reads < kReadsPerEvent; ++reads) {
        const int count = Tcl_Read(connection.channel, chunk, kReadChunk);
        if (count < 0) {
            connection.readFailed = true;
            return;
        }
        connection.pending.append(chunk, static_cast<std::size_t>(count));
        if (count < kReadChunk || Tcl_Eof(connection.channel) || Tcl_InputBlocked(connection.channel)) return;
        // Stop taking in once the text already exceeds what one packet may hold.
        if (liveLength(connection) > maxPacketSize + kEndTagLength) return;
    }
}

void discardAvailable(ApiConnection& connection) {
    static char chunk[kReadChunk];
    for (int reads = 0; reads < kReadsPerEvent; ++reads) {
        const int count = Tcl_Read(connection.channel, chunk, kReadChunk);
        if (count < 0) connection.readFailed = true;
        if (count < kReadChunk || Tcl_Eof(connection.channel) || Tcl_InputBlocked(connection.channel)) return;
    }
}

int getpkt(ApiConnection& connection, HostString& packet, bool mayRead) {
    std::size_t end = findEndTag(connection);
    if (end == std::string::npos && mayRead) {
        readAvailable(connection);
        end = findEndTag(connection);
    }
    if (end != std::string::npos) {
        const std::size_t length = end + kEndTagLength - connection.consumed;
        if (length > maxPacketSize) return kPacketTooLong;
        packet = HostString(connection.pending.data() + connection.consumed, length);
        connection.consumed = end + kEndTagLength;
        connection.scanFrom = connection.consumed;
        dropConsumed(connection);
        return static_cast<int>(length) - 1;
    }
    // The end tag may still be completed by the next read: resume the search
    // just before the text's last few characters.
    const std::size_t live = liveLength(connection);
    connection.scanFrom =
        live >= kEndTagLength ? connection.pending.size() - (kEndTagLength - 1) : connection.consumed;
    if (live > maxPacketSize) return kPacketTooLong;

    const bool ended = connection.readFailed || Tcl_Eof(connection.channel) != 0;
    if (!ended) return kPacketIncomplete;
    if (live > 0) {
        ULVO_MESSAGE().status("Dropped an incomplete request of %d bytes at the end of the stream.\n",
                              static_cast<int>(live));
        connection.consumed = connection.pending.size();
        dropConsumed(connection);
    }
    return kNoPacket;
}

int putpkt(Tcl_Interp* /*interp*/, Tcl_Channel channel, const HostString& text) {
    if (text.length() == 0) return 0;
    const int length = static_cast<int>(text.length());
    const int written = Tcl_Write(channel, text.c_str(), length);
    if (written != length) {
        ULVO_MESSAGE().error("putpkt write error\n");
        return -1;
    }
    Tcl_Flush(channel);
    return 0;
}

}  // namespace QorSocketApi
