// The module's access control: the policy the host has set (module-wide,
// see NetworkState.h), applied to each accepted client, the gate that
// applies it on a thread of its own, and the warning for a server that
// anyone may reach. No Tcl; safe from any thread.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "network/AccessPolicy.h"

namespace QorSocketApi {

// The decision for an accepted client socket under the policy in force now.
access::Decision checkAccess(int acceptedDescriptor);

// Replaces the allowed users and, when given, the network list; a part not
// given stays as it is.
void setAccessPolicy(std::optional<std::vector<uid_t>> users, std::optional<access::NetworkList> networks);

// Refused clients held open at once while they read their refusal; beyond
// these, a refused client is closed as soon as it has been answered.
constexpr std::size_t kRefusedBudget = 32;

// A peer's address as numbers, and its port into *port ("?" and 0 when the
// address cannot be read).
std::string numericHost(const sockaddr_storage& address, socklen_t length, int* port);

// The process has no descriptor left while a client waits on listenerFd:
// that client is accepted with *spareFd (kept open for this) and closed at
// once, so that the listener does not stay readable for ever; *spareFd is
// opened again for the next time.
void refuseForLackOfDescriptors(int listenerFd, int* spareFd);

// A client socket just accepted: closed with this record unless taken.
class AcceptedSocket {
public:
    AcceptedSocket(int fd, std::string host, int port) : fd_(fd), host_(std::move(host)), port_(port) {}
    ~AcceptedSocket();
    AcceptedSocket(const AcceptedSocket&) = delete;
    AcceptedSocket& operator=(const AcceptedSocket&) = delete;

    const std::string& host() const { return host_; }  // the client's address, numeric
    int port() const { return port_; }
    // The socket, now the caller's to close.
    int take();

private:
    int fd_;
    std::string host_;
    int port_;
};

// The gate in front of the servers' listening sockets. Its own thread
// accepts each new client and applies checkAccess: a client the policy
// turns away gets the one refusal there and is closed after it (held a
// while, within a small budget, so that what it still sends does not reset
// the reply away); a client let in goes to the listener's admit function.
// So a flood of connections that may not be made costs the network thread
// nothing: the owner lookups, the refusals and their closing all happen
// here, at the pace the flood comes.
//
// Fairness: the gate takes at most a bounded batch from one listener before
// it looks at its other sockets again, and hands each client it lets in on
// at once, so that one let in never waits behind more than a batch of
// refusals once it has left the kernel's queue.
//
// Thread safety: watch() and forget() from one thread at a time (the
// network thread calls them); the rest runs on the gate's thread.
class AccessGate {
public:
    // Called on the gate's thread for each client let in: hands the socket
    // on without waiting for anything.
    using Admit = std::function<void(std::shared_ptr<AcceptedSocket>)>;

    AccessGate() = default;
    ~AccessGate();
    AccessGate(const AccessGate&) = delete;
    AccessGate& operator=(const AccessGate&) = delete;

    // Accepts from the listening socket fd from now on, starting the gate's
    // thread if it does not run. False, with nothing watched, when the
    // thread or its descriptors cannot be made: the caller then accepts
    // from fd itself.
    bool watch(int fd, Admit admit);
    // Stops accepting from fd; once it returns, the gate no longer uses it
    // and the caller may close it. The thread ends with the last listener
    // (refused clients it still holds are closed).
    void forget(int fd);

private:
    struct Listener {
        int fd;
        Admit admit;
    };
    void run();
    // Accepts a batch from the listener fd and judges it; false when fd is
    // no longer watched.
    bool acceptFrom(int fd);
    void refuse(int fd, const std::string& host, int port, const std::string& reason);
    void drain(int fd);
    void closeExpired();
    // Ends the thread and closes its descriptors; lock holds mutex_.
    void endThread(std::unique_lock<std::mutex>& lock);

    std::mutex mutex_;
    // Guarded by mutex_. The gate's thread holds mutex_ while it accepts
    // from a listener, so that forget() waits for that to end.
    std::unordered_map<int, Listener> listeners_;
    std::thread thread_;     // guarded by mutex_
    bool stopping_ = false;  // guarded by mutex_
    // Made before the thread starts and closed after it ends; guarded by
    // mutex_ otherwise.
    int epollFd_ = -1;
    int wakeFd_ = -1;

    // The gate's thread only.
    std::unordered_map<int, std::chrono::steady_clock::time_point> held_;  // refused clients by socket: their drain ends
    int spareFd_ = -1;     // a descriptor kept to accept and close one client when the process has none left
};

// The module's gate; made at the first use and never destroyed, its thread
// ends with the last listener.
AccessGate& accessGate();

// Issues one status message when a server opened on address (null: every
// interface) accepts clients from any machine, naming the port and how to
// restrict it.
void warnIfOpenToEveryone(const char* address, int port);

}  // namespace QorSocketApi
