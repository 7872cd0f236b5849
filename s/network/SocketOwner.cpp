#include "network/SocketOwner.h"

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

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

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

// An address as inet_diag holds it for a socket of family: an IPv4 address
// in the first word of an AF_INET socket, or the 16 bytes of an AF_INET6
// one, where an IPv4 address is mapped (::ffff:a.b.c.d).
void putAddress(const IpEndpoint& endpoint, int family, __be32* words) {
    std::array<unsigned char, 16> raw{};
    if (endpoint.family == AF_INET && family == AF_INET6) {
        raw[10] = 0xff;
        raw[11] = 0xff;
        std::memcpy(raw.data() + 12, endpoint.bytes.data(), 4);
    } else {
        std::memcpy(raw.data(), endpoint.bytes.data(), endpoint.addressLength());
    }
    std::memcpy(words, raw.data(), raw.size());
}

// One end of a socket the kernel described, held like an accepted socket's
// ends (a mapped address as IPv4); nothing for another family.
std::optional<IpEndpoint> endpointOf(unsigned family, const __be32* words, __be16 port) {
    if (family == AF_INET) {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = port;
        std::memcpy(&v4.sin_addr, words, 4);
        return IpEndpoint::fromSockaddr(reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
    }
    if (family == AF_INET6) {
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_port = port;
        std::memcpy(&v6.sin6_addr, words, 16);
        return IpEndpoint::fromSockaddr(reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
    }
    return std::nullopt;
}

bool sameEnd(const std::optional<IpEndpoint>& found, const IpEndpoint& wanted) {
    return found && found->sameAddress(wanted) && found->port == wanted.port;
}

// TCP states whose socket still belongs to a process: a listener, a socket
// in TIME_WAIT or a half-open request reports no real owner.
bool ownedState(unsigned state) {
    switch (state) {
    case TCP_ESTABLISHED:
    case TCP_SYN_SENT:
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
    case TCP_CLOSE_WAIT:
    case TCP_LAST_ACK:
    case TCP_CLOSING:
        return true;
    default:
        return false;
    }
}

struct Request {
    nlmsghdr header;
    inet_diag_req_v2 body;
};

std::atomic<unsigned> nextSequence{1};

// How the kernel may hold the client's socket: its family, and the interface
// it may be bound to (0: none). One lookup asks each form in turn until one
// finds it.
struct SocketForm {
    int family;
    std::uint32_t interface;
};

// What one request for one form found.
struct Answer {
    SocketOwner owner;
    bool final = false;  // found, or the kernel cannot be asked: no other form is tried
    bool held = true;    // false: a socket with the four-tuple is there, but no process holds it
};

// One netlink conversation with the kernel's socket diagnostics. The socket
// is connected to the kernel, and every answer is checked to come from it,
// so that no other process can speak for the kernel.
class Diagnostics {
public:
    Diagnostics() : netlink_(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
        if (netlink_.get() < 0) {
            error_ = systemError("netlink socket", errno);
            return;
        }
        // The kernel answers while the request is sent; the time-out only
        // keeps a misbehaving kernel from holding the caller.
        timeval limit{1, 0};
        setsockopt(netlink_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (connect(netlink_.get(), reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) != 0) {
            error_ = systemError("netlink connect", errno);
        }
    }

    // Why the kernel cannot be asked ("" when it can).
    const std::string& error() const { return error_; }

    // The client's socket in one form: its local end is our peer, its remote end is us.
    Answer ask(const IpEndpoint& local, const IpEndpoint& peer, const SocketForm& form) {
        Request request{};
        request.header.nlmsg_len = sizeof request;
        request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        request.header.nlmsg_flags = NLM_F_REQUEST;
        request.header.nlmsg_seq = nextSequence.fetch_add(1);
        request.body.sdiag_family = static_cast<__u8>(form.family);
        request.body.sdiag_protocol = IPPROTO_TCP;
        request.body.idiag_states = ~0U;
        request.body.id.idiag_sport = htons(peer.port);
        request.body.id.idiag_dport = htons(local.port);
        putAddress(peer, form.family, request.body.id.idiag_src);
        putAddress(local, form.family, request.body.id.idiag_dst);
        request.body.id.idiag_if = form.interface;
        request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
        request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
        if (send(netlink_.get(), &request, sizeof request, 0) != static_cast<ssize_t>(sizeof request)) {
            return failed(systemError("netlink request", errno));
        }

        alignas(nlmsghdr) char buffer[8192];
        for (int message = 0; message < 4; ++message) {
            sockaddr_nl sender{};
            socklen_t senderLength = sizeof sender;
            const ssize_t length =
                recvfrom(netlink_.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &senderLength);
            if (length < 0) {
                if (errno == EINTR) continue;
                return failed(systemError("netlink answer", errno));
            }
            if (sender.nl_pid != 0) continue;
            int left = static_cast<int>(length);
            for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left);
                 header = NLMSG_NEXT(header, left)) {
                if (header->nlmsg_seq != request.header.nlmsg_seq) continue;
                if (header->nlmsg_type == NLMSG_ERROR) {
                    const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
                    const int error = -failure->error;
                    if (error == ENOENT) return {notFound(kNoSocket), false, true};
                    return failed(systemError("netlink answer", error));
                }
                if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                    header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                    continue;
                }
                return judge(*static_cast<const inet_diag_msg*>(NLMSG_DATA(header)), local, peer, form);
            }
        }
        return failed("the kernel sent no answer about the client's socket");
    }

private:
    static constexpr const char* kNoSocket = "no socket on this machine has the client's address and port";

    static Answer failed(std::string why) { return {notFound(std::move(why)), true, true}; }

    // The kernel's socket counts only with the very four-tuple asked for,
    // bound to no interface or to the one asked for.
    static Answer judge(const inet_diag_msg& found, const IpEndpoint& local, const IpEndpoint& peer,
                        const SocketForm& form) {
        const bool sameTuple = sameEnd(endpointOf(found.idiag_family, found.id.idiag_src, found.id.idiag_sport), peer) &&
                               sameEnd(endpointOf(found.idiag_family, found.id.idiag_dst, found.id.idiag_dport), local) &&
                               (found.id.idiag_if == 0 || found.id.idiag_if == form.interface);
        if (!sameTuple) return {notFound(kNoSocket), false, true};
        if (!ownedState(found.idiag_state) || found.idiag_inode == 0) {
            return {notFound("the client's socket is no longer held by a process"), false, false};
        }
        Answer answer;
        answer.owner.found = true;
        answer.owner.uid = static_cast<uid_t>(found.idiag_uid);
        answer.final = true;
        return answer;
    }

    Descriptor netlink_;
    std::string error_;
};

