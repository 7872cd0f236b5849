// ApiServer: the record of one open listening server.
//
// Created by open_ulvo_api_server. The module holds it while the server is
// open, and every connection accepted through it holds it too, so that it
// (and the interpreter it names) stays reachable until the last of those
// connections has closed, also after close_ulvo_api_server.
#pragma once

#include <tcl.h>

#include <memory>
#include <string>

namespace QorSocketApi {

struct ApiServer : std::enable_shared_from_this<ApiServer> {
    // Watches interp: once the host deletes it, interp becomes null, the
    // server is closed if still open, and its connections are closed as soon
    // as they are next served, never evaluating in a freed interpreter.
    ApiServer(Tcl_Interp* serverInterp, int serverPort);
    ~ApiServer();
    ApiServer(const ApiServer&) = delete;
    ApiServer& operator=(const ApiServer&) = delete;

    Tcl_Channel channel = nullptr;  // the listening socket; set once Tcl has opened it
    Tcl_Interp* interp;             // the host interpreter: commands are evaluated in it; null once deleted
    int port;                       // the port asked for (the one bound, for port 0); used in messages
};

// Opens a server (see SocketApiUtils::open_ulvo_api_server). On failure,
// reason says why, for callers that report it themselves.
int openApiServer(Tcl_Interp* interp, int port, const char* address, std::string* reason);

// Closes every client connection accepted by any server, open or closed;
// each one's close handler frees its record. Event-loop thread.
void closeAllConnections();

}  // namespace QorSocketApi
