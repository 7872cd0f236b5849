// The access policy as values: what the parsers accept and refuse (with the
// exact sentence a host shows its user), which clients from elsewhere a
// network list lets in, how a client on this machine is judged by the owner
// of its socket, how an accepted socket's addresses are held (v4, mapped,
// v6, link-local with its interface), and the real owner lookup on loopback
// for every way a client's socket and the host's may meet, also from several
// threads at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CaseName.h"
#include "network/AccessPolicy.h"

namespace {

using QorSocketApi::IpEndpoint;
using QorSocketApi::SocketOwner;
namespace access = QorSocketApi::access;
using testing_support::CaseName;

// The endpoint of a textual address, through a sockaddr as accept gives it.
IpEndpoint endpoint(const std::string& text, std::uint16_t port = 40000, std::uint32_t scope = 0) {
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        return *IpEndpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&v4), sizeof v4);
    }
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and cannot stand
    // in a function that returns an endpoint. A mistyped address still fails the test that used
    // it.
    EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr), 1) << text;
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    // Only an IPv6 sockaddr has a scope id, so scope has no effect for plain IPv4 text.
    v6.sin6_scope_id = scope;
    return *IpEndpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&v6), sizeof v6);
}

// ---- How an accepted socket's address is held ----
struct AddressCase {
    const char* name;
    const char* text;
    std::uint32_t scopeIn;  // the sockaddr's scope id
    int family;
    const char* held;  // the address as held, in text
    // The scope expected after the conversion. It equals scopeIn only where the address keeps its
    // interface: fe80::1 with 3 stays 3, while 2001:db8::1 with 7 is held with 0.
    std::uint32_t scope;
    bool loopback;
    bool linkLocal;
};

// GoogleTest finds PrintTo by argument-dependent lookup and uses it in its messages, which would
// otherwise show a case as raw bytes.
void PrintTo(const AddressCase& c, std::ostream* out) { *out << c.name; }

class Address : public ::testing::TestWithParam<AddressCase> {};

// Each case goes in as a sockaddr and is compared field by field with the form it should be held
// in. The final check builds the held text anew with another port and scope, so sameAddress must
// look past both.
TEST_P(Address, HeldAsTheClientItStandsFor) {
    const AddressCase& c = GetParam();
    const IpEndpoint held = endpoint(c.text, 4321, c.scopeIn);
    EXPECT_EQ(held.family, c.family);
    EXPECT_EQ(held.addressText(), c.held);
    EXPECT_EQ(held.port, 4321);
    EXPECT_EQ(held.scope, c.scope);
    EXPECT_EQ(held.isLoopback(), c.loopback);
    EXPECT_EQ(held.isLinkLocal(), c.linkLocal);
    // The address is the same whatever its port and scope, and the same as
    // the address it is held as.
    EXPECT_TRUE(held.sameAddress(endpoint(c.held, 1, c.scope + 1)));
}

// The link-local rows sit on the edge of fe80::/10, where only the first ten bits count: febf is
// the last leading group with those bits, and fec0 is the first one past it. Both come in with
// scope 2, and only the first keeps it.
const AddressCase kAddressCases[] = {
    {"V4", "192.0.2.1", 0, AF_INET, "192.0.2.1", 0, false, false},
    {"V4Loopback", "127.9.8.7", 0, AF_INET, "127.9.8.7", 0, true, false},
    {"MappedV4", "::ffff:192.0.2.1", 0, AF_INET, "192.0.2.1", 0, false, false},
    {"MappedLoopbackDropsScope", "::ffff:127.0.0.1", 5, AF_INET, "127.0.0.1", 0, true, false},
    // ::127.0.0.1 (IPv4-compatible) is an IPv6 address of its own, not loopback.
    {"V4CompatibleIsNotMapped", "::127.0.0.1", 0, AF_INET6, "::127.0.0.1", 0, false, false},
    {"V6Loopback", "::1", 0, AF_INET6, "::1", 0, true, false},
    {"V6GlobalDropsScope", "2001:db8::1", 7, AF_INET6, "2001:db8::1", 0, false, false},
    {"LinkLocalKeepsScope", "fe80::1", 3, AF_INET6, "fe80::1", 3, false, true},
    {"TopOfLinkLocalBlock", "febf:ffff::1", 2, AF_INET6, "febf:ffff::1", 2, false, true},
    {"JustPastLinkLocal", "fec0::1", 2, AF_INET6, "fec0::1", 0, false, false},
};

