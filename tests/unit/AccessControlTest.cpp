// The access policy at work inside a served module: a client whose owner
// cannot be found is refused (fail closed) with the one refusal reply and
// closed, without its request reaching the handshake; a client of another
// user gets in once the host allows that user; opening on every
// interface with no network list warns once; the server closes and opens
// again on its port while clients are being refused. Each test case runs in
// a process of its own (module state never resets).
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <tcl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "CaseName.h"
#include "InProcessHost.h"
#include "interpreter/InterpreterState.h"
#include "module/ServerControl.h"
#include "network/NetworkState.h"

namespace {

using namespace in_process;
using QorSocketApi::IpEndpoint;
using QorSocketApi::SocketApiUtils;
using QorSocketApi::SocketOwner;

const std::string kRefusal =
    onWire("<result type='res' command=''> <errMsg>This client is not allowed to connect here.</errMsg> </result>\n");
const std::string kRefusedFrom = "Refused a ULVO remote connection from 127.0.0.1 on port ";
constexpr uid_t kOtherUser = 4242424;

SocketOwner failingLookup(const IpEndpoint&, const IpEndpoint&) {
    SocketOwner owner;
    owner.error = "test: lookup failed";
    return owner;
}

SocketOwner otherUsersSocket(const IpEndpoint&, const IpEndpoint&) {
    SocketOwner owner;
    owner.found = true;
    owner.uid = kOtherUser;
    return owner;
}

// The refused client sends a handshake at once; what it gets is the
// refusal, then the end of the connection.
void expectRefused(ulvo::RawConnection& connection) {
    connection.send(wire_text::handshake("version v1.0"));
    EXPECT_EQ(connection.readExactly(kRefusal.size(), kReplyTimeout), kRefusal);
    EXPECT_TRUE(connection.waitForClose(kReplyTimeout)) << "closed after the refusal";
}

TEST(AccessControl, OwnerLookupFailureRefuses) {
    InProcessHost host(true);
    QorSocketApi::accessProbes.socketOwner = failingLookup;
    InProcessHost::ClientRun(host, expectRefused).finish();
    EXPECT_TRUE(host.logged(kRefusedFrom)) << "the host logs whom it refused";
    EXPECT_TRUE(host.logged(": the owner of its socket cannot be found (test: lookup failed).\n"));
    EXPECT_FALSE(host.logged("Accepted a new ULVO remote connection"));
    EXPECT_FALSE(host.logged("Command is")) << "the refused client's request was never read";
    EXPECT_STREQ(QorSocketApi::protocolVersion.c_str(), "") << "nor did it reach the handshake";

    // With the real lookup, the host's own user (this process) is served.
    QorSocketApi::accessProbes.socketOwner = QorSocketApi::lookupSocketOwner;
    InProcessHost::ClientRun(host, [](ulvo::RawConnection& connection) { registerClient(connection); }).finish();
    EXPECT_TRUE(host.logged("Accepted a new ULVO remote connection from 127.0.0.1 on port "));
}

TEST(AccessControl, OtherUserGetsInOnceAllowed) {
    InProcessHost host(true);
    QorSocketApi::accessProbes.socketOwner = otherUsersSocket;
    InProcessHost::ClientRun(host, expectRefused).finish();
    EXPECT_TRUE(host.logged(": its socket belongs to user 4242424, who is not allowed.\n"));

    // A setting applies to the clients accepted after it, also while open.
    ASSERT_EQ(SocketApiUtils::SetAllowedUsers({"4242424"}), 0);
    InProcessHost::ClientRun(host, [](ulvo::RawConnection& connection) { registerClient(connection); }).finish();
}

TEST(AccessControl, BadSettingKeepsThePreviousOne) {
    InProcessHost host(true);
    QorSocketApi::accessProbes.socketOwner = otherUsersSocket;
    ASSERT_EQ(SocketApiUtils::SetAllowedUsers({"4242424"}), 0);
    EXPECT_EQ(SocketApiUtils::SetAllowedUsers({"4242425", "no-such-user-here"}), -1);
    EXPECT_TRUE(host.logged("Cannot set the allowed users: unknown user 'no-such-user-here'.\n"));
    std::string reason;
    EXPECT_EQ(SocketApiUtils::SetAllowedNetworks({"10.0.0.0/8", "10.0.0.0/99"}, &reason), -1);
    EXPECT_EQ(reason, "'10.0.0.0/99' has a bad prefix length (from 0 to 32)");
    EXPECT_FALSE(host.logged("Cannot set the allowed networks")) << "the reason went to the caller instead";
    InProcessHost::ClientRun(host, [](ulvo::RawConnection& connection) { registerClient(connection); }).finish();
}

// Descriptors this process holds open now.
int openDescriptors() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.' ? 1 : 0;
        closedir(dir);
    }
    return count;
}

