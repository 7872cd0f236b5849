// Who may connect: the access policy as a plain value, the parsers that make
// it from a host's text, and the decision for one accepted connection.
//
// A client on this machine (a loopback address, 127.0.0.0/8 or ::1, or one
// of the machine's own addresses) is accepted only when its socket belongs
// to the host process's own user or to one of the allowed users; when the
// owner cannot be found, it is refused. A client from elsewhere is judged by
// its address alone: accepted when no network list is set, otherwise only
// when the list is "any" or holds a block that contains the address.
//
// Everything here works on values and plain system calls: no Tcl, no module
// state, safe from any thread. The facts about the machine come in as
// Probes, so that a test can replace them.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "network/IpEndpoint.h"
#include "network/SocketOwner.h"

namespace QorSocketApi {
namespace access {

// An address block: the first prefixLength bits of bytes (IPv4: 0..32, IPv6:
// 0..128); the bits beyond the prefix are zero.
struct Network {
    int family = AF_INET;
    std::array<unsigned char, 16> bytes{};
    int prefixLength = 0;

    bool contains(const IpEndpoint& address) const;
};

// The clients from beyond this machine that may connect.
struct NetworkList {
    bool any = false;               // every address
    std::vector<Network> networks;  // otherwise: these blocks (none: no client from elsewhere)
};

struct Policy {
    std::vector<uid_t> users;             // allowed besides the host's own user
    std::optional<NetworkList> networks;  // none set: every client from elsewhere is accepted
};

// Parses addresses and CIDR blocks ("10.0.0.0/8", "192.168.1.7", "fd00::/8",
// "::ffff:10.0.0.0/104") or the single entry "any". An empty vector is an
// empty list. On a wrong entry, returns nothing and sets error to a sentence
// that names it.
std::optional<NetworkList> parseNetworks(const std::vector<std::string>& entries, std::string* error);
// Parses user names and numeric uids. On an unknown name or a bad number,
// returns nothing and sets error to a sentence that names it.
std::optional<std::vector<uid_t>> parseUsers(const std::vector<std::string>& entries, std::string* error);

// What decide() asks of the machine.
struct Probes {
    std::optional<ConnectionEnds> (*connectionEnds)(int descriptor) = QorSocketApi::connectionEnds;
    SocketOwner (*socketOwner)(const IpEndpoint& local, const IpEndpoint& peer) = lookupSocketOwner;
    bool (*isOwnAddress)(const IpEndpoint& address) = QorSocketApi::isOwnAddress;
    uid_t hostUser = 0;  // the host process's own user (geteuid())
};

// The real machine: the kernel's lookups and this process's effective uid.
Probes systemProbes();

struct Decision {
    bool allowed = false;
    std::string reason;        // why, in words for the host's log
    std::optional<uid_t> uid;  // the owner of the client's socket, when it was looked up and found
};

// The decision for a connection from peer to local (local being our end).
Decision decide(const Policy& policy, const IpEndpoint& local, const IpEndpoint& peer, const Probes& probes);
// The decision for an accepted socket; refused when its ends cannot be read.
Decision decide(const Policy& policy, int acceptedDescriptor, const Probes& probes);

}  // namespace access
}  // namespace QorSocketApi
