/*
 * Converts IPv4 and IPv6 socket addresses into one form of family, bytes and port that can be
 * tested for loopback and printed. ofSocket asks the kernel for either end of a socket and hands
 * the answer to fromSockaddr, which returns no value for a null, too short or other-family
 * address.
 */
#include "server/IpEndpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace QorSocketApi {

std::optional<IpEndpoint> IpEndpoint::fromSockaddr(const sockaddr* address, socklen_t length) {
    IpEndpoint endpoint;
    if (address == nullptr) return std::nullopt;
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in v4;
        std::memcpy(&v4, address, sizeof v4);
        endpoint.family = AF_INET;
        std::memcpy(endpoint.bytes.data(), &v4.sin_addr, 4);
        // The port is turned to host order, so bytes 1F 90 become 8080; the address bytes stay in
        // network order, as inet_ntop expects.
        endpoint.port = ntohs(v4.sin_port);
        return endpoint;
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 v6;
        std::memcpy(&v6, address, sizeof v6);
        endpoint.port = ntohs(v6.sin6_port);
        // A mapped IPv4 address keeps its four bytes at offset 12; storing it as AF_INET lets
        // isLoopback and addressText treat it like a plain IPv4 one.
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
            endpoint.family = AF_INET;
            std::memcpy(endpoint.bytes.data(), v6.sin6_addr.s6_addr + 12, 4);
        } else {
            endpoint.family = AF_INET6;
            std::memcpy(endpoint.bytes.data(), v6.sin6_addr.s6_addr, 16);
        }
        return endpoint;
    }
    return std::nullopt;
}

std::optional<IpEndpoint> IpEndpoint::ofSocket(int descriptor, bool peer) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    const int status = peer ? getpeername(descriptor, raw, &length) : getsockname(descriptor, raw, &length);
    if (status != 0) return std::nullopt;
    return fromSockaddr(raw, length);
}

bool IpEndpoint::isLoopback() const {
    if (family == AF_INET) return bytes[0] == 127;
    if (family != AF_INET6) return false;
    static const std::array<unsigned char, 16> kIpv6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return bytes == kIpv6Loopback;
}

std::string IpEndpoint::addressText() const {
    // Sized for the longest IPv6 text and its terminating null, so IPv4 fits too.
    char text[INET6_ADDRSTRLEN] = "";
    if (family != AF_INET && family != AF_INET6) return "?";
    if (inet_ntop(family, bytes.data(), text, sizeof text) == nullptr) return "?";
    return text;
}

}  // namespace QorSocketApi
