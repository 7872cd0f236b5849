// Opening and closing the listening server, and the host's settings.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "QorSocketApi_SocketApiUtils.h"
#include "host/MessageReporter.h"
#include "network/CommandExecution.h"
#include "interpreter/Evaluation.h"
#include "network/AccessControl.h"
#include "host/TclStubs.h"
#include "module/ServerControl.h"
#include "interpreter/InterpreterLink.h"
#include "interpreter/JobOutput.h"
#include "interpreter/InterpreterState.h"
#include "network/NetworkState.h"
#include "network/NetworkLoop.h"

namespace QorSocketApi {
namespace {

// Opens, describes and closes the listening server, and holds the host's settings. An open runs on
// the interpreter's thread: it resolves the address, binds a socket for each address found, starts
// the network thread, and hands over the sockets together with a link to the interpreter. The
// shared apiServer pointer marks a server as open; it is set as the last step of a successful open
// and reset by a close, so a second open is refused until then. The settings are atomics stored
// with relaxed order, some clamped first.
int boundPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return -1;
}

// Leaves the vector empty as well as closed, which openApiServer relies on: after a failed thread
// start it tests fds.empty() to take the failure path.
void closeAll(std::vector<int>& fds) {
    for (int fd : fds) ::close(fd);
    fds.clear();
}

// The failure of bind or listen with error, in words that name the place.
OpenFailure listenFailure(int error, const char* address, int port) {
    // A null address stands for every interface, so port 5000 with no address reads "port 5000 on
    // every interface".
    const std::string place =
        "port " + std::to_string(port) + " on " + (address != nullptr ? address : "every interface");
    switch (error) {
        case EADDRINUSE:
            return {OpenFailure::Kind::InUse, place + " is in use"};
        case EACCES:
        case EPERM:
            return {OpenFailure::Kind::Permission, "permission denied to listen on " + place};
        case EADDRNOTAVAIL:
            return {OpenFailure::Kind::Address,
                    "address \"" + std::string(address != nullptr ? address : "") + "\" not found on this machine"};
        default:
            return {OpenFailure::Kind::System, "cannot listen on " + place + ": " + std::strerror(error)};
    }
}

// Where one address found by getaddrinfo is bound: the address itself, with
// the port chosen, or for an IPv4-mapped IPv6 address the IPv4 address it
// stands for. A v6 socket is V6ONLY (so that "::" and "0.0.0.0" can both be
// bound), which cannot bind a mapped address; the clients such an address
// serves are IPv4 clients, and are judged as such.
struct BindAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_UNSPEC;
};

BindAddress bindAddressFor(const addrinfo& entry, int port) {
    BindAddress bind;
    std::memcpy(&bind.storage, entry.ai_addr, entry.ai_addrlen);
    bind.length = entry.ai_addrlen;
    bind.family = entry.ai_family;
    if (bind.family == AF_INET6) {
        const sockaddr_in6 v6 = *reinterpret_cast<const sockaddr_in6*>(entry.ai_addr);
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
            sockaddr_in v4{};
            v4.sin_family = AF_INET;
            v4.sin_port = v6.sin6_port;
            // The last four of the sixteen bytes hold the IPv4 address, already in network order,
            // so they are copied without conversion.
            std::memcpy(&v4.sin_addr, &v6.sin6_addr.s6_addr[12], sizeof v4.sin_addr);
            bind.storage = {};
            std::memcpy(&bind.storage, &v4, sizeof v4);
            bind.length = sizeof v4;
            bind.family = AF_INET;
        }
    }
    // With port 0, every socket takes the port the first one was given.
    if (port != 0) {
        // With port 0 the first socket gets, say, 40123 from the system; the caller then passes
        // 40123 here for the remaining addresses. Until then the zero that getaddrinfo wrote stays
        // in place.
        const uint16_t networkPort = htons(static_cast<uint16_t>(port));
        if (bind.family == AF_INET) {
            reinterpret_cast<sockaddr_in*>(&bind.storage)->sin_port = networkPort;
        } else if (bind.family == AF_INET6) {
            reinterpret_cast<sockaddr_in6*>(&bind.storage)->sin6_port = networkPort;
        }
    }
    return bind;
}

