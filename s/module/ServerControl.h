// The module layer (s/module): the module's entry points. It owns opening and
// closing the server (this file, ServerControl.cpp), the module's end
// (ModuleLifetime.h) and the Tcl package (TclCommands.cpp), and wires the
// layers below together when a server opens. The public header
// s/QorSocketApi_SocketApiUtils.h declares the interface; its module-wide data
// are defined, in load order, in s/QorSocketApi_SocketApiUtils.cpp.
//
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

#include "interpreter/InterpreterLink.h"

namespace QorSocketApi {

// ---- The module layer's module-wide state (interpreter's thread) ----
// Defined with the rest, in load order, in QorSocketApi_SocketApiUtils.cpp.
struct ApiServer;
extern int apiServerPort;                     // 4444 at load
extern std::shared_ptr<ApiServer> apiServer;  // null exactly when no server is open

struct ApiServer {
    ApiServer(std::shared_ptr<InterpreterLink> target, int serverPort) : link(std::move(target)), port(serverPort) {}

    std::shared_ptr<InterpreterLink> link;  // the host interpreter: commands are evaluated in it
    int port;                               // the port bound (the one chosen, for port 0); used in messages
};

// Why a server could not be opened: a kind that callers may act on, and the
// reason in words ("port 4444 on 127.0.0.1 is in use").
struct OpenFailure {
    enum class Kind {
        NoTcl,       // no interpreter, or none whose Tcl the module can use
        Already,     // a server is open already
        Address,     // the address names nothing this machine can listen on
        InUse,       // the port is taken
        Permission,  // the system does not let this process listen there
        System,      // anything else (no sockets, no network thread)
    };
    Kind kind = Kind::System;
    std::string reason;
};

// Opens a server (see SocketApiUtils::open_ulvo_api_server). On failure,
// failure (when given) says why, for callers that report it themselves.
int openApiServer(Tcl_Interp* interp, int port, const char* address, OpenFailure* failure);

// Opens the listening sockets for address (null: every interface) and port
// (0: one the system chooses, the same for every socket). An IPv4-mapped
// IPv6 address (::ffff:a.b.c.d) is listened on as the IPv4 address it stands
// for. Returns the descriptors, or none with failure set.
std::vector<int> openListeningSockets(const char* address, int port, OpenFailure* failure);

// Removes the module's handler of Tcl's exit (the module is going away).
void forgetExitHandler();

}  // namespace QorSocketApi
