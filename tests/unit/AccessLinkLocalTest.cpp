// The owner lookup for clients on link-local IPv6 addresses, against the
// real kernel. The loopback interface has no link-local address, so the test
// makes a network namespace of its own with a veth pair inside it and works
// there, on a thread that has entered it (a network namespace belongs to a
// thread). A link-local client's socket is bound to its interface, and the
// kernel finds it only when asked with that interface; only the interface
// the host sees the client on counts. Needs root; skips
// without it, or when the namespace cannot be made.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CaseName.h"
#include "ChildProcess.h"
#include "network/AccessPolicy.h"

namespace {

using QorSocketApi::IpEndpoint;
using QorSocketApi::SocketOwner;
namespace access = QorSocketApi::access;
using namespace std::chrono_literals;

// A namespace holding the veth pair lla0 (fe80::1) and llb0 (fe80::2), both
// up; removed, with the pair, on every way out.
class LinkLocalNetwork {
public:
    LinkLocalNetwork() : name_("qsa-ll-" + std::to_string(getpid())) {
        if (geteuid() != 0) {
            whyNot_ = "making a network namespace needs root";
            return;
        }
        if (!step({"ip", "netns", "add", name_})) return;
        made_ = true;
        const std::vector<std::vector<std::string>> steps = {
            {"ip", "-n", name_, "link", "add", "lla0", "type", "veth", "peer", "name", "llb0"},
            {"ip", "-n", name_, "-6", "addr", "add", "fe80::1/64", "dev", "lla0", "nodad"},
            {"ip", "-n", name_, "-6", "addr", "add", "fe80::2/64", "dev", "llb0", "nodad"},
            {"ip", "-n", name_, "link", "set", "lla0", "up"},
            {"ip", "-n", name_, "link", "set", "llb0", "up"},
            // The machine's own addresses are reached through loopback.
            {"ip", "-n", name_, "link", "set", "lo", "up"},
        };
        for (const auto& args : steps) {
            if (!step(args)) return;
        }
        namespace_ = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
        if (namespace_ < 0) whyNot_ = "cannot open the namespace: " + std::string(std::strerror(errno));
    }
    ~LinkLocalNetwork() {
        if (namespace_ >= 0) close(namespace_);
        if (made_) run({"ip", "netns", "del", name_});
    }
    LinkLocalNetwork(const LinkLocalNetwork&) = delete;
    LinkLocalNetwork& operator=(const LinkLocalNetwork&) = delete;

    // Why the namespace could not be made ("" when it stands).
    const std::string& whyNot() const { return whyNot_; }

    // Runs body on a thread inside the namespace and waits for it; returns
    // why the thread could not enter it ("" when it ran body).
    std::string runInside(const std::function<void()>& body) const {
        std::string failure;
        std::thread inside([&] {
            if (setns(namespace_, CLONE_NEWNET) != 0) {
                failure = std::string("cannot enter the test network namespace: ") + std::strerror(errno);
                return;
            }
            body();
        });
        inside.join();
        return failure;
    }

private:
    static std::string run(const std::vector<std::string>& args, int* status = nullptr) {
        testing_support::ChildOptions options;
        options.searchPath = true;
        options.stdinFromNull = true;
        options.stdoutToFile = true;
        testing_support::ChildProcess child(args, options);
        const int exit = child.waitForExit(10s);
        if (status != nullptr) *status = exit;
        return child.stderrText();
    }

    bool step(const std::vector<std::string>& args) {
        int status = -1;
        const std::string err = run(args, &status);
        if (status == 0) return true;
        whyNot_ = "'" + args[0];
        for (std::size_t at = 1; at < args.size(); ++at) whyNot_ += " " + args[at];
        whyNot_ += "' failed (status " + std::to_string(status) + "): " + err;
        return false;
    }

    std::string name_;
    std::string whyNot_;
    bool made_ = false;
    int namespace_ = -1;
};

sockaddr_in6 linkLocal(const char* text, const char* interface, std::uint16_t port = 0) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_scope_id = if_nametoindex(interface);
    EXPECT_EQ(inet_pton(AF_INET6, text, &address.sin6_addr), 1) << text;
    return address;
}