INSTANTIATE_TEST_SUITE_P(AccessPolicy, Address, ::testing::ValuesIn(kAddressCases), CaseName());

TEST(AccessPolicy, DifferentAddressesDiffer) {
    EXPECT_FALSE(endpoint("127.0.0.1").sameAddress(endpoint("127.0.0.2")));
    // Both are loopback addresses, but one is held as IPv4 and the other as IPv6, so they must not
    // be taken as equal.
    EXPECT_FALSE(endpoint("::ffff:127.0.0.1").sameAddress(endpoint("::1")));
    // Port and scope agree here, which leaves the last address byte as the only difference that
    // can give the answer.
    EXPECT_FALSE(endpoint("fe80::1", 1, 3).sameAddress(endpoint("fe80::2", 1, 3)));
    // Two default endpoints agree in every field, yet must not match: otherwise two unset
    // addresses would count as the same client.
    EXPECT_FALSE(IpEndpoint{}.sameAddress(IpEndpoint{})) << "an endpoint of no family is no address";
}

// ---- The machine, as a test sets it ----
constexpr uid_t kHostUser = 4100;
// Having no passwd entry keeps the expected sentences fixed: the reason then reads "user 4242424"
// with no name in parentheses after it.
constexpr uid_t kOtherUser = 4242424;  // a uid without a passwd entry
// The three variables below are shared by every test that uses the fake probes. A test sets those
// it depends on before it calls decide, since a value left by an earlier case would otherwise
// carry over.
SocketOwner fakeOwner;
bool fakeOwnAddress = false;
// Counts calls of lookupFake, so that a test can tell whether decide asked for an owner at all. It
// is set to 0 just before the decide call being measured.
int ownerLookups = 0;

// The endpoints are ignored: whatever four-tuple is asked for, the answer is the owner the test
// has set. Matching of real four-tuples is left to the RealLookup tests.
SocketOwner lookupFake(const IpEndpoint&, const IpEndpoint&) {
    ++ownerLookups;
    return fakeOwner;
}
bool ownAddressFake(const IpEndpoint&) { return fakeOwnAddress; }

// The host's user is a fixed number here and not the user running the tests, so the outcomes are
// the same under root and under an ordinary account.
access::Probes fakeProbes() {
    access::Probes probes;
    probes.socketOwner = lookupFake;
    probes.isOwnAddress = ownAddressFake;
    probes.hostUser = kHostUser;
    return probes;
}

SocketOwner ownedBy(uid_t uid) {
    SocketOwner owner;
    owner.found = true;
    owner.uid = uid;
    return owner;
}

// Leaves found at its default, which the tests rely on being false. The error text comes back
// inside the parentheses of the reason that decide gives.
SocketOwner notFound() {
    SocketOwner owner;
    owner.error = "test: no such socket";
    return owner;
}

// Keeps apart two cases that look alike: with std::nullopt the policy's networks stay unset, while
// an empty vector goes through parseNetworks and becomes a list with no entries. The first accepts
// every remote client and the second none.
access::Policy policyWith(const std::optional<std::vector<std::string>>& networks,
                          std::vector<uid_t> users = {}) {
    access::Policy policy;
    policy.users = std::move(users);
    if (networks) {
        std::string error;
        policy.networks = access::parseNetworks(*networks, &error);
        // A mistake in a table's network list shows up here with the parser's own sentence,
        // instead of as a puzzling decision later.
        EXPECT_TRUE(policy.networks.has_value()) << error;
    }
    return policy;
}

// ---- Clients from elsewhere: the address decides ----
struct RemoteCase {
    const char* name;
    std::optional<std::vector<std::string>> networks;  // nothing: no list set
    const char* peer;
    bool allowed;
};

void PrintTo(const RemoteCase& c, std::ostream* out) { *out << c.name; }