// The process's one netlink socket for its lookups, opened by the first and
// kept: opening, connecting and closing one for each lookup cost as much as
// the lookup itself, and a flood of refused clients asks for one per
// connection. Lookups take turns on it.
//
// A netlink socket answers for the network namespace it was opened in, and
// a namespace belongs to a thread: it is kept for the thread that opened it,
// and a lookup from another thread opens one of its own (asking the kernel
// for the caller's namespace each time cost as much as the lookup). A
// thread's namespace changes only by its own setns() or unshare(), which
// nothing in the module calls; the accept path looks owners up on one
// thread (the access gate's, or the network thread's when the gate could
// not start).
//
// A lookup whose conversation went wrong (no answer, an error) drops the
// socket, so that the next opens a fresh one with no answer left over from
// the last; so does a forked child, whose parent may be reading from the
// same socket. An answer meant for another request is never taken for this
// one all the same: every answer is checked for its sequence number and for
// the very four-tuple asked for.
class SharedDiagnostics {
public:
    // The socket to talk on for the calling thread, opened when there is
    // none fit for it; null, with why, when the kernel cannot be asked.
    // Called with mutex held.
    Diagnostics* get(std::string* why) {
        if (!kernel_ || opener_ != std::this_thread::get_id() || process_ != getpid()) {
            kernel_.reset(new Diagnostics);
            opener_ = std::this_thread::get_id();
            process_ = getpid();
        }
        if (kernel_->error().empty()) return kernel_.get();
        *why = kernel_->error();
        kernel_.reset();
        return nullptr;
    }
    // Called with mutex held.
    void drop() { kernel_.reset(); }

    std::mutex mutex;

private:
    std::unique_ptr<Diagnostics> kernel_;  // guarded by mutex
    std::thread::id opener_;               // guarded by mutex: the thread that opened kernel_
    pid_t process_ = 0;                    // guarded by mutex: the process that opened kernel_
};

// Made at the first lookup and never destroyed, so that a lookup from any
// thread at the process's exit still finds it.
SharedDiagnostics& sharedDiagnostics() {
    static auto* shared = new SharedDiagnostics;
    return *shared;
}

}  // namespace

SocketOwner lookupSocketOwner(const IpEndpoint& local, const IpEndpoint& peer) {
    if (local.family != peer.family || (peer.family != AF_INET && peer.family != AF_INET6)) {
        return notFound("the two ends of the connection have different address families");
    }
    SharedDiagnostics& shared = sharedDiagnostics();
    std::lock_guard<std::mutex> lock(shared.mutex);
    std::string why;
    Diagnostics* kernel = shared.get(&why);
    if (kernel == nullptr) return notFound(why);

    // An IPv4 client may hold an AF_INET socket, or an AF_INET6 one with
    // both addresses mapped (Java and other runtimes connect that way). A
    // link-local client's socket is bound to its interface, and only the one
    // the host sees it on counts: the same four-tuple bound to another
    // interface may be a connection to another machine on another link.
    std::vector<int> families{peer.family};
    if (peer.family == AF_INET) families.push_back(AF_INET6);
    Answer last;
    for (const int family : families) {
        Answer answer = kernel->ask(local, peer, SocketForm{family, peer.scope});
        if (answer.final) {
            if (!answer.owner.found) shared.drop();
            return answer.owner;
        }
        // The four-tuple is this socket's, which no process holds any more
        // (its client has closed it): no socket in another form can have
        // the same four-tuple, so there is nothing more to ask.
        if (!answer.held) return answer.owner;
        last = std::move(answer);
    }
    return last.owner;
}

bool isOwnAddress(const IpEndpoint& address) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return true;
    bool own = false;
    for (const ifaddrs* entry = list; entry != nullptr && !own; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr) continue;
        const socklen_t length = entry->ifa_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        const std::optional<IpEndpoint> assigned = IpEndpoint::fromSockaddr(entry->ifa_addr, length);
        // Whatever the scope: the machine's own link-local address reached
        // over another of its links is still this machine.
        own = assigned && assigned->sameAddress(address);
    }
    freeifaddrs(list);
    return own;
}

}  // namespace QorSocketApi
