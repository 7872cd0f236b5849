// Who may connect: the host's calls that set the policy, and its use at accept.
#include "network/AccessControl.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "QorSocketApi_SocketApiUtils.h"
#include "host/MessageReporter.h"
#include "network/NetworkState.h"
#include "wire/WireMessages.h"
#include "wire/WireText.h"

namespace QorSocketApi {
namespace {

// Keeps the module-wide policy behind accessPolicyMutex and judges each accepted socket against a
// copy of it, so the lock is not held while access::decide works. The host's setters parse their
// whole list first and reach setAccessPolicy only on success, so a list that fails to parse leaves
// the policy as it was. A change therefore counts from the next decision on.
access::Policy currentPolicy() {
    std::lock_guard<std::mutex> lock(accessPolicyMutex);
    return accessPolicy;
}

using GateClock = std::chrono::steady_clock;

// Clients accepted from one listener before the gate looks at its other
// sockets (the refused clients it holds, other listeners, its wake-up).
constexpr int kAcceptsPerBatch = 64;
// How long a refused client may go on sending before it is closed regardless.
constexpr auto kDrainTime = std::chrono::seconds(5);
// How often the held clients' drain times are checked while any is held.
constexpr int kDeadlineCheckMs = 100;
// What a refused client sent, read and thrown away at most this many times
// this much at once: a refused client never gets more than that of the gate.
constexpr int kDiscardReads = 16;
constexpr std::size_t kDiscardChunk = 65536;
// epoll data of the gate's wake-up descriptor; a listener's or a held
// client's is its descriptor, with this bit for a listener.
constexpr std::uint64_t kWakeData = std::uint64_t{1} << 62;
constexpr std::uint64_t kListenerTag = std::uint64_t{1} << 63;

// The gate's thread only: where what a refused client sent is thrown.
char discardBuffer[kDiscardChunk];

// Reads what the client has sent, a bounded amount; true when its input
// has ended (end of file or an error) and nothing more will come.
bool discardInput(int fd) {
    for (int reads = 0; reads < kDiscardReads; ++reads) {
        const ssize_t count = ::recv(fd, discardBuffer, sizeof discardBuffer, 0);
        if (count > 0) continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        if (count < 0 && errno == EINTR) continue;
        return true;
    }
    return false;
}

bool listensEverywhere(const char* address) {
    return address == nullptr || std::strcmp(address, "0.0.0.0") == 0 || std::strcmp(address, "::") == 0;
}

// The part's reason goes to the caller when it asked for it, else to the log.
int refuseSetting(const char* what, const std::string& error, std::string* reason) {
    if (reason != nullptr) {
        *reason = error;
    } else {
        ULVO_MESSAGE().error("Cannot set the %s: %s.\n", what, error.c_str());
    }
    return -1;
}

}  // namespace

access::Decision checkAccess(int acceptedDescriptor) {
    // A local copy, so that filling in hostUser does not write to the shared probes; the effective
    // user is read afresh for each client.
    access::Probes probes = accessProbes;
    probes.hostUser = geteuid();
    return access::decide(currentPolicy(), acceptedDescriptor, probes);
}

std::string numericHost(const sockaddr_storage& address, socklen_t length, int* port) {
    char host[NI_MAXHOST] = "";
    char service[NI_MAXSERV] = "";
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, service,
                    sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        *port = 0;
        return "?";
    }
    *port = std::atoi(service);
    return host;
}

AcceptedSocket::~AcceptedSocket() {
    if (fd_ >= 0) ::close(fd_);
}

int AcceptedSocket::take() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

AccessGate& accessGate() {
    static auto* gate = new AccessGate;
    return *gate;
}

AccessGate::~AccessGate() {
    std::unique_lock<std::mutex> lock(mutex_);
    listeners_.clear();
    endThread(lock);
}