class RemoteClient : public ::testing::TestWithParam<RemoteCase> {};

// The peer is neither loopback nor, by the fake, one of the machine's own addresses, so decide has
// only the network list to go by. No owner lookup may happen and no uid may be reported, whether
// the client is accepted or refused.
TEST_P(RemoteClient, AddressDecides) {
    const RemoteCase& c = GetParam();
    // The LocalClient cases set this to true for some rows, and with it left so, a remote peer
    // would be judged by its socket's owner.
    fakeOwnAddress = false;
    ownerLookups = 0;
    const access::Decision decision =
        access::decide(policyWith(c.networks), endpoint("192.0.2.1", 4444), endpoint(c.peer), fakeProbes());
    EXPECT_EQ(decision.allowed, c.allowed) << decision.reason;
    EXPECT_EQ(ownerLookups, 0) << "a client from elsewhere has no owner here to ask for";
    EXPECT_FALSE(decision.uid.has_value());
}

const RemoteCase kRemoteCases[] = {
    {"NoListAcceptsEveryone", std::nullopt, "198.51.100.7", true},
    {"EmptyListAcceptsNoOne", std::vector<std::string>{}, "198.51.100.7", false},
    {"AnyAcceptsEveryone", std::vector<std::string>{"any"}, "2001:db8::9", true},
    {"InsideV4Block", std::vector<std::string>{"10.0.0.0/8"}, "10.255.1.2", true},
    {"OutsideV4Block", std::vector<std::string>{"10.0.0.0/8"}, "11.0.0.1", false},
    {"SingleAddressIsItsOwnBlock", std::vector<std::string>{"192.168.7.5"}, "192.168.7.5", true},
    {"NeighbourOfSingleAddress", std::vector<std::string>{"192.168.7.5"}, "192.168.7.6", false},
    {"PrefixOffByteBoundaryInside", std::vector<std::string>{"10.1.0.0/17"}, "10.1.127.255", true},
    {"PrefixOffByteBoundaryOutside", std::vector<std::string>{"10.1.0.0/17"}, "10.1.128.0", false},
    {"ZeroPrefixIsEveryV4Address", std::vector<std::string>{"0.0.0.0/0"}, "203.0.113.9", true},
    {"InsideV6Block", std::vector<std::string>{"fd00::/8"}, "fd12:3456::1", true},
    {"OutsideV6Block", std::vector<std::string>{"fd00::/8"}, "fe80::1", false},
    {"SecondEntryMatches", std::vector<std::string>{"10.0.0.0/8", "fd00::/8"}, "fd00::5", true},
    {"V4BlockDoesNotMatchV6Client", std::vector<std::string>{"0.0.0.0/0"}, "2001:db8::1", false},
    // A dual-stack socket shows an IPv4 client as ::ffff:a.b.c.d: it is
    // judged as the IPv4 address it is.
    {"MappedClientMatchesV4Block", std::vector<std::string>{"10.0.0.0/8"}, "::ffff:10.1.1.1", true},
    {"MappedClientOutsideV4Block", std::vector<std::string>{"10.0.0.0/8"}, "::ffff:11.1.1.1", false},
    {"MappedBlockMatchesV4Client", std::vector<std::string>{"::ffff:10.0.0.0/104"}, "10.9.9.9", true},
};

INSTANTIATE_TEST_SUITE_P(AccessPolicy, RemoteClient, ::testing::ValuesIn(kRemoteCases), CaseName());

// ---- Clients on this machine: the owner of the socket decides ----
struct LocalCase {
    const char* name;
    const char* peer;
    bool ownAddress;  // the peer's address is one of the machine's own
    // What the fake lookup answers for this case, either an owner with its uid or the failure from
    // notFound.
    SocketOwner owner;
    std::vector<uid_t> users;
    std::optional<std::vector<std::string>> networks;
    bool allowed;
    // Compared as a whole, since a host shows this sentence to its user.
    const char* reason;
};

void PrintTo(const LocalCase& c, std::ostream* out) { *out << c.name; }

class LocalClient : public ::testing::TestWithParam<LocalCase> {};

