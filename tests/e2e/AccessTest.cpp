// Who may connect to ulvo-host. On loopback, a client whose socket belongs
// to another user (a child that has become "nobody") is refused with the
// one refusal reply and closed, while the host goes on serving its own
// user; --allow-user lets that user in. That holds however the client's
// socket reaches the host: IPv4, IPv6 to ::1, an IPv6 socket to the IPv4
// host as ::ffff:127.0.0.1, or a link-local address of this machine. From a network namespace of the
// test's own, a client is let in only by a matching --allow block, and one
// that reaches the machine's own address is judged by its owner. A wrong
// policy stops the host at start with one line. The scenarios that switch
// users or make namespaces need root and skip without it.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "ForeignClient.h"
#include "ProtocolFixture.h"
#include "ProtocolProgram.h"

namespace {

using namespace protocol;
using foreign::Exchange;
using foreign::Place;
using foreign::TestNetwork;

const std::string kRefusal = errorReply("This client is not allowed to connect here.", "");
const std::string kVersion = "version v1.0";
// How long a refused client waits for the host to close its connection.
constexpr Millis kCloseWait = 10s;

// The child process becomes the user "nobody".
Place asNobody() {
    Place place;
    const passwd* nobody = getpwnam("nobody");
    if (nobody != nullptr) {
        place.switchUser = true;
        place.uid = nobody->pw_uid;
        place.gid = nobody->pw_gid;
    }
    return place;
}

std::string nobodyUid() {
    const passwd* nobody = getpwnam("nobody");
    return nobody != nullptr ? std::to_string(nobody->pw_uid) : "?";
}

// The foreign client sends the version handshake; refused, it reads the
// refusal and waits for the close; let in, it reads the success reply.
Exchange tryVersion(const Place& place, const std::string& address, int port, bool expectRefusal) {
    return foreign::exchangeFrom(place, address, port, handshake(kVersion),
                                 expectRefusal ? kRefusal.size() : successReply(kVersion).size(),
                                 expectRefusal ? kCloseWait : Millis(0));
}

void expectOutcome(const Exchange& got, bool allowed, const testing_support::HostProcess& host) {
    ASSERT_EQ(got.failure, "") << host.stderrText();
    if (allowed) {
        EXPECT_EQ(got.received, successReply(kVersion)) << host.stderrText();
    } else {
        EXPECT_EQ(got.received, kRefusal) << host.stderrText();
        EXPECT_TRUE(got.closedByHost) << "a refused client is closed after the refusal";
    }
}

// ---- Loopback: the owner of the client's socket decides ----
struct LoopbackCase {
    const char* name;
    const char* address;  // where the host listens
    const char* connect;  // where the clients connect
    std::function<std::vector<std::string>()> extraArgs;
    bool allowed;
};

void PrintTo(const LoopbackCase& c, std::ostream* out) { *out << c.name; }

class LoopbackUser : public ::testing::TestWithParam<LoopbackCase> {};

TEST_P(LoopbackUser, OtherUserNeedsAllowUser) {
    const LoopbackCase& c = GetParam();
    if (geteuid() != 0) GTEST_SKIP() << "a client of another user needs root to switch to it";
    if (!asNobody().switchUser) GTEST_SKIP() << "this system has no user 'nobody'";
    std::vector<std::string> args{"--listen", c.address};
    for (const std::string& arg : c.extraArgs()) args.push_back(arg);
    testing_support::HostProcess host(args);

    expectOutcome(tryVersion(asNobody(), c.connect, host.port(), !c.allowed), c.allowed, host);
    if (!c.allowed) {
        ASSERT_TRUE(host.waitForStderr(": its socket belongs to user " + nobodyUid() + " (nobody), who is not allowed.\n",
                                       kReplyTimeout))
            << host.stderrText();
        EXPECT_NE(host.stderrText().find(std::string("Refused a ULVO remote connection from ") + c.address +
                                         " on port "),
                  std::string::npos)
            << host.stderrText();
    }

    // The host's own user is served; the refused client settled nothing of
    // the handshake, the allowed one settled the version.
    ulvo::RawConnection own(c.connect, host.port(), kConnectTimeout);
    const std::string expected = c.allowed ? errorReply(kRegisterFirst, "set x 1") : errorReply(kVersionFirst, "set x 1");
    EXPECT_EQ(exchange(own, blocking("set x 1"), expected), expected) << host.stderrText();
}

const LoopbackCase kLoopbackCases[] = {
    {"NobodyRefusedOverIpv4", "127.0.0.1", "127.0.0.1", [] { return std::vector<std::string>{}; }, false},
    {"NobodyRefusedOverIpv6", "::1", "::1", [] { return std::vector<std::string>{}; }, false},
    {"NobodyRefusedOverMappedIpv4", "127.0.0.1", "::ffff:127.0.0.1", [] { return std::vector<std::string>{}; },
     false},
    {"NobodyRefusedDespiteAllowAny", "127.0.0.1", "127.0.0.1",
     [] { return std::vector<std::string>{"--allow", "any"}; }, false},
    {"AllowedByNameOverIpv4", "127.0.0.1", "127.0.0.1",
     [] { return std::vector<std::string>{"--allow-user", "nobody"}; }, true},
    {"AllowedByNameOverMappedIpv4", "127.0.0.1", "::ffff:127.0.0.1",
     [] { return std::vector<std::string>{"--allow-user", "nobody"}; }, true},
    {"AllowedByUidOverIpv6", "::1", "::1",
     [] { return std::vector<std::string>{"--allow-user", "root", "--allow-user", nobodyUid()}; }, true},
};

INSTANTIATE_TEST_SUITE_P(Access, LoopbackUser, ::testing::ValuesIn(kLoopbackCases), CaseName());

// ---- The host's own user, whatever kind of socket it connects from ----
struct OwnUserCase {
    const char* name;
    const char* listen;
    const char* connect;
    const char* seenAs;  // the client's address in the host's log
};

void PrintTo(const OwnUserCase& c, std::ostream* out) { *out << c.name; }

class OwnUser : public ::testing::TestWithParam<OwnUserCase> {};

TEST_P(OwnUser, HandshakeServed) {
    const OwnUserCase& c = GetParam();
    testing_support::HostProcess host({"--listen", c.listen});
    ulvo::RawConnection own(c.connect, host.port(), kConnectTimeout);
    EXPECT_EQ(exchange(own, handshake(kVersion), successReply(kVersion)), successReply(kVersion))
        << host.stderrText();
    EXPECT_TRUE(host.waitForStderr(std::string("Accepted a new ULVO remote connection from ") + c.seenAs + " on port ",
                                   kReplyTimeout))
        << host.stderrText();
}

const OwnUserCase kOwnUserCases[] = {
    {"Ipv4", "127.0.0.1", "127.0.0.1", "127.0.0.1"},
    {"Ipv6Loopback", "::1", "::1", "::1"},
    // An AF_INET6 socket (Java's and others' default) reaching the IPv4 host.
    {"MappedIpv4", "127.0.0.1", "::ffff:127.0.0.1", "127.0.0.1"},
};

INSTANTIATE_TEST_SUITE_P(Access, OwnUser, ::testing::ValuesIn(kOwnUserCases), CaseName());

// ---- A link-local address of this machine: the owner decides there too ----
struct LinkLocalCase {
    const char* name;
    bool asNobody;
    bool allowed;
};

void PrintTo(const LinkLocalCase& c, std::ostream* out) { *out << c.name; }

class LinkLocalUser : public ::testing::TestWithParam<LinkLocalCase> {};

TEST_P(LinkLocalUser, OwnerDecides) {
    const LinkLocalCase& c = GetParam();
    TestNetwork network;
    if (!network.whyNot().empty()) GTEST_SKIP() << "no test network namespace: " << network.whyNot();
    Place place = c.asNobody ? asNobody() : Place{};
    if (c.asNobody && !place.switchUser) GTEST_SKIP() << "this system has no user 'nobody'";
    // The loopback interface has no link-local address: our veth end gets one.
    std::string err;
    if (foreign::runTool({"ip", "-6", "addr", "add", "fe80::1/64", "dev", network.hostInterface(), "nodad"}, &err) !=
        0) {
        GTEST_SKIP() << "cannot add a link-local address: " << err;
    }
    const std::string address = "fe80::1%" + network.hostInterface();
    testing_support::HostProcess host({"--listen", address, "--allow", network.block(true)});

    expectOutcome(tryVersion(place, address, host.port(), !c.allowed), c.allowed, host);
    const std::string logged = std::string(c.allowed ? "Accepted a new" : "Refused a") +
                               " ULVO remote connection from " + address + " on port ";
    EXPECT_TRUE(host.waitForStderr(logged, kReplyTimeout)) << host.stderrText();
    if (!c.allowed) {
        EXPECT_TRUE(host.waitForStderr(": its socket belongs to user " + nobodyUid() + " (nobody), who is not allowed.\n",
                                       kReplyTimeout))
            << "refused for its owner, who was found: " << host.stderrText();
    }
}

const LinkLocalCase kLinkLocalCases[] = {
    {"OwnUserServed", false, true},
    {"NobodyRefused", true, false},
};

INSTANTIATE_TEST_SUITE_P(Access, LinkLocalUser, ::testing::ValuesIn(kLinkLocalCases), CaseName());

// ---- Another machine, played by a network namespace ----
struct RemoteCase {
    const char* name;
    bool v6;
    // The --allow value, given the block that holds both ends of the veth pair.
    std::function<std::string(const std::string& block)> allow;
    bool fromNamespace;  // else: a "nobody" client of this machine, to the host's own veth address
    bool allowed;
};

void PrintTo(const RemoteCase& c, std::ostream* out) { *out << c.name; }

class RemoteClient : public ::testing::TestWithParam<RemoteCase> {};

TEST_P(RemoteClient, AllowListDecides) {
    const RemoteCase& c = GetParam();
    TestNetwork network;
    if (!network.whyNot().empty()) GTEST_SKIP() << "no test network namespace: " << network.whyNot();
    const std::string& hostAddress = network.hostAddress(c.v6);
    testing_support::HostProcess host({"--listen", hostAddress, "--allow", c.allow(network.block(c.v6))});

    Place place = c.fromNamespace ? Place{} : asNobody();
    if (!c.fromNamespace && !place.switchUser) GTEST_SKIP() << "this system has no user 'nobody'";
    place.netns = c.fromNamespace ? network.name() : "";
    expectOutcome(tryVersion(place, hostAddress, host.port(), !c.allowed), c.allowed, host);
    if (!c.allowed && c.fromNamespace) {
        EXPECT_TRUE(host.waitForStderr("its address " + network.clientAddress(c.v6) + " is not on the allow-list.\n",
                                       kReplyTimeout))
            << host.stderrText();
    }
}

const RemoteCase kRemoteCases[] = {
    {"Ipv4NotOnTheList", false, [](const std::string&) { return std::string("192.0.2.0/24,2001:db8::/32"); }, true,
     false},
    {"Ipv4MatchingBlock", false, [](const std::string& block) { return "192.0.2.0/24," + block; }, true, true},
    {"Ipv6NotOnTheList", true, [](const std::string&) { return std::string("2001:db8::/32"); }, true, false},
    {"Ipv6MatchingBlock", true, [](const std::string& block) { return block; }, true, true},
    {"AnyLetsEveryoneIn", false, [](const std::string&) { return std::string("any"); }, true, true},
    // The machine's own address is no way around the owner check.
    {"OwnAddressJudgedByOwner", false, [](const std::string& block) { return block; }, false, false},
};

INSTANTIATE_TEST_SUITE_P(Access, RemoteClient, ::testing::ValuesIn(kRemoteCases), CaseName());

// ---- A wrong policy stops the host at start, with one line ----
struct StartCase {
    const char* name;
    std::vector<std::string> args;
    const char* line;
};

void PrintTo(const StartCase& c, std::ostream* out) { *out << c.name; }

class StartRefused : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartRefused, OneLineAndStatusTwo) {
    std::vector<std::string> args{ULVO_HOST_PATH, "--port", "0"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    const ProgramRun run = runProgram(args, 15s);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.out, "") << "the server never opened";
    EXPECT_EQ(run.err, GetParam().line);
}

