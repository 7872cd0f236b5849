// IpEndpoint: one end of a TCP connection as a plain value, IPv4 or IPv6.
//
// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is held as the IPv4 address
// it stands for, so that a client reached through a dual-stack socket is
// judged exactly like the same client reached over IPv4. A link-local IPv6
// address (fe80::/10) means something only on one interface, so it keeps
// that interface's index (its scope). No state, no locks: safe from any
// thread.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace QorSocketApi {

struct IpEndpoint {
    int family = AF_UNSPEC;                // AF_INET or AF_INET6
    std::array<unsigned char, 16> bytes{};  // the address, network order; the first 4 for AF_INET
    std::uint16_t port = 0;                // host order
    std::uint32_t scope = 0;               // interface index of a link-local IPv6 address; 0 for any other

    // The endpoint held in address, or nothing for a family other than IPv4/IPv6.
    static std::optional<IpEndpoint> fromSockaddr(const sockaddr* address, socklen_t length);
    // 4 for IPv4, 16 for IPv6.
    std::size_t addressLength() const { return family == AF_INET ? 4 : 16; }
    // 127.0.0.0/8 or ::1.
    bool isLoopback() const;
    // fe80::/10.
    bool isLinkLocal() const;
    // The same address as other, whatever the scope and port.
    bool sameAddress(const IpEndpoint& other) const;
    // The address in its usual text form ("127.0.0.1", "::1").
    std::string addressText() const;
};

// Both ends of a connection: ours and the client's.
struct ConnectionEnds {
    IpEndpoint local;
    IpEndpoint peer;
};

// The ends of a connected IPv4 or IPv6 socket; nothing for another kind of
// descriptor, or when they cannot be read.
std::optional<ConnectionEnds> connectionEnds(int descriptor);

}  // namespace QorSocketApi