// The case is loaded into the shared fakes first, because decide reads them through the probes.
// Exactly one lookup is expected in every row, also where a network list is set: the list neither
// replaces the owner check nor adds a second one.
TEST_P(LocalClient, OwnerDecides) {
    const LocalCase& c = GetParam();
    fakeOwner = c.owner;
    fakeOwnAddress = c.ownAddress;
    ownerLookups = 0;
    const access::Decision decision = access::decide(policyWith(c.networks, c.users), endpoint("127.0.0.1", 4444),
                                                     endpoint(c.peer), fakeProbes());
    EXPECT_EQ(decision.allowed, c.allowed) << decision.reason;
    EXPECT_EQ(decision.reason, c.reason);
    EXPECT_EQ(ownerLookups, 1);
    // The uid is reported whenever an owner was found, for refused clients too, and is absent when
    // the lookup failed.
    EXPECT_EQ(decision.uid.has_value(), c.owner.found);
    // The EXPECT above does not stop the test, so the optional is tested again before it is
    // dereferenced.
    if (c.owner.found && decision.uid) {
        EXPECT_EQ(*decision.uid, c.owner.uid);
    }
}

const LocalCase kLocalCases[] = {
    {"HostUserOverV4", "127.0.0.1", false, ownedBy(kHostUser), {}, std::nullopt, true,
     "its socket belongs to the host's own user"},
    {"OtherUserOverV4", "127.0.0.1", false, ownedBy(kOtherUser), {}, std::nullopt, false,
     "its socket belongs to user 4242424, who is not allowed"},
    {"AllOf127Slash8IsLoopback", "127.3.2.1", false, ownedBy(kOtherUser), {}, std::nullopt, false,
     "its socket belongs to user 4242424, who is not allowed"},
    {"OtherUserOverV6", "::1", false, ownedBy(kOtherUser), {}, std::nullopt, false,
     "its socket belongs to user 4242424, who is not allowed"},
    {"MappedLoopbackIsLoopback", "::ffff:127.0.0.1", false, ownedBy(kOtherUser), {}, std::nullopt, false,
     "its socket belongs to user 4242424, who is not allowed"},
    {"AllowedUser", "::1", false, ownedBy(kOtherUser), {7, kOtherUser}, std::nullopt, true,
     "its socket belongs to user 4242424, who is allowed"},
    // A network list is for other machines: "any" lets no other local user in.
    {"AnyDoesNotOpenLoopback", "127.0.0.1", false, ownedBy(kOtherUser), {}, std::vector<std::string>{"any"}, false,
     "its socket belongs to user 4242424, who is not allowed"},
    // Fail closed: no owner, no entry.
    {"OwnerNotFound", "127.0.0.1", false, notFound(), {}, std::nullopt, false,
     "the owner of its socket cannot be found (test: no such socket)"},
    {"OwnerNotFoundEvenForAllowedUsers", "::1", false, notFound(), {kOtherUser}, std::vector<std::string>{"any"},
     false, "the owner of its socket cannot be found (test: no such socket)"},
    // A client that reaches one of the machine's own addresses runs here too.
    {"OwnAddressOtherUser", "192.0.2.7", true, ownedBy(kOtherUser), {}, std::vector<std::string>{"any"}, false,
     "its socket belongs to user 4242424, who is not allowed"},
    {"OwnAddressHostUser", "192.0.2.7", true, ownedBy(kHostUser), {}, std::vector<std::string>{}, true,
     "its socket belongs to the host's own user"},
};

INSTANTIATE_TEST_SUITE_P(AccessPolicy, LocalClient, ::testing::ValuesIn(kLocalCases), CaseName());

// The counterpart of the kOtherUser rows: a uid that has a passwd entry is shown with its name in
// parentheses. The number differs between systems, so the expected sentence is built from the
// entry found.
TEST(AccessPolicy, ReasonNamesAKnownUser) {
    passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "this system has no user 'nobody'";
    fakeOwner = ownedBy(nobody->pw_uid);
    fakeOwnAddress = false;
    // A default policy has no users and no networks, so only the host's own user could be let in.
    const access::Decision decision =
        access::decide(access::Policy{}, endpoint("127.0.0.1"), endpoint("127.0.0.1"), fakeProbes());
    EXPECT_FALSE(decision.allowed);
    EXPECT_EQ(decision.reason,
              "its socket belongs to user " + std::to_string(nobody->pw_uid) + " (nobody), who is not allowed");
}

