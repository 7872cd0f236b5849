// What this machine's kernel says about the other end of a TCP connection:
// whether an address is one of the machine's own, and which user owns the
// client's socket when the client runs here.
//
// The owner is found with NETLINK_SOCK_DIAG (inet_diag) requests for the
// connection's exact four-tuple, seen from the client's side, in each form
// the kernel may hold the client's socket in (AF_INET, or AF_INET6 with
// v4-mapped addresses; a link-local client's bound to the interface it is
// seen on). An answer counts only for that very four-tuple. It needs no privilege, and it finds
// only sockets in this process's network namespace.
// Lookups share one netlink socket, kept open while the same thread asks
// and taken in turns (see SocketOwner.cpp); isOwnAddress has no state of its
// own. Both are safe from any thread; no Tcl.
#pragma once

#include <sys/types.h>

#include <string>

#include "network/IpEndpoint.h"

namespace QorSocketApi {

struct SocketOwner {
    bool found = false;
    uid_t uid = 0;      // valid when found
    std::string error;  // why not, when not found
};

// The owner of the client socket connected from peer to local (local being
// this process's end). Not found when no live socket of a process has that
// four-tuple here (a client in another network namespace, one already
// closed) or when the kernel cannot be asked.
SocketOwner lookupSocketOwner(const IpEndpoint& local, const IpEndpoint& peer);

// True when address is assigned to an interface of this machine (in this
// network namespace). A link-local address is the machine's own on
// whichever interface holds it, whatever its scope: reached over another of
// the machine's links it is still this machine. When the interfaces cannot
// be listed, true: such a client is then treated as local, and refused
// unless its owner is found.
bool isOwnAddress(const IpEndpoint& address);

}  // namespace QorSocketApi
