#include "server/SocketOwner.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace QorSocketApi {
namespace {

// Closes the netlink socket on every way out.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

SocketOwner notFound(std::string why) {
    SocketOwner owner;
    owner.error = std::move(why);
    return owner;
}

std::string systemError(const char* what, int error) { return std::string(what) + ": " + std::strerror(error); }

void putAddress(const IpEndpoint& endpoint, __be32* words) {
    std::memcpy(words, endpoint.bytes.data(), endpoint.addressLength());
}

bool sameAddress(const IpEndpoint& endpoint, const __be32* words) {
    return std::memcmp(words, endpoint.bytes.data(), endpoint.addressLength()) == 0;
}

struct Request {
    nlmsghdr header;
    inet_diag_req_v2 body;
};

// TCP states whose socket still belongs to a process. A listener, a socket
// in TIME_WAIT or a half-open request reports no real owner.
bool ownedState(unsigned state) {
    return state != TCP_LISTEN && state != TCP_TIME_WAIT && state != TCP_SYN_RECV && state != TCP_CLOSE;
}

std::atomic<unsigned> nextSequence{1};

}  // namespace

SocketOwner lookupSocketOwner(const IpEndpoint& local, const IpEndpoint& peer) {
    if (local.family != peer.family || (peer.family != AF_INET && peer.family != AF_INET6)) {
        return notFound("the two ends of the connection have different address families");
    }
    Descriptor netlink(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (netlink.get() < 0) return notFound(systemError("netlink socket", errno));
    // The kernel answers while the request is sent; the time-out only keeps
    // a misbehaving kernel from holding the caller.
    timeval limit{1, 0};
    setsockopt(netlink.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    // The client's socket: its local end is our peer, its remote end is us.
    Request request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = nextSequence.fetch_add(1);
    request.body.sdiag_family = static_cast<__u8>(peer.family);
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0U;
    request.body.id.idiag_sport = htons(peer.port);
    request.body.id.idiag_dport = htons(local.port);
    putAddress(peer, request.body.id.idiag_src);
    putAddress(local, request.body.id.idiag_dst);
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(netlink.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof request)) {
        return notFound(systemError("netlink request", errno));
    }

    alignas(nlmsghdr) char buffer[8192];
    for (int message = 0; message < 4; ++message) {
        const ssize_t length = recv(netlink.get(), buffer, sizeof buffer, 0);
        if (length < 0) {
            if (errno == EINTR) continue;
            return notFound(systemError("netlink answer", errno));
        }
        int left = static_cast<int>(length);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left)) {
            if (header->nlmsg_seq != request.header.nlmsg_seq) continue;
            if (header->nlmsg_type == NLMSG_ERROR) {
                const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
                const int error = -failure->error;
                if (error == ENOENT) return notFound("no socket on this machine has the client's address and port");
                return notFound(systemError("netlink answer", error));
            }
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                continue;
            }
            const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
            const bool sameTuple = ntohs(found->id.idiag_sport) == peer.port &&
                                   ntohs(found->id.idiag_dport) == local.port &&
                                   sameAddress(peer, found->id.idiag_src) && sameAddress(local, found->id.idiag_dst);
            if (!sameTuple || !ownedState(found->idiag_state) || found->idiag_inode == 0) {
                return notFound("the client's socket is no longer held by a process");
            }
            SocketOwner owner;
            owner.found = true;
            owner.uid = static_cast<uid_t>(found->idiag_uid);
            return owner;
        }
    }
    return notFound("the kernel sent no answer about the client's socket");
}

bool isOwnAddress(const IpEndpoint& address) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return true;
    bool own = false;
    for (const ifaddrs* entry = list; entry != nullptr && !own; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr) continue;
        const socklen_t length = entry->ifa_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        const std::optional<IpEndpoint> assigned = IpEndpoint::fromSockaddr(entry->ifa_addr, length);
        own = assigned && assigned->family == address.family &&
              std::memcmp(assigned->bytes.data(), address.bytes.data(), address.addressLength()) == 0;
    }
    freeifaddrs(list);
    return own;
}

}  // namespace QorSocketApi