bool AccessGate::watch(int fd, Admit admit) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!thread_.joinable()) {
        epollFd_ = epoll_create1(EPOLL_CLOEXEC);
        wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = kWakeData;
        if (epollFd_ < 0 || wakeFd_ < 0 || epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &event) != 0) {
            ULVO_MESSAGE().error("Cannot set up the ULVO access gate: %s; the network thread accepts clients itself.\n",
                                 std::strerror(errno));
            endThread(lock);
            return false;
        }
        stopping_ = false;
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::exception& failure) {
            ULVO_MESSAGE().error("Cannot start the ULVO access gate: %s; the network thread accepts clients itself.\n",
                                 failure.what());
            endThread(lock);
            return false;
        }
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kListenerTag | static_cast<std::uint32_t>(fd);
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event) != 0) {
        if (listeners_.empty()) endThread(lock);
        return false;
    }
    listeners_[fd] = Listener{fd, std::move(admit)};
    return true;
}

void AccessGate::forget(int fd) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (listeners_.erase(fd) == 0) return;
    epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
    // With the last listener the thread ends, and with it what it holds.
    if (listeners_.empty()) endThread(lock);
}

void AccessGate::endThread(std::unique_lock<std::mutex>& lock) {
    if (thread_.joinable()) {
        stopping_ = true;
        const std::uint64_t one = 1;
        const ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
        (void)ignored;
        std::thread ending = std::move(thread_);
        lock.unlock();
        ending.join();
        lock.lock();
    }
    if (epollFd_ >= 0) ::close(epollFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
    epollFd_ = wakeFd_ = -1;
}

void AccessGate::run() {
    spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    epoll_event events[64];
    for (;;) {
        const int timeout = held_.empty() ? -1 : kDeadlineCheckMs;
        const int count = epoll_wait(epollFd_, events, 64, timeout);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) break;
        }
        for (int i = 0; i < count; ++i) {
            const std::uint64_t data = events[i].data.u64;
            if (data == kWakeData) continue;
            if ((data & kListenerTag) != 0) {
                acceptFrom(static_cast<int>(data & 0xffffffffu));
            } else {
                drain(static_cast<int>(data));
            }
        }
        closeExpired();
    }
    for (auto& entry : held_) ::close(entry.first);
    held_.clear();
    if (spareFd_ >= 0) ::close(spareFd_);
    spareFd_ = -1;
}

bool AccessGate::acceptFrom(int listenerFd) {
    struct Arrival {
        int fd;
        sockaddr_storage address;
        socklen_t length;
    };
    Arrival batch[kAcceptsPerBatch];
    int accepted = 0;
    Admit admit;
    {
        // Accepted under the lock, so that forget() waits until the
        // listener is no longer used; judged after it.
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = listeners_.find(listenerFd);
        if (found == listeners_.end()) return false;
        admit = found->second.admit;
        while (accepted < kAcceptsPerBatch) {
            Arrival& arrival = batch[accepted];
            arrival.length = sizeof arrival.address;
            arrival.fd = accept4(listenerFd, reinterpret_cast<sockaddr*>(&arrival.address), &arrival.length,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (arrival.fd >= 0) {
                ++accepted;
                continue;
            }
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE) refuseForLackOfDescriptors(listenerFd, &spareFd_);
            break;
        }
    }
    for (int i = 0; i < accepted; ++i) {
        const Arrival& arrival = batch[i];
        int port = 0;
        std::string host = numericHost(arrival.address, arrival.length, &port);
        // Who may connect: a client the policy turns away gets one refusal
        // and is closed after it, before it reaches the handshake.
        const access::Decision decision = checkAccess(arrival.fd);
        if (!decision.allowed) {
            refuse(arrival.fd, host, port, decision.reason);
            continue;
        }
        admit(std::make_shared<AcceptedSocket>(arrival.fd, std::move(host), port));
    }
    return true;
}