// At Tcl's exit (also `exit` in a remote script) the network thread stops
// before Tcl goes away.
void onTclExit(ClientData) {
    // The thread is joined before the evaluations are released, the same order as in
    // shutdownModule, so it is no longer running when they go.
    networkLoop().stop();
    releaseEvaluations();
}
// Keeps the handler registered once however often a server is opened; Tcl would run it once for
// each registration.
bool exitHandlerSet = false;  // interpreter's thread

// An interpreter has gone (deleted, or its thread ended): the open server
// closes if it serves it, and its connections end. On that interpreter's
// thread.
void onInterpreterGone(const std::shared_ptr<InterpreterLink>& link) {
    // Only the server opened for this very link closes. The connections of the link are ended
    // below in either case, also when the server was closed earlier.
    if (apiServer && apiServer->link == link) SocketApiUtils::close_ulvo_api_server();
    const InterpreterLink* gone = link.get();
    networkLoop().call([gone] { networkLoop().closeConnectionsOf(gone); });
}

}  // namespace

std::vector<int> openListeningSockets(const char* address, int port, OpenFailure* failure) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // With a null address AI_PASSIVE yields the wildcard addresses; with an address given it has
    // no effect. AI_NUMERICSERV takes the service as a plain number, with no lookup of service
    // names.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int lookup = getaddrinfo(address, service.c_str(), &hints, &found);
    if (lookup != 0) {
        // These two codes mean that the system failed, not that the name is unknown, so they are
        // reported as a different kind.
        const bool notFound = lookup != EAI_SYSTEM && lookup != EAI_MEMORY;
        *failure = {notFound ? OpenFailure::Kind::Address : OpenFailure::Kind::System,
                    "address \"" + std::string(address != nullptr ? address : "") + "\" not found: " +
                        gai_strerror(lookup)};
        return {};
    }
    std::vector<int> fds;
    int chosenPort = port;
    int lastError = 0;
    for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        const BindAddress bindAddress = bindAddressFor(*entry, chosenPort);
        // The family comes from bindAddress, since a mapped IPv6 entry needs an IPv4 socket.
        // SOCK_CLOEXEC keeps programs started by a script from inheriting the socket and holding
        // the port after a close.
        const int fd = ::socket(bindAddress.family, entry->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                entry->ai_protocol);
        if (fd < 0) {
            lastError = errno;
            continue;
        }
        int on = 1;
        // Has to come before bind. It lets the port be bound again while old connections on it are
        // still in TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (bindAddress.family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&bindAddress.storage), bindAddress.length) != 0 ||
            ::listen(fd, SOMAXCONN) != 0) {
            // Saved before close, which may change errno.
            lastError = errno;
            ::close(fd);
            // Every interface: a port busy on one family means busy.
            if (lastError == EADDRINUSE) break;
            continue;
        }
        if (chosenPort == 0) chosenPort = boundPort(fd);
        fds.push_back(fd);
    }
    freeaddrinfo(found);
    // EADDRINUSE ends the loop, so it is still in lastError here even if an earlier address was
    // bound; those sockets are closed too. Other errors count only when nothing was bound.
    if (lastError == EADDRINUSE || fds.empty()) {
        closeAll(fds);
        *failure = listenFailure(lastError != 0 ? lastError : EADDRNOTAVAIL, address, port);
    }
    return fds;
}

