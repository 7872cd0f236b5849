// Another user on the machine floods the host with connections it may not
// make: a "nobody" process opens one every 4 ms and never closes it (or
// closes them 300 at a time). Refused clients are answered and let go, or
// held in a small budget of their own, so they never count against the
// connection cap: the host's own user gets in all along, and the host holds
// few descriptors for the flood. Then several "nobody" processes connect and
// close as fast as the host takes them, while the owner keeps a connection
// busy and opens new ones: the owner is served all along, each new
// connection gets in within a few seconds, and every one of the flood's is
// refused. (What the flood costs the owner, in figures, is
// bench/floodbench's.) Needs root to become "nobody".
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
#include <atomic>
#include <cerrno>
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

// The fast flood: each process connects and closes at once, as fast as the
// host takes the connections, for at most this long and this many times.
constexpr int kFastFlooders = 4;
constexpr Millis kFastFloodTime = 6s;
constexpr long kFastFloodMost = 20000;
// How long the owner measures during the fast flood, and how long one of
// its round trips or new connections may take: a dropped handshake packet
// alone costs a second, so only a host that stops serving the owner fails.
constexpr Millis kOwnerWatch = 4s;
constexpr Millis kOwnerBound = 3s;
// A round trip on a registered connection: a command that reports nothing.
const std::string kOwnerScript = "list";

// In the child, as nobody: blocking connections, each closed as soon as it
// is made; writes how many it tried and how many were made to report
// before it exits.
[[noreturn]] void fastFlood(const passwd& nobody, int port, int report) {
    if (setgroups(0, nullptr) != 0 || setgid(nobody.pw_gid) != 0 || setuid(nobody.pw_uid) != 0) _exit(3);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, kLoopback, &address.sin_addr);
    const auto end = std::chrono::steady_clock::now() + kFastFloodTime;
    long counts[2] = {0, 0};  // tried, made
    long& tried = counts[0];
    long& made = counts[1];
    for (; tried < kFastFloodMost && std::chrono::steady_clock::now() < end; ++tried) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        // A handshake the host's full queue dropped is retried by the kernel.
        const timeval limit{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) ++made;
        close(fd);
    }
    const ssize_t written = write(report, counts, sizeof counts);
    _exit(written == static_cast<ssize_t>(sizeof counts) ? 0 : 4);
}

// The fast flood's children, killed and reaped on every way out; collect()
// gathers what they report once they end by themselves.
class FastFlood {
public:
    FastFlood(const passwd& nobody, int port) {
        if (pipe(report_) != 0) return;
        for (int i = 0; i < kFastFlooders; ++i) {
            const pid_t pid = fork();
            if (pid == 0) fastFlood(nobody, port, report_[1]);
            if (pid > 0) children_.push_back(pid);
        }
        close(report_[1]);
        report_[1] = -1;
    }
    ~FastFlood() {
        for (const pid_t child : children_) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        if (report_[0] >= 0) close(report_[0]);
    }
    FastFlood(const FastFlood&) = delete;
    FastFlood& operator=(const FastFlood&) = delete;

    bool started() const { return static_cast<int>(children_.size()) == kFastFlooders; }
    // How many of the children still run (one that could not become nobody ends at once).
    int running() const {
        int count = 0;
        for (const pid_t child : children_) count += waitpid(child, nullptr, WNOHANG) == 0 ? 1 : 0;
        return count;
    }
    // Waits for the children to end and adds up the connections they
    // tried and made; false when one did not report.
    bool collect(long* tried, long* made) {
        bool all = true;
        *tried = *made = 0;
        for (const pid_t child : children_) {
            long each[2] = {0, 0};
            if (read(report_[0], each, sizeof each) != static_cast<ssize_t>(sizeof each)) all = false;
            *tried += each[0];
            *made += each[1];
            waitpid(child, nullptr, 0);
        }
        children_.clear();
        return all;
    }

private:
    int report_[2] = {-1, -1};
    std::vector<pid_t> children_;
};

TEST(RefusedFastFlood, OwnerServedAndGetsIn) {
    if (geteuid() != 0) GTEST_SKIP() << "flooding as another user needs root to switch to 'nobody'";
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "this system has no user 'nobody'";
    // Status messages on: each refusal is logged.
    HostProcess host(std::vector<std::string>{});
    RawConnection owner(kLoopback, host.port(), kConnectTimeout);
    registerClient(owner);
    const std::string ownerReply = emptyResult(kOwnerScript);

    FastFlood flood(*nobody, host.port());
    ASSERT_TRUE(flood.started()) << "fork failed";
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(flood.running(), kFastFlooders) << "a flooding child ended early (could it not become nobody?)";

    // New connections, one after another, beside the owner's round trips.
    std::atomic<bool> watching{true};
    int newTried = 0;  // written by the newcomer thread, read after join
    int newGotIn = 0;
    std::thread newcomer([&] {
        while (watching.load()) {
            ++newTried;
            try {
                RawConnection fresh(kLoopback, host.port(), kOwnerBound);
                fresh.send(request(kOwnerScript));
                if (fresh.readExactly(ownerReply.size(), kOwnerBound) == ownerReply) ++newGotIn;
            } catch (const ulvo::ConnectionError&) {
            }
            std::this_thread::sleep_for(50ms);
        }
    });
    int roundTrips = 0;
    std::string failure;
    const auto end = std::chrono::steady_clock::now() + kOwnerWatch;
    while (failure.empty() && std::chrono::steady_clock::now() < end) {
        try {
            owner.send(request(kOwnerScript));
            if (owner.readExactly(ownerReply.size(), kOwnerBound) != ownerReply) failure = "a wrong reply";
            ++roundTrips;
        } catch (const ulvo::ConnectionError& error) {
            failure = error.what();
        }
    }
    watching.store(false);
    newcomer.join();
    long tried = 0;
    long made = 0;
    ASSERT_TRUE(flood.collect(&tried, &made)) << "a flooding child did not report";
    ASSERT_TRUE(host.running()) << host.stderrText().substr(0, 2000);
    std::cout << "fast flood: " << made << " connections made (" << tried << " tried); the owner made " << roundTrips
              << " round trips, and " << newGotIn << " of " << newTried << " new connections got in\n";
    EXPECT_EQ(failure, "") << "after " << roundTrips << " round trips";
    EXPECT_GE(roundTrips, 10);
    EXPECT_GE(newTried, 5);
    EXPECT_EQ(newGotIn, newTried);
    EXPECT_GT(made, 1000) << "the flood hardly ran";
    // The flood's connections are refused, and none is let in: only the
    // owner's are accepted. (A handshake the host's full queue dropped may
    // still complete after its client gave up, and one the client saw
    // complete may still be dropped: the count of refusals lies between.)
    const auto count = [](const std::string& text, const std::string& needle) {
        long found = 0;
        for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++found;
        return found;
    };
    const std::string refusedLine = "Refused a ULVO remote connection from 127.0.0.1 on port ";
    long refused = 0;
    waitUntil([&] { return (refused = count(host.stderrText(), refusedLine)) >= made; }, 10s);
    const std::string log = host.stderrText();
    EXPECT_GT(refused, made / 2);
    EXPECT_LE(refused, tried);
    EXPECT_EQ(count(log, "Accepted a new ULVO remote connection from 127.0.0.1"), 1 + newTried);
}

INSTANTIATE_TEST_SUITE_P(Robustness, RefusedFlood,
                         ::testing::Values(FloodCase{"NeverCloses", 0}, FloodCase{"ClosesThreeHundredAtATime", 300}),
                         testing_support::CaseName());

}  // namespace
