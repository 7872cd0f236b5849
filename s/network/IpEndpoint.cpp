/*
 * Converts the kernel's socket addresses into IpEndpoint values and answers questions about them.
 * connectionEnds fetches both addresses of a descriptor and passes each through fromSockaddr,
 * which settles the family; the other methods go by that family to decide how many of the 16 bytes
 * count.
 */
#include "network/IpEndpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace QorSocketApi {

std::optional<IpEndpoint> IpEndpoint::fromSockaddr(const sockaddr* address, socklen_t length) {
    IpEndpoint endpoint;
    if (address == nullptr) return std::nullopt;
    // The length is checked before the copy, so a truncated address is never read past its end and
    // yields nothing.
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in v4;
        std::memcpy(&v4, address, sizeof v4);
        endpoint.family = AF_INET;
        std::memcpy(endpoint.bytes.data(), &v4.sin_addr, 4);
        endpoint.port = ntohs(v4.sin_port);
        return endpoint;
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 v6;
        std::memcpy(&v6, address, sizeof v6);
        endpoint.port = ntohs(v6.sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
            endpoint.family = AF_INET;
            std::memcpy(endpoint.bytes.data(), v6.sin6_addr.s6_addr + 12, 4);
        } else {
            endpoint.family = AF_INET6;
            std::memcpy(endpoint.bytes.data(), v6.sin6_addr.s6_addr, 16);
            // Only a link-local address needs its interface; any other
            // scope id the caller left in the sockaddr means nothing.
            if (endpoint.isLinkLocal()) endpoint.scope = v6.sin6_scope_id;
        }
        return endpoint;
    }
    return std::nullopt;
}

std::optional<ConnectionEnds> connectionEnds(int descriptor) {
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t localLength = sizeof local;
    socklen_t peerLength = sizeof peer;
    // getpeername fails on a socket with no peer, such as a listener.
    if (getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
        return std::nullopt;
    }
    std::optional<IpEndpoint> ours = IpEndpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&local), localLength);
    std::optional<IpEndpoint> theirs = IpEndpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&peer), peerLength);
    if (!ours || !theirs) return std::nullopt;
    return ConnectionEnds{*ours, *theirs};
}

bool IpEndpoint::isLoopback() const {
    if (family == AF_INET) return bytes[0] == 127;
    if (family != AF_INET6) return false;
    static const std::array<unsigned char, 16> kIpv6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return bytes == kIpv6Loopback;
}

// The mask keeps the top two bits of the second byte, so fe80 to febf match and fec0 does not.
bool IpEndpoint::isLinkLocal() const { return family == AF_INET6 && bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80; }

bool IpEndpoint::sameAddress(const IpEndpoint& other) const {
    // Two unset endpoints (AF_UNSPEC) do not compare equal.
    return family == other.family && (family == AF_INET || family == AF_INET6) &&
           std::memcmp(bytes.data(), other.bytes.data(), addressLength()) == 0;
}

std::string IpEndpoint::addressText() const {
    char text[INET6_ADDRSTRLEN] = "";
    // The text omits the scope, so equal link-local addresses on different interfaces read alike.
    if (family != AF_INET && family != AF_INET6) return "?";
    if (inet_ntop(family, bytes.data(), text, sizeof text) == nullptr) return "?";
    return text;
}

}  // namespace QorSocketApi