IpEndpoint endpointOf(const sockaddr_in6& address) {
    return *IpEndpoint::fromSockaddr(reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

// Closes the descriptors of one test's sockets.
struct Sockets {
    std::vector<int> fds;
    int add(int fd) {
        fds.push_back(fd);
        return fd;
    }
    ~Sockets() {
        for (int fd : fds) close(fd);
    }
};

// The host listens on fe80::1%lla0; the client reaches it over interface
// clientVia, from clientSource (nullptr: the address the kernel picks).
struct LinkLocalCase {
    const char* name;
    const char* clientVia;
    const char* clientSource;
    const char* peer;  // the client's address as the host sees it (on lla0)
    bool found;        // its owner is found
};

void PrintTo(const LinkLocalCase& c, std::ostream* out) { *out << c.name; }

class LinkLocalClient : public ::testing::TestWithParam<LinkLocalCase> {};

TEST_P(LinkLocalClient, OwnerFoundWithItsInterface) {
    const LinkLocalCase& c = GetParam();
    LinkLocalNetwork network;
    if (!network.whyNot().empty()) GTEST_SKIP() << "no link-local test network: " << network.whyNot();

    std::optional<QorSocketApi::ConnectionEnds> ends;
    Sockets sockets;
    const std::string entered = network.runInside([&] {
        const int listener = sockets.add(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in6 address = linkLocal("fe80::1", "lla0");
        socklen_t length = sizeof address;
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0) << std::strerror(errno);
        ASSERT_EQ(listen(listener, 1), 0);
        ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

        const int client = sockets.add(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const timeval connectLimit{5, 0};  // bounds connect too
        setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &connectLimit, sizeof connectLimit);
        if (c.clientSource != nullptr) {
            const sockaddr_in6 source = linkLocal(c.clientSource, c.clientVia);
            ASSERT_EQ(bind(client, reinterpret_cast<const sockaddr*>(&source), sizeof source), 0)
                << std::strerror(errno);
        }
        const sockaddr_in6 target = linkLocal("fe80::1", c.clientVia, ntohs(address.sin6_port));
        ASSERT_EQ(connect(client, reinterpret_cast<const sockaddr*>(&target), sizeof target), 0)
            << std::strerror(errno);
        const int accepted = sockets.add(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_GE(accepted, 0) << std::strerror(errno);

        ends = QorSocketApi::connectionEnds(accepted);
        ASSERT_TRUE(ends.has_value());
        const IpEndpoint& peer = ends->peer;
        EXPECT_TRUE(peer.isLinkLocal());
        EXPECT_EQ(peer.addressText(), c.peer);
        EXPECT_EQ(peer.scope, if_nametoindex("lla0")) << "the host sees the client on the interface it listens on";
        EXPECT_TRUE(QorSocketApi::isOwnAddress(peer));

        const SocketOwner owner = QorSocketApi::lookupSocketOwner(ends->local, peer);
        const access::Decision decision = access::decide(access::Policy{}, accepted, access::systemProbes());
        if (c.found) {
            ASSERT_TRUE(owner.found) << owner.error;
            EXPECT_EQ(owner.uid, geteuid());
            EXPECT_TRUE(decision.allowed) << decision.reason;
        } else {
            EXPECT_FALSE(owner.found);
            EXPECT_EQ(owner.error, "no socket on this machine has the client's address and port");
            EXPECT_FALSE(decision.allowed) << decision.reason;
        }

        // Only the exact four-tuple counts.
        IpEndpoint otherPort = peer;
        otherPort.port = static_cast<std::uint16_t>(peer.port == 1 ? 2 : 1);
        const SocketOwner missing = QorSocketApi::lookupSocketOwner(ends->local, otherPort);
        EXPECT_FALSE(missing.found);
        EXPECT_EQ(missing.error, "no socket on this machine has the client's address and port");
    });
    ASSERT_EQ(entered, "");
    ASSERT_TRUE(ends.has_value());

    // From outside the namespace the client's socket is not there: refused.
    const SocketOwner outside = QorSocketApi::lookupSocketOwner(ends->local, ends->peer);
    EXPECT_FALSE(outside.found);
}

const LinkLocalCase kLinkLocalCases[] = {
    // The client reaches fe80::1%lla0 from fe80::1 itself.
    {"SameInterface", "lla0", nullptr, "fe80::1", true},
    // The client's socket is bound to llb0 while the host sees it on lla0.
    // From the host's side that is the same four-tuple as a connection on
    // llb0's link to another machine's fe80::1, so it is not taken as this
    // client: refused.
    {"FromTheOtherInterface", "llb0", "fe80::2", "fe80::2", false},
};

INSTANTIATE_TEST_SUITE_P(AccessLinkLocal, LinkLocalClient, ::testing::ValuesIn(kLinkLocalCases),
                         testing_support::CaseName());

TEST(AccessLinkLocal, OwnAddressOnWhicheverInterface) {
    LinkLocalNetwork network;
    if (!network.whyNot().empty()) GTEST_SKIP() << "no link-local test network: " << network.whyNot();
    const std::string entered = network.runInside([] {
        // fe80::2 is on llb0; reached over lla0 it is still this machine.
        EXPECT_TRUE(QorSocketApi::isOwnAddress(endpointOf(linkLocal("fe80::2", "llb0"))));
        EXPECT_TRUE(QorSocketApi::isOwnAddress(endpointOf(linkLocal("fe80::2", "lla0"))));
        EXPECT_FALSE(QorSocketApi::isOwnAddress(endpointOf(linkLocal("fe80::3", "lla0"))));
    });
    ASSERT_EQ(entered, "");
}

}  // namespace
