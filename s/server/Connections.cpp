// Accepting clients, serving their readable events, and closing them.
#include "server/Connections.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <cstdint>

#include "host/MessageReporter.h"
#include "protocol/RequestHandler.h"
#include "protocol/WireMessages.h"
#include "server/AccessControl.h"
#include "server/ModuleState.h"
#include "server/PacketFraming.h"

namespace QorSocketApi {
namespace {

// Tcl's channel buffer for client sockets: large enough that a reply of a few
// hundred kilobytes leaves in few writes.
constexpr const char* kChannelBufferSize = "65536";

int channelDescriptor(Tcl_Channel channel) {
    ClientData handle = nullptr;
    if (Tcl_GetChannelHandle(channel, TCL_READABLE, &handle) != TCL_OK) return -1;
    return static_cast<int>(reinterpret_cast<std::intptr_t>(handle));
}

// Replies leave in one write each; without this, the last segment of a reply
// larger than one write waits for the client's delayed acknowledgement.
void disableNagle(int descriptor) {
    int on = 1;
    setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Frees a record whose channel has been closed, unless a request of it is
// still being handled further up the stack (that caller frees it).
void releaseIfIdle(ApiConnection* connection) {
    if (connection->handlingDepth == 0) {
        std::unique_ptr<ApiConnection> owner(connection);
    }
}

void stopWatching(ApiConnection& connection) {
    if (!connection.watching) return;
    Tcl_DeleteChannelHandler(connection.channel, onChannelReadable, &connection);
    connection.watching = false;
}

bool atEnd(const ApiConnection& connection) {
    return connection.readFailed || Tcl_Eof(connection.channel) != 0;
}

void closeAtEnd(ApiConnection& connection) {
    ULVO_MESSAGE().status("EOF stream..\n\n");
    closeConnection(connection);
}

// How long a refused client may go on sending before it is closed regardless.
constexpr int kDrainMilliseconds = 5000;

void onDrainDeadline(ClientData connectionData) {
    auto* connection = static_cast<ApiConnection*>(connectionData);
    connection->drainDeadline = nullptr;
    closeConnection(*connection);
}

// Reads and throws away what a refused client still sends.
void drain(ApiConnection& connection) {
    discardAvailable(connection);
    if (atEnd(connection)) closeConnection(connection);
}

// Sets a new client's channel up and registers its handlers; the record
// belongs to the module from here until the channel's close.
ApiConnection& startServing(ApiServer& server, Tcl_Channel channel, int descriptor) {
    auto connection = std::make_unique<ApiConnection>(server.shared_from_this(), channel);
    Tcl_SetChannelOption(nullptr, channel, "-buffering", "none");
    // Requests and replies are UTF-8 whatever the host's locale is.
    Tcl_SetChannelOption(nullptr, channel, "-encoding", "utf-8");
    Tcl_SetChannelOption(nullptr, channel, "-buffersize", kChannelBufferSize);
    // Reads and writes never wait: a slow client must not hold the event loop.
    Tcl_SetChannelOption(nullptr, channel, "-blocking", "0");
    disableNagle(descriptor);

    ApiConnection* record = connection.release();
    ++openConnections;
    Tcl_CreateChannelHandler(channel, TCL_READABLE, onChannelReadable, record);
    Tcl_CreateCloseHandler(channel, onChannelClosed, record);
    return *record;
}

// Applies the access policy to a new client. A refused one is logged with
// the reason, gets the one refusal reply and is closed after it; returns
// true then. Nothing of the handshake or the interpreter is touched.
bool refuseIfNotAllowed(ApiServer& server, Tcl_Channel channel, int descriptor, const char* hostAddress, int port) {
    const access::Decision decision = checkAccess(descriptor);
    if (decision.allowed) return false;
    ULVO_MESSAGE().status("Refused a ULVO remote connection from %s on port %d: %s.\n", hostAddress, port,
                          decision.reason.c_str());
    ApiConnection& connection = startServing(server, channel, descriptor);
    putpkt(nullptr, channel, makeErrorReply(wire::kNotAllowed, ""));
    closeAfterReply(connection);
    return true;
}

}  // namespace

void acceptConnection(ClientData serverData, Tcl_Channel channel, char* hostAddress, int port) {
    auto* serverRecord = static_cast<ApiServer*>(serverData);
    const int descriptor = channelDescriptor(channel);
    // Tcl's notifier cannot watch a descriptor at or beyond FD_SETSIZE and
    // aborts the process if asked to: such a client is turned away.
    if (descriptor < 0 || descriptor >= FD_SETSIZE) {
        ULVO_MESSAGE().status(
            "Refused a ULVO remote connection from %s on port %d: descriptor %d is beyond what the event loop "
            "can watch.\n",
            hostAddress, port, descriptor);
        Tcl_Close(nullptr, channel);
        return;
    }
    if (openConnections >= maxConnections) {
        ULVO_MESSAGE().status(
            "Refused a ULVO remote connection from %s on port %d: %d connections are open, the most allowed.\n",
            hostAddress, port, openConnections);
        Tcl_Close(nullptr, channel);
        return;
    }

    // Who may connect (server/AccessControl.h): a client the policy turns
    // away gets one refusal and is closed before it reaches the handshake.
    if (refuseIfNotAllowed(*serverRecord, channel, descriptor, hostAddress, port)) return;

    ULVO_MESSAGE().status("Accepted a new ULVO remote connection from %s on port %d.\n", hostAddress, port);
    startServing(*serverRecord, channel, descriptor);
}

void onChannelReadable(ClientData connectionData, int mask) {
    if ((mask & TCL_READABLE) == 0) return;
    auto* connection = static_cast<ApiConnection*>(connectionData);

    if (connection->draining) {
        drain(*connection);
        return;
    }
    if (connection->handlingDepth > 0) {
        // A script evaluated for this connection is servicing events. Take in
        // what has arrived, to be handled once that script has ended; at end
        // of file stop watching, or the event would fire for ever.
        readAvailable(*connection);
        if (atEnd(*connection)) stopWatching(*connection);
        return;
    }
    if (atEnd(*connection)) {
        closeAtEnd(*connection);
        return;
    }
    if (connection->server->interp == nullptr) {
        ULVO_MESSAGE().status("Closed a ULVO remote connection: its server's interpreter has been deleted.\n");
        closeConnection(*connection);
        return;
    }

    ++connection->handlingDepth;
    handleRequest(*connection);
    --connection->handlingDepth;

    if (connection->closed) {
        releaseIfIdle(connection);
    } else if (!connection->watching) {
        closeAtEnd(*connection);
    }
}

void onChannelClosed(ClientData connectionData) {
    if (connectionData == nullptr) return;
    auto* connection = static_cast<ApiConnection*>(connectionData);
    stopWatching(*connection);
    if (connection->drainDeadline != nullptr) {
        Tcl_DeleteTimerHandler(connection->drainDeadline);
        connection->drainDeadline = nullptr;
    }
    connection->closed = true;
    --openConnections;
    releaseIfIdle(connection);
}

void closeAfterReply(ApiConnection& connection) {
    if (connection.closed || connection.draining) return;
    connection.draining = true;
    connection.pending.clear();
    connection.consumed = 0;
    connection.scanFrom = 0;
    Tcl_Flush(connection.channel);
    // Half-close only once the reply has left; otherwise Tcl sends the rest
    // in the background and the final close ends the connection.
    const int descriptor = channelDescriptor(connection.channel);
    if (descriptor >= 0 && Tcl_OutputBuffered(connection.channel) == 0) shutdown(descriptor, SHUT_WR);
    connection.drainDeadline = Tcl_CreateTimerHandler(kDrainMilliseconds, onDrainDeadline, &connection);
}

void closeConnection(ApiConnection& connection) {
    if (connection.closed) return;
    // No interpreter: a worker may be evaluating in it on another thread.
    Tcl_Close(nullptr, connection.channel);
}

}  // namespace QorSocketApi
