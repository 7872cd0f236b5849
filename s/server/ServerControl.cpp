// Opening and closing the listening server, and the host's settings.
#include <tcl.h>

#include <cstdlib>
#include <string>
#include <unordered_set>
#include <vector>

#include "QorSocketApi_SocketApiUtils.h"
#include "host/MessageReporter.h"
#include "host/TclStubs.h"
#include "server/ApiServer.h"
#include "server/Connections.h"
#include "server/ModuleState.h"

namespace QorSocketApi {

namespace {

void onInterpreterDeleted(ClientData serverData, Tcl_Interp* /*interp*/) {
    auto* server = static_cast<ApiServer*>(serverData);
    server->interp = nullptr;
    if (apiServer.get() == server) SocketApiUtils::close_ulvo_api_server();
}

// The client channels accepted and not yet closed, so that the module can
// close every one of them before it is unloaded. Event-loop thread.
std::unordered_set<Tcl_Channel> acceptedChannels;

void onAcceptedChannelClosed(ClientData channel) { acceptedChannels.erase(static_cast<Tcl_Channel>(channel)); }

// Accept procedure of the listening socket: records the channel (until it
// closes, also when the connection is turned away at once), then accepts it.
void acceptClient(ClientData serverData, Tcl_Channel channel, char* hostAddress, int port) {
    acceptedChannels.insert(channel);
    Tcl_CreateCloseHandler(channel, onAcceptedChannelClosed, channel);
    acceptConnection(serverData, channel, hostAddress, port);
}

}  // namespace

ApiServer::ApiServer(Tcl_Interp* serverInterp, int serverPort) : interp(serverInterp), port(serverPort) {
    if (interp != nullptr) Tcl_CallWhenDeleted(interp, onInterpreterDeleted, this);
}

ApiServer::~ApiServer() {
    if (interp != nullptr) Tcl_DontCallWhenDeleted(interp, onInterpreterDeleted, this);
}

int openApiServer(Tcl_Interp* interp, int port, const char* address, std::string* reason) {
    // Without the stub table the module has no way to Tcl, not even to read
    // the interpreter's message.
    if (!ensureTclStubs(interp)) {
        const char* why = interp != nullptr ? "the interpreter's Tcl is not a Tcl 8.6 the module can use"
                                            : "no Tcl interpreter was given";
        ULVO_MESSAGE().error("\nUnable to open ULVO remote Server at port: %d \n %s.\n", port, why);
        if (reason != nullptr) *reason = why;
        return -1;
    }
    if (apiServer) {
        ULVO_MESSAGE().error(
            "\nUnable to open ULVO remote Server at port: %d \n A server is already open at port: %d. "
            "Close it first.\n",
            port, apiServer->port);
        if (reason != nullptr) *reason = "a server is already open at port " + std::to_string(apiServer->port);
        return -1;
    }
    auto server = std::make_shared<ApiServer>(interp, port);
    Tcl_Channel channel = Tcl_OpenTcpServer(interp, port, address, acceptClient, server.get());
    if (channel == nullptr) {
        ULVO_MESSAGE().error(
            "\nUnable to open ULVO remote Server at port: %d \n Port is probably in use. Please try another port.\n",
            server->port);
        if (reason != nullptr) {
            *reason = interp != nullptr ? Tcl_GetStringResult(interp) : "the socket cannot be opened";
        }
        return -1;
    }
    server->channel = channel;
    apiServer = std::move(server);
    // With port 0 the system chose the port: name the one clients must use.
    if (port == 0) apiServer->port = SocketApiUtils::GetBoundPort();
    ULVO_MESSAGE().status("Opened an ulvo api remote connection at port: %d\n", apiServer->port);
    return 0;
}

void SocketApiUtils::SetApiServerPort(int port) {
    apiServerPort = port;
    apiServerStarted.store(true, std::memory_order_relaxed);
}

int SocketApiUtils::GetApiServerPort() { return apiServerPort; }

bool SocketApiUtils::IsApiServerStarted() { return apiServerStarted.load(std::memory_order_relaxed); }

int SocketApiUtils::open_ulvo_api_server(Tcl_Interp* interp, int port) {
    return openApiServer(interp, port, nullptr, nullptr);
}

int SocketApiUtils::open_ulvo_api_server(Tcl_Interp* interp, int port, const char* address) {
    return openApiServer(interp, port, address, nullptr);
}

int SocketApiUtils::close_ulvo_api_server() {
    if (!apiServer) return -1;
    // No interpreter: a worker may be evaluating in it on another thread.
    Tcl_Close(nullptr, apiServer->channel);
    apiServer->channel = nullptr;
    // Connections accepted through the server still hold the record.
    apiServer.reset();
    ULVO_MESSAGE().status("Closed ULVO remote connection\n");
    return 0;
}

void closeAllConnections() {
    // Closing a channel takes it out of the set.
    const std::vector<Tcl_Channel> open(acceptedChannels.begin(), acceptedChannels.end());
    for (Tcl_Channel channel : open) Tcl_Close(nullptr, channel);
}

int SocketApiUtils::GetBoundPort() {
    if (!apiServer || apiServer->channel == nullptr) return -1;
    Tcl_DString name;
    Tcl_DStringInit(&name);
    int port = -1;
    // -sockname is a list of address, host name and port for each bound socket.
    if (Tcl_GetChannelOption(nullptr, apiServer->channel, "-sockname", &name) == TCL_OK) {
        int count = 0;
        const char** parts = nullptr;
        if (Tcl_SplitList(nullptr, Tcl_DStringValue(&name), &count, &parts) == TCL_OK) {
            if (count >= 3) port = std::atoi(parts[2]);
            Tcl_Free(reinterpret_cast<char*>(parts));
        }
    }
    Tcl_DStringFree(&name);
    return port;
}

void SocketApiUtils::SetMaxPacketSize(std::size_t bytes) { maxPacketSize = bytes < 16 ? 16 : bytes; }

std::size_t SocketApiUtils::GetMaxPacketSize() { return maxPacketSize; }

void SocketApiUtils::SetMaxConnections(int connections) { maxConnections = connections < 1 ? 1 : connections; }

int SocketApiUtils::GetMaxConnections() { return maxConnections; }

SocketApiUtils& SocketApiUtils::operator=(const SocketApiUtils& /*other*/) { return *this; }

}  // namespace QorSocketApi