int openApiServer(Tcl_Interp* interp, int port, const char* address, OpenFailure* failure) {
    OpenFailure why;
    // Without the stub table the module has no way to Tcl, not even to read
    // the interpreter's message.
    if (!ensureTclStubs(interp)) {
        const char* text = interp != nullptr ? "the interpreter's Tcl is not a Tcl 8.6 the module can use"
                                             : "no Tcl interpreter was given";
        ULVO_MESSAGE().error("\nUnable to open ULVO remote Server at port: %d \n %s.\n", port, text);
        if (failure != nullptr) *failure = {OpenFailure::Kind::NoTcl, text};
        return -1;
    }
    if (apiServer) {
        ULVO_MESSAGE().error(
            "\nUnable to open ULVO remote Server at port: %d \n A server is already open at port: %d. "
            "Close it first.\n",
            port, apiServer->port);
        if (failure != nullptr) {
            *failure = {OpenFailure::Kind::Already,
                        "a server is already open at port " + std::to_string(apiServer->port)};
        }
        return -1;
    }
    if (interp == nullptr) {
        if (failure != nullptr) *failure = {OpenFailure::Kind::NoTcl, "no interpreter given"};
        return -1;
    }
    std::vector<int> fds = openListeningSockets(address, port, &why);
    if (!fds.empty() && !networkLoop().start(&why.reason)) {
        closeAll(fds);
        why.kind = OpenFailure::Kind::System;
    }
    if (fds.empty()) {
        ULVO_MESSAGE().error(
            "\nUnable to open ULVO remote Server at port: %d \n Port is probably in use. Please try another port.\n",
            port);
        if (failure != nullptr) *failure = std::move(why);
        return -1;
    }
    if (!exitHandlerSet) {
        Tcl_CreateExitHandler(onTclExit, nullptr);
        exitHandlerSet = true;
    }
    // Outcomes go to the network thread; a gone interpreter closes what it served.
    setOutcomeHandler(postOutcome);
    setConnectionDirectory(&networkLoop());
    setInterpreterGoneHandler(onInterpreterGone);
    prepareEvaluations();
    auto server = std::make_shared<ApiServer>(linkFor(interp), boundPort(fds.front()));
    std::shared_ptr<InterpreterLink> link = server->link;
    bool watched = true;
    networkLoop().call([&fds, &why, &watched, link] {
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (networkLoop().addListener(fds[i], link, &why.reason)) continue;
            // The others, taken already, go with it: no server half open.
            for (std::size_t j = i + 1; j < fds.size(); ++j) ::close(fds[j]);
            networkLoop().closeListeners();
            watched = false;
            return;
        }
    });
    if (!watched) {
        ULVO_MESSAGE().error("\nUnable to open ULVO remote Server at port: %d \n %s.\n", port, why.reason.c_str());
        if (failure != nullptr) *failure = {OpenFailure::Kind::System, why.reason};
        return -1;
    }
    apiServer = std::move(server);
    ULVO_MESSAGE().status("Opened an ulvo api remote connection at port: %d\n", apiServer->port);
    warnIfOpenToEveryone(address, apiServer->port);
    return 0;
}

// Tcl finds an exit handler by its function and data together, so both must match the
// registration. Clearing the flag lets a later open register again.
void forgetExitHandler() {
    if (!exitHandlerSet) return;
    Tcl_DeleteExitHandler(onTclExit, nullptr);
    exitHandlerSet = false;
}

// Opens nothing: it records a port and sets the started mark, without which reporting calls add
// nothing to the result text. The port really listened on comes from GetBoundPort.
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

// The reason is written only on failure, and may be null.
int SocketApiUtils::open_ulvo_api_server(Tcl_Interp* interp, int port, const char* address, std::string* reason) {
    OpenFailure failure;
    const int result = openApiServer(interp, port, address, &failure);
    if (result != 0 && reason != nullptr) *reason = failure.reason;
    return result;
}

// Returns -1 when no server is open, which callers such as shutdownModule ignore. Only the
// listeners are closed here; ending connections is a separate step.
int SocketApiUtils::close_ulvo_api_server() {
    if (!apiServer) return -1;
    // Synchronous, so that the port can be opened again at once.
    networkLoop().call([] { networkLoop().closeListeners(); });
    apiServer.reset();
    ULVO_MESSAGE().status("Closed ULVO remote connection\n");
    return 0;
}

