// Client connections: one ApiConnection per connected client, driven by Tcl
// callbacks on the event-loop thread.
#pragma once

#include <tcl.h>

#include <memory>
#include <string>

#include "server/ApiServer.h"

namespace QorSocketApi {

// Everything that belongs to one client. Owned by the module from accept to
// the channel's close; Tcl holds it only as the client data of its handlers.
// Touched on the event-loop thread only.
struct ApiConnection {
    ApiConnection(std::shared_ptr<ApiServer> owner, Tcl_Channel socket)
        : server(std::move(owner)), channel(socket) {}

    std::shared_ptr<ApiServer> server;  // the server that accepted the connection
    Tcl_Channel channel;                // the client's socket

    // Text read and not yet handed over as packets: pending[consumed..] is live,
    // and no end tag starts before scanFrom.
    std::string pending;
    std::size_t consumed = 0;
    std::size_t scanFrom = 0;

    bool readFailed = false;  // a read error, which counts as end of file
    // Refused and half-closed: what the client still sends is read and thrown
    // away until it closes or the deadline passes, so that the kernel does
    // not reset the connection before the client has read the refusal.
    bool draining = false;
    Tcl_TimerToken drainDeadline = nullptr;
    bool watching = true;     // the readable handler is registered
    int handlingDepth = 0;    // > 0 while one of its requests is being handled
    bool closed = false;      // the channel is gone; the record goes when handling ends
};

// Accept procedure of the listening socket; client data is the ApiServer.
void acceptConnection(ClientData serverData, Tcl_Channel channel, char* hostAddress, int port);
// Channel handler of a client socket; client data is the ApiConnection.
void onChannelReadable(ClientData connectionData, int mask);
// Close handler of a client socket; client data is the ApiConnection.
void onChannelClosed(ClientData connectionData);
// Closes the connection's channel (its close handler then frees the record).
void closeConnection(ApiConnection& connection);
// Closes the connection after its last reply has reached the client: stops
// sending, discards further input, and closes at end of file or after a few
// seconds, whichever comes first.
void closeAfterReply(ApiConnection& connection);

}  // namespace QorSocketApi