const StartCase kStartCases[] = {
    {"ReachableAddressWithoutAllow", {"--listen", "192.0.2.1"},
     "ulvo-host: --listen 192.0.2.1 can be reached from other machines: say which may connect with --allow LIST "
     "(or --allow any)\n"},
    {"EveryInterfaceWithoutAllow", {"--listen", "*"},
     "ulvo-host: --listen * can be reached from other machines: say which may connect with --allow LIST "
     "(or --allow any)\n"},
    {"BadPrefix", {"--allow", "10.0.0.0/8,10.0.0.0/33"},
     "ulvo-host: --allow: '10.0.0.0/33' has a bad prefix length (from 0 to 32)\n"},
    {"NotAnAddress", {"--listen", "*", "--allow", "10.0.0.0/8,printer"},
     "ulvo-host: --allow: 'printer' is not an IPv4 or IPv6 address or CIDR block\n"},
    {"HostBitsSet", {"--allow", "10.1.2.3/8"},
     "ulvo-host: --allow: '10.1.2.3/8' has address bits set beyond its prefix (the block is 10.0.0.0/8)\n"},
    {"EmptyEntry", {"--allow", "10.0.0.1,"}, "ulvo-host: --allow: an entry of the allow-list is empty\n"},
    {"UnknownUser", {"--allow-user", "nobody", "--allow-user", "no-such-user-here"},
     "ulvo-host: --allow-user: unknown user 'no-such-user-here'\n"},
};

INSTANTIATE_TEST_SUITE_P(Access, StartRefused, ::testing::ValuesIn(kStartCases), CaseName());

}  // namespace