// The server closes and opens again on the same port, at once, while
// clients it refuses keep coming: the gate lets go of each listener before
// it is closed, every client it took is refused or closed, and nothing of
// it stays open once the server is closed.
TEST(AccessControl, ReopensOnTheSamePortWhileRefusing) {
    std::atomic<long> refusals{0};
    QorSocketApi::MessageReporter::setSink([&refusals](const QorSocketApi::Message& message) {
        if (message.text.rfind(kRefusedFrom, 0) == 0) ++refusals;
    });
    QorSocketApi::accessProbes.socketOwner = otherUsersSocket;
    Tcl_FindExecutable(nullptr);
    Tcl_Interp* interp = Tcl_CreateInterp();
    // Opened and closed once first: the network thread, started by the
    // first open, keeps what it has.
    ASSERT_EQ(SocketApiUtils::open_ulvo_api_server(interp, 0, "127.0.0.1"), 0);
    const int port = SocketApiUtils::GetBoundPort();
    ASSERT_EQ(SocketApiUtils::close_ulvo_api_server(), 0);
    const int descriptorsBefore = openDescriptors();
    ASSERT_EQ(SocketApiUtils::open_ulvo_api_server(interp, port, "127.0.0.1"), 0);

    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (flooding.load() && std::chrono::steady_clock::now() < end) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) continue;
            connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
            close(fd);
        }
    });
    int reopened = 0;
    for (int round = 0; round < 20; ++round) {
        std::this_thread::sleep_for(20ms);
        ASSERT_EQ(SocketApiUtils::close_ulvo_api_server(), 0);
        if (SocketApiUtils::open_ulvo_api_server(interp, port, "127.0.0.1") != 0) break;
        ++reopened;
    }
    std::this_thread::sleep_for(20ms);
    flooding.store(false);
    flood.join();
    EXPECT_EQ(reopened, 20) << "the port could not be opened again at once";
    EXPECT_GT(refusals.load(), 0);

    // Still refusing, with the one reply, after all that. A refused client
    // that stays is held while it may read its refusal, and closed when the
    // server closes.
    {
        ulvo::RawConnection client("127.0.0.1", port, kReplyTimeout);
        expectRefused(client);
        ulvo::RawConnection stays("127.0.0.1", port, kReplyTimeout);
        EXPECT_EQ(stays.readExactly(kRefusal.size(), kReplyTimeout), kRefusal);
        SocketApiUtils::close_ulvo_api_server();
    }
    EXPECT_EQ(openDescriptors(), descriptorsBefore) << "the gate or the server kept a descriptor";
    Tcl_DeleteInterp(interp);
    QorSocketApi::MessageReporter::setSink(nullptr);
}

// Opening on every interface: the warning is there exactly when no network
// list is set. The server is closed again before it serves any event.
struct EverywhereCase {
    const char* name;
    bool setList;
    bool warns;
};

void PrintTo(const EverywhereCase& c, std::ostream* out) { *out << c.name; }

class EveryInterface : public ::testing::TestWithParam<EverywhereCase> {};

TEST_P(EveryInterface, WarnsOnlyWithoutAList) {
    std::vector<std::string> messages;
    QorSocketApi::MessageReporter::setSink(
        [&messages](const QorSocketApi::Message& message) { messages.push_back(message.text); });
    // No client from another machine gets in meanwhile: the list is empty,
    // or the socket is closed before the event loop ever runs.
    if (GetParam().setList) {
        ASSERT_EQ(SocketApiUtils::SetAllowedNetworks({}), 0);
    }
    Tcl_FindExecutable(nullptr);
    Tcl_Interp* interp = Tcl_CreateInterp();
    ASSERT_EQ(SocketApiUtils::open_ulvo_api_server(interp, 0), 0);
    const int port = SocketApiUtils::GetBoundPort();
    SocketApiUtils::close_ulvo_api_server();
    Tcl_DeleteInterp(interp);
    QorSocketApi::MessageReporter::setSink(nullptr);

    const std::string warning = "Listening on every interface with no allow-list: any machine that can reach port " +
                                std::to_string(port) +
                                " can run commands in this process. Restrict it with SetAllowedNetworks "
                                "(qorsocketapi::open -allow), or listen on 127.0.0.1.\n";
    std::string all;
    for (const std::string& text : messages) all += text;
    EXPECT_EQ(wire_text::countOf(all, warning), GetParam().warns ? 1u : 0u) << all;
}

const EverywhereCase kEverywhereCases[] = {
    {"NoList", false, true},
    {"EmptyList", true, false},
};

INSTANTIATE_TEST_SUITE_P(AccessControl, EveryInterface, ::testing::ValuesIn(kEverywhereCases),
                         testing_support::CaseName());

}  // namespace