// ---- Parsing: a wrong entry is an error that names it ----
struct ParseErrorCase {
    const char* name;
    // Chooses the parser for the row, parseNetworks when true and parseUsers when false.
    bool networks;  // else users
    std::vector<std::string> entries;
    const char* error;
};

void PrintTo(const ParseErrorCase& c, std::ostream* out) { *out << c.name; }

class ParseError : public ::testing::TestWithParam<ParseErrorCase> {};

// The two parsers return different types, so each result is reduced to whether it holds a value,
// and one body serves both. The error must match the whole sentence.
TEST_P(ParseError, NamesTheWrongEntry) {
    const ParseErrorCase& c = GetParam();
    std::string error;
    const bool parsed = c.networks ? access::parseNetworks(c.entries, &error).has_value()
                                   : access::parseUsers(c.entries, &error).has_value();
    EXPECT_FALSE(parsed);
    EXPECT_EQ(error, c.error);
}

const ParseErrorCase kParseErrors[] = {
    {"NotAnAddress", true, {"10.0.0.0/8", "printer"}, "'printer' is not an IPv4 or IPv6 address or CIDR block"},
    {"ShortV4", true, {"10.1"}, "'10.1' is not an IPv4 or IPv6 address or CIDR block"},
    {"V4PrefixTooLong", true, {"10.0.0.0/33"}, "'10.0.0.0/33' has a bad prefix length (from 0 to 32)"},
    {"V6PrefixTooLong", true, {"fd00::/129"}, "'fd00::/129' has a bad prefix length (from 0 to 128)"},
    {"PrefixNotANumber", true, {"10.0.0.0/x"}, "'10.0.0.0/x' has a bad prefix length (from 0 to 32)"},
    {"PrefixMissing", true, {"10.0.0.0/"}, "'10.0.0.0/' has a bad prefix length (from 0 to 32)"},
    {"NegativePrefix", true, {"10.0.0.0/-1"}, "'10.0.0.0/-1' has a bad prefix length (from 0 to 32)"},
    {"HostBitsSetV4", true, {"10.1.2.3/8"}, "'10.1.2.3/8' has address bits set beyond its prefix (the block is 10.0.0.0/8)"},
    {"HostBitsSetV6", true, {"fd00::1/64"}, "'fd00::1/64' has address bits set beyond its prefix (the block is fd00::/64)"},
    {"EmptyEntry", true, {"10.0.0.1", ""}, "an entry of the allow-list is empty"},
    {"AnyWithOthers", true, {"any", "10.0.0.0/8"}, "'any' stands alone in an allow-list: it already accepts every address"},
    {"HostName", true, {"localhost"}, "'localhost' is not an IPv4 or IPv6 address or CIDR block"},
    {"UnknownUser", false, {"nobody", "no-such-user-here"}, "unknown user 'no-such-user-here'"},
    {"EmptyUser", false, {""}, "an entry of the user list is empty"},
    {"UidOfNoUser", false, {"4294967295"}, "'4294967295' is not a valid user id"},
    {"UidTooLarge", false, {"99999999999999999999"}, "'99999999999999999999' is not a valid user id"},
};

INSTANTIATE_TEST_SUITE_P(AccessPolicy, ParseError, ::testing::ValuesIn(kParseErrors), CaseName());

TEST(AccessPolicy, UsersByNameAndNumber) {
    passwd* root = getpwnam("root");
    ASSERT_NE(root, nullptr);
    std::string error;
    // Names and numbers may be mixed, and the result keeps the order of the entries. "root" and
    // "0" normally give the same uid, and both stay: duplicates are not merged.
    const auto users = access::parseUsers({"root", "1001", "0"}, &error);
    ASSERT_TRUE(users.has_value()) << error;
    EXPECT_EQ(*users, (std::vector<uid_t>{root->pw_uid, 1001, 0}));
    // An empty user list is valid and gives an empty result, unlike an empty string inside the
    // list, which is an error.
    const auto none = access::parseUsers({}, &error);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
}

