// Another user on the machine floods the host with connections it may not
// make: a "nobody" process opens one every 4 ms and never closes it (or
// closes them 300 at a time). Refused clients are answered and let go, or
// held in a small budget of their own, so they never count against the
// connection cap: the host's own user gets in all along, and the host holds
// few descriptors for the flood. Needs root to become "nobody".
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "CaseName.h"
#include "HostProcess.h"
#include "RawConnection.h"
#include "RobustnessSupport.h"

namespace {

using namespace robustness;
using testing_support::HostProcess;
using ulvo::RawConnection;

constexpr Millis kFloodInterval = 4ms;
constexpr Millis kFloodTime = 8s;
// The flood has built up beyond the cap before the owner starts (before the
// refused clients had a budget, 250 connections a second held for 5 s each
// filled the default cap of 256 within about a second).
constexpr Millis kWarmUp = 1500ms;
constexpr int kOwnerAttempts = 200;
constexpr Millis kOwnerPause = 20ms;
// How long one of the owner's attempts may take: connect, ask, read.
constexpr Millis kAttemptTimeout = 3s;

// The handshake that asks for the registered client identifier.
const std::string kAskId = wire_text::handshake("pleq");
const std::string kIdReply =
    "<result type='res' command='pleq'> \t\t\t\t\t\t   <element name='pleq' valtype='str'>robustness</element></result>";

// In the child, as "nobody": a non-blocking connection every interval for
// the flood's time; with closeBatch > 0 they are closed each time that many
// are open, else they stay open until the child exits.
[[noreturn]] void flood(const passwd& nobody, int port, int closeBatch) {
    if (setgroups(0, nullptr) != 0 || setgid(nobody.pw_gid) != 0 || setuid(nobody.pw_uid) != 0) _exit(3);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, kLoopback, &address.sin_addr);
    std::vector<int> open;
    const auto end = std::chrono::steady_clock::now() + kFloodTime;
    while (std::chrono::steady_clock::now() < end) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd >= 0) {
            connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
            open.push_back(fd);
        }
        if (closeBatch > 0 && static_cast<int>(open.size()) >= closeBatch) {
            for (const int each : open) close(each);
            open.clear();
        }
        std::this_thread::sleep_for(kFloodInterval);
    }
    _exit(0);
}

// The flooding child, killed and reaped on every way out.
class Flooder {
public:
    Flooder(const passwd& nobody, int port, int closeBatch) {
        pid_ = fork();
        if (pid_ == 0) flood(nobody, port, closeBatch);
    }
    ~Flooder() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    Flooder(const Flooder&) = delete;
    Flooder& operator=(const Flooder&) = delete;
    bool started() const { return pid_ > 0; }
    // False when the child has already ended (it could not become nobody).
    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    pid_t pid_ = -1;
};

// One of the owner's attempts: a new connection asks for the client
// identifier and must get exactly its reply.
bool ownerGetsIn(int port) {
    try {
        RawConnection connection(kLoopback, port, kAttemptTimeout);
        connection.send(kAskId);
        return connection.readExactly(kIdReply.size(), kAttemptTimeout) == kIdReply;
    } catch (const ulvo::ConnectionError&) {
        return false;
    }
}

struct FloodCase {
    const char* name;
    int closeBatch;  // 0: the flood never closes its connections
};

void PrintTo(const FloodCase& c, std::ostream* out) { *out << c.name; }

class RefusedFlood : public ::testing::TestWithParam<FloodCase> {};

TEST_P(RefusedFlood, OwnerStillGetsIn) {
    if (geteuid() != 0) GTEST_SKIP() << "flooding as another user needs root to switch to 'nobody'";
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "this system has no user 'nobody'";
    // The flood's child inherits the limit: it holds a descriptor for each
    // connection of the flood.
    ASSERT_TRUE(raiseDescriptorLimit(4096)) << "cannot raise RLIMIT_NOFILE for the flood";
    HostProcess host({"-q"});
    {
        RawConnection first(kLoopback, host.port(), kConnectTimeout);
        registerClient(first);
    }
    const int descriptorsBefore = openDescriptors(host.pid());

    Flooder flooder(*nobody, host.port(), GetParam().closeBatch);
    ASSERT_TRUE(flooder.started()) << "fork failed";
    std::this_thread::sleep_for(kWarmUp);
    ASSERT_TRUE(flooder.running()) << "the flooding child ended early (could it not become nobody?)";

    int succeeded = 0;
    int attempts = 0;
    int descriptorsMost = 0;
    for (; attempts < kOwnerAttempts && flooder.running(); ++attempts) {
        if (ownerGetsIn(host.port())) ++succeeded;
        descriptorsMost = std::max(descriptorsMost, openDescriptors(host.pid()));
        std::this_thread::sleep_for(kOwnerPause);
    }
    ASSERT_TRUE(host.running()) << host.stderrText().substr(0, 2000);
    const double share = attempts > 0 ? 100.0 * succeeded / attempts : 0.0;
    std::cout << GetParam().name << ": " << succeeded << " of " << attempts << " owner handshakes succeeded ("
              << share << " %); the host held at most " << descriptorsMost << " descriptors (" << descriptorsBefore
              << " before the flood)\n";
    EXPECT_GE(attempts, kOwnerAttempts / 2) << "the flood ended before the owner had tried enough";
    EXPECT_GE(share, 99.0);
    // The refused clients' budget bounds what the flood holds in the host,
    // far below the connection cap.
    EXPECT_LE(descriptorsMost, descriptorsBefore + 48);
}

INSTANTIATE_TEST_SUITE_P(Robustness, RefusedFlood,
                         ::testing::Values(FloodCase{"NeverCloses", 0}, FloodCase{"ClosesThreeHundredAtATime", 300}),
                         testing_support::CaseName());

}  // namespace
