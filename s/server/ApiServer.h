// ApiServer: the record of one open listening server.
//
// Created by open_ulvo_api_server on the interpreter's thread and held by the
// module until close. The listening sockets themselves belong to the network
// thread from the moment the server is open; connections accepted through
// them carry the interpreter's link, so they keep working after close.
#pragma once

#include <tcl.h>

#include <memory>
#include <string>
#include <vector>

#include "server/InterpreterLink.h"

namespace QorSocketApi {

struct ApiServer {
    ApiServer(std::shared_ptr<InterpreterLink> target, int serverPort) : link(std::move(target)), port(serverPort) {}

    std::shared_ptr<InterpreterLink> link;  // the host interpreter: commands are evaluated in it
    int port;                               // the port bound (the one chosen, for port 0); used in messages
};

// Opens a server (see SocketApiUtils::open_ulvo_api_server). On failure,
// reason says why, for callers that report it themselves.
int openApiServer(Tcl_Interp* interp, int port, const char* address, std::string* reason);

// Opens the listening sockets for address (null: every interface) and port
// (0: one the system chooses, the same for every socket). Returns the
// descriptors, or none with reason set.
std::vector<int> openListeningSockets(const char* address, int port, std::string* reason);

// Removes the module's handler of Tcl's exit (the module is going away).
void forgetExitHandler();

}  // namespace QorSocketApi