// ---- The real machine ----

// A loopback address of family, with port.
sockaddr_storage socketAddress(int family, const char* text, std::uint16_t port, socklen_t* length) {
    // sockaddr_storage is large and aligned enough for either family. The caller must pass on the
    // length set here, not the size of the storage, since it tells the kernel which structure it
    // is given.
    sockaddr_storage address{};
    if (family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        EXPECT_EQ(inet_pton(AF_INET, text, &v4->sin_addr), 1) << text;
        *length = sizeof *v4;
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        EXPECT_EQ(inet_pton(AF_INET6, text, &v6->sin6_addr), 1) << text;
        *length = sizeof *v6;
    }
    return address;
}

// How the client's socket and the host's listener meet on loopback.
struct ConnectCase {
    const char* name;
    int listenFamily;
    const char* listenAddress;  // an AF_INET6 listener takes IPv4 clients too (dual-stack)
    int clientFamily;
    const char* connectAddress;
};

void PrintTo(const ConnectCase& c, std::ostream* out) { *out << c.name; }

// A connected pair over loopback: the accepted end and the client's end.
struct LoopbackPair {
    // -1 marks a descriptor that is not open, and the destructor passes over it. A test that
    // closes one of them itself must set it back to -1.
    int listener = -1;
    int client = -1;
    int accepted = -1;
    std::string failure;  // why the pair could not be made ("" when it stands)

    // Makes both ends on one thread: listen, connect, then accept. A constructor cannot use the
    // ASSERT macros, so a step that fails is written to failure and the rest are left out; the
    // test has to look at failure before it uses the descriptors.
    explicit LoopbackPair(const ConnectCase& c) {
        socklen_t length = 0;
        // Port 0 lets the kernel pick a free one, so that tests running side by side do not
        // collide. The getsockname call below writes the chosen port back into address.
        sockaddr_storage address = socketAddress(c.listenFamily, c.listenAddress, 0, &length);
        listener = socket(c.listenFamily, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int off = 0;
        // Must come before bind, after which the option can no longer be changed. It is set
        // outright because the system's default may be IPv6 only, and then the IPv4 and mapped
        // clients could not connect.
        if (c.listenFamily == AF_INET6) setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            failure = std::string("listen: ") + std::strerror(errno);
            return;
        }
        // sin_port and sin6_port lie at the same offset, right after the family, so this reads the
        // port for an IPv6 listener as well.
        const std::uint16_t port = ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
        sockaddr_storage target = socketAddress(c.clientFamily, c.connectAddress, port, &length);
        client = socket(c.clientFamily, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // connect returns once the kernel has finished the handshake and queued the connection in
        // the backlog, so it does not wait for the accept below and needs no second thread.
        if (client < 0 || connect(client, reinterpret_cast<sockaddr*>(&target), length) != 0) {
            failure = std::string("connect: ") + std::strerror(errno);
            return;
        }
        accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0) failure = std::string("accept: ") + std::strerror(errno);
    }
    // Also runs after a failed step, because the constructor returns normally then, so whatever
    // was opened before the failure is closed.
    ~LoopbackPair() {
        for (int fd : {accepted, client, listener}) {
            if (fd >= 0) close(fd);
        }
    }
    // A copy would hold the same descriptor numbers and close them a second time, perhaps after
    // they had been given to another file.
    LoopbackPair(const LoopbackPair&) = delete;
    LoopbackPair& operator=(const LoopbackPair&) = delete;
};

class RealLookup : public ::testing::TestWithParam<ConnectCase> {};