int SocketApiUtils::GetBoundPort() { return apiServer ? apiServer->port : -1; }

// Values are clamped to 16 through 1073741824 bytes: 0 becomes 16, and 2 GiB becomes 1 GiB.
void SocketApiUtils::SetMaxPacketSize(std::size_t bytes) {
    // The upper bound keeps the input limit (a packet and one read beyond it)
    // from wrapping and every script length within what Tcl's calls take.
    constexpr std::size_t kLargest = std::size_t{1} << 30;
    maxPacketSize.store(bytes < 16 ? 16 : (bytes > kLargest ? kLargest : bytes), std::memory_order_relaxed);
}

std::size_t SocketApiUtils::GetMaxPacketSize() { return maxPacketSize.load(std::memory_order_relaxed); }

void SocketApiUtils::SetMaxConnections(int connections) {
    maxConnections.store(connections < 1 ? 1 : connections, std::memory_order_relaxed);
}

int SocketApiUtils::GetMaxConnections() { return maxConnections.load(std::memory_order_relaxed); }

// Zero or less becomes 1 millisecond; it does not mean waiting without limit.
void SocketApiUtils::SetSendTimeout(int milliseconds) {
    sendTimeoutMs.store(milliseconds < 1 ? 1 : milliseconds, std::memory_order_relaxed);
}

int SocketApiUtils::GetSendTimeout() { return sendTimeoutMs.load(std::memory_order_relaxed); }

// Unlike the send timeout, 0 is kept as a value of its own; negative values become 0.
void SocketApiUtils::SetServeEventsInterval(int milliseconds) {
    serveEventsMs.store(milliseconds < 0 ? 0 : milliseconds, std::memory_order_relaxed);
}

int SocketApiUtils::GetServeEventsInterval() { return serveEventsMs.load(std::memory_order_relaxed); }

void SocketApiUtils::SetMaxReplySize(std::size_t bytes) { maxReplySize.store(bytes, std::memory_order_relaxed); }

std::size_t SocketApiUtils::GetMaxReplySize() { return maxReplySize.load(std::memory_order_relaxed); }

void SocketApiUtils::SetSessionsEnabled(bool enabled) { sessionsEnabled.store(enabled, std::memory_order_relaxed); }

bool SocketApiUtils::GetSessionsEnabled() { return sessionsEnabled.load(std::memory_order_relaxed); }

void SocketApiUtils::SetMaxOutputSize(std::size_t bytes) { maxOutputSize.store(bytes, std::memory_order_relaxed); }

std::size_t SocketApiUtils::GetMaxOutputSize() { return maxOutputSize.load(std::memory_order_relaxed); }

// Text reported while no job has an output is dropped. The local shared_ptr keeps the output alive
// until the write is done.
void SocketApiUtils::QorOutput(const HostString& text, bool toStderr) {
    if (text.c_str() == nullptr) return;
    if (const std::shared_ptr<JobOutput> output = currentJobOutput()) {
        output->write(toStderr ? OutputPiece::Kind::Stderr : OutputPiece::Kind::Stdout, text.c_str(), text.length());
    }
}

// A null text still reports the fraction, with empty text, whereas QorOutput ignores the call. The
// fraction is passed on unclamped.
void SocketApiUtils::QorProgress(double fraction, const HostString& text) {
    if (const std::shared_ptr<JobOutput> output = currentJobOutput()) {
        output->progress(fraction, text.c_str() != nullptr ? text.str() : std::string());
    }
}

bool SocketApiUtils::FinishReplies(int timeoutMs) { return networkLoop().finishReplies(timeoutMs); }

// Assigns nothing: the state used by the methods here lives outside the instances.
SocketApiUtils& SocketApiUtils::operator=(const SocketApiUtils& /*other*/) { return *this; }

}  // namespace QorSocketApi