void AccessGate::refuse(int fd, const std::string& host, int port, const std::string& reason) {
    ULVO_MESSAGE().status("Refused a ULVO remote connection from %s on port %d: %s.\n", host.c_str(), port,
                          reason.c_str());
    // Built (and reported) for each refusal, as every error reply is. A
    // fresh socket takes the short refusal whole.
    const std::string refusal = wireText(makeErrorReply(wire::kNotAllowed, "").str());
    const ssize_t sent = ::send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL);
    const bool whole = sent == static_cast<ssize_t>(refusal.size());
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ULVO_MESSAGE().error("putpkt write error\n");
    if (!whole || held_.size() >= kRefusedBudget) {
        // No room to wait for the client to read the refusal: what it has
        // sent is read, so that the close sends no reset over the reply.
        discardInput(fd);
        ::close(fd);
        return;
    }
    // Held until the client closes or its drain time ends, so that input it
    // sends after the refusal does not make the kernel reset the reply away.
    ::shutdown(fd, SHUT_WR);
    if (discardInput(fd)) {
        ::close(fd);
        return;
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.u64 = static_cast<std::uint32_t>(fd);
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event) != 0) {
        ::close(fd);
        return;
    }
    held_[fd] = GateClock::now() + kDrainTime;
}

void refuseForLackOfDescriptors(int listenerFd, int* spareFd) {
    // Out of descriptors: the waiting client stays in the backlog and the
    // listener stays readable. Accept it with the descriptor kept for this
    // and close it at once, so the caller does not spin on it.
    if (*spareFd >= 0) {
        ::close(*spareFd);
        *spareFd = -1;
        const int fd = accept4(listenerFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) ::close(fd);
    }
    ULVO_MESSAGE().status("Refused a ULVO remote connection: the process has no file descriptor left.\n");
    *spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void AccessGate::drain(int fd) {
    if (held_.find(fd) == held_.end() || !discardInput(fd)) return;
    held_.erase(fd);
    ::close(fd);  // also takes it out of epoll
}

void AccessGate::closeExpired() {
    if (held_.empty()) return;
    const GateClock::time_point now = GateClock::now();
    for (auto it = held_.begin(); it != held_.end();) {
        if (now >= it->second) {
            ::close(it->first);
            it = held_.erase(it);
        } else {
            ++it;
        }
    }
}

void setAccessPolicy(std::optional<std::vector<uid_t>> users, std::optional<access::NetworkList> networks) {
    std::lock_guard<std::mutex> lock(accessPolicyMutex);
    if (users) accessPolicy.users = std::move(*users);
    // Stays an optional: unset means no list was ever given, which differs from an empty list.
    // Passing nullopt here cannot clear a list.
    if (networks) accessPolicy.networks = std::move(networks);
}

void warnIfOpenToEveryone(const char* address, int port) {
    // Only the list's presence is tested, so even an empty one silences the warning.
    if (!listensEverywhere(address) || currentPolicy().networks) return;
    ULVO_MESSAGE().status(
        "Listening on every interface with no allow-list: any machine that can reach port %d can run commands "
        "in this process. Restrict it with SetAllowedNetworks (qorsocketapi::open -allow), or listen on "
        "127.0.0.1.\n",
        port);
}

int SocketApiUtils::SetAllowedUsers(const std::vector<std::string>& users, std::string* reason) {
    std::string error;
    std::optional<std::vector<uid_t>> parsed = access::parseUsers(users, &error);
    if (!parsed) return refuseSetting("allowed users", error, reason);
    // The nullopt leaves the allowed networks untouched.
    setAccessPolicy(std::move(parsed), std::nullopt);
    return 0;
}

int SocketApiUtils::SetAllowedNetworks(const std::vector<std::string>& networks, std::string* reason) {
    std::string error;
    std::optional<access::NetworkList> parsed = access::parseNetworks(networks, &error);
    if (!parsed) return refuseSetting("allowed networks", error, reason);
    setAccessPolicy(std::nullopt, std::move(parsed));
    return 0;
}

}  // namespace QorSocketApi