// The client's socket is found with the exact four-tuple, and only with it;
// once no process holds it, the client is refused.
TEST_P(RealLookup, FindsThisProcessAsOwner) {
    LoopbackPair pair(GetParam());
    // Only a case that involves IPv6 may be skipped, since a machine can lack it. A plain IPv4
    // pair that cannot be made is a real failure and reaches the ASSERT below.
    if (!pair.failure.empty() && (GetParam().listenFamily == AF_INET6 || GetParam().clientFamily == AF_INET6)) {
        GTEST_SKIP() << "no IPv6 loopback here (" << pair.failure << ")";
    }
    ASSERT_EQ(pair.failure, "");
    // Both ends are read from the accepted socket, the only one a host has. The lookup must find
    // the client's socket from these, even where that socket is of the other family.
    const std::optional<QorSocketApi::ConnectionEnds> ends = QorSocketApi::connectionEnds(pair.accepted);
    ASSERT_TRUE(ends.has_value());
    const IpEndpoint& local = ends->local;
    const IpEndpoint& peer = ends->peer;

    const SocketOwner owner = QorSocketApi::lookupSocketOwner(local, peer);
    ASSERT_TRUE(owner.found) << owner.error;
    EXPECT_EQ(owner.uid, geteuid());
    // This form takes the descriptor and the real probes, so it runs the whole path of a host:
    // read the ends, find the owner, judge it. The policy names no users, so the client passes
    // only as the host's own user.
    const access::Decision decision = access::decide(access::Policy{}, pair.accepted, access::systemProbes());
    EXPECT_TRUE(decision.allowed) << decision.reason;
    ASSERT_TRUE(decision.uid.has_value());
    EXPECT_EQ(*decision.uid, geteuid());

    // Any other four-tuple finds nothing, in whatever form it is asked for.
    const auto otherPort = [](std::uint16_t port) { return static_cast<std::uint16_t>(port == 1 ? 2 : 1); };
    // Each altered endpoint differs from the real one in a single part, so a lookup that ignored
    // that part would find the socket and fail the test.
    IpEndpoint otherPeerPort = peer;
    otherPeerPort.port = otherPort(peer.port);
    IpEndpoint otherLocalPort = local;
    otherLocalPort.port = otherPort(local.port);
    IpEndpoint otherPeerAddress = peer;
    otherPeerAddress.bytes[peer.addressLength() - 1] ^= 2;
    const std::pair<IpEndpoint, IpEndpoint> wrong[] = {
        {local, otherPeerPort}, {otherLocalPort, peer}, {local, otherPeerAddress}};
    for (const auto& [asLocal, asPeer] : wrong) {
        const SocketOwner missing = QorSocketApi::lookupSocketOwner(asLocal, asPeer);
        EXPECT_FALSE(missing.found) << asPeer.addressText() << ":" << asPeer.port << " -> " << asLocal.addressText()
                                    << ":" << asLocal.port;
        EXPECT_EQ(missing.error, "no socket on this machine has the client's address and port");
    }

    // Closed by its process, the client's socket lingers without an owner.
    close(pair.client);
    // Keeps the destructor from closing this number again, which by then may belong to another
    // descriptor.
    pair.client = -1;
    // The accepted end is still open, so the kernel keeps the client's half-closed connection for
    // a while and the four-tuple is still found. The error must therefore differ from the one for
    // a four-tuple that does not exist.
    const SocketOwner closed = QorSocketApi::lookupSocketOwner(local, peer);
    EXPECT_FALSE(closed.found);
    EXPECT_EQ(closed.error, "the client's socket is no longer held by a process");
}

// The mixed rows give the two ends different families: an AF_INET6 client meets an AF_INET
// listener, and the other way round. The kernel then holds one end as IPv4 and the other as a
// mapped IPv6 address, and the lookup has to match them all the same.
const ConnectCase kConnectCases[] = {
    {"Ipv4", AF_INET, "127.0.0.1", AF_INET, "127.0.0.1"},
    {"Ipv6Loopback", AF_INET6, "::1", AF_INET6, "::1"},
    // Java and other runtimes open AF_INET6 sockets and reach IPv4 as ::ffff:a.b.c.d.
    {"MappedClientToIpv4Host", AF_INET, "127.0.0.1", AF_INET6, "::ffff:127.0.0.1"},
    {"Ipv4ClientToDualStackHost", AF_INET6, "::ffff:127.0.0.1", AF_INET, "127.0.0.1"},
    {"MappedClientToDualStackHost", AF_INET6, "::ffff:127.0.0.1", AF_INET6, "::ffff:127.0.0.1"},
};

INSTANTIATE_TEST_SUITE_P(AccessPolicy, RealLookup, ::testing::ValuesIn(kConnectCases), CaseName());

// Lookups share the process's netlink socket: many in a row, from several
// threads at once, each get the answer for their own four-tuple, whether the
// socket is held, no longer held, or not there at all.
TEST(AccessPolicy, LookupsFromSeveralThreadsGetTheirOwnAnswers) {
    const ConnectCase ipv4{"Ipv4", AF_INET, "127.0.0.1", AF_INET, "127.0.0.1"};
    // Two separate pairs, so that one client can stay open while the other is closed, and both
    // four-tuples can be asked for in the same round.
    LoopbackPair open(ipv4);
    LoopbackPair closed(ipv4);
    ASSERT_EQ(open.failure, "");
    ASSERT_EQ(closed.failure, "");
    const std::optional<QorSocketApi::ConnectionEnds> held = QorSocketApi::connectionEnds(open.accepted);
    const std::optional<QorSocketApi::ConnectionEnds> gone = QorSocketApi::connectionEnds(closed.accepted);
    ASSERT_TRUE(held.has_value());
    ASSERT_TRUE(gone.has_value());
    close(closed.client);
    closed.client = -1;
    // The held connection with only the peer's port changed, so it differs from an existing
    // four-tuple by as little as possible.
    IpEndpoint nowhere = held->peer;
    nowhere.port = static_cast<std::uint16_t>(held->peer.port == 1 ? 2 : 1);

    // One slot for each thread. The vector keeps its size while the threads run and each writes
    // only to its own element, so no lock is needed.
    std::vector<std::string> failures(3);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < failures.size(); ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs. The
        // rest is captured by reference and outlives the threads, which are joined before the test
        // ends.
        threads.emplace_back([&, t] {
            // With 3 threads, 300 rounds and 3 lookups a round, up to 2700 lookups compete. A
            // thread stops after its first round with a failure. The three expected answers all
            // differ, so an answer delivered to the wrong lookup shows up as a mismatch.
            for (int i = 0; i < 300 && failures[t].empty(); ++i) {
                const SocketOwner mine = QorSocketApi::lookupSocketOwner(held->local, held->peer);
                const SocketOwner left = QorSocketApi::lookupSocketOwner(gone->local, gone->peer);
                const SocketOwner none = QorSocketApi::lookupSocketOwner(held->local, nowhere);
                if (!mine.found || mine.uid != geteuid()) failures[t] = "held: " + mine.error;
                if (left.found || left.error != "the client's socket is no longer held by a process") {
                    failures[t] = "closed: " + left.error;
                }
                if (none.found || none.error != "no socket on this machine has the client's address and port") {
                    failures[t] = "missing: " + none.error;
                }
            }
        });
    }
    // All threads are joined before any slot is read; the join is what makes their writes visible
    // here.
    for (std::thread& thread : threads) thread.join();
    for (const std::string& failure : failures) EXPECT_EQ(failure, "");
}

TEST(AccessPolicy, OwnAddressesOfThisMachine) {
    EXPECT_TRUE(QorSocketApi::isOwnAddress(endpoint("127.0.0.1")));
    EXPECT_TRUE(QorSocketApi::isOwnAddress(endpoint("::ffff:127.0.0.1")));
    // 192.0.2.0/24 is reserved for documentation: no machine has it.
    EXPECT_FALSE(QorSocketApi::isOwnAddress(endpoint("192.0.2.77")));
    // The mapped form must get the same answer as the IPv4 address it stands for, here no and
    // above yes.
    EXPECT_FALSE(QorSocketApi::isOwnAddress(endpoint("::ffff:192.0.2.77")));
    // 2001:db8::/32 is the IPv6 block reserved for documentation, the counterpart of the one
    // above.
    EXPECT_FALSE(QorSocketApi::isOwnAddress(endpoint("2001:db8::77")));
}

}  // namespace
