// A connection holds at most one reply and one request's worth of input:
// a client that sends and never reads, and a client that streams a request
// without end while its own blocking script calls `update`, leave the
// host's resident memory bounded, and the host serves another client
// afterwards. A client that takes none of its pending reply for the send
// time-out (ulvo-host --send-timeout SECONDS) is closed; one that keeps
// taking it, however slowly, is not.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "RobustnessSupport.h"
#include "ThreadingSupport.h"

namespace {

using namespace threading_test;
using robustness::openDescriptors;
using robustness::residentKiB;
using robustness::waitUntil;

// Far above one reply and one request of the sizes below, far below what a
// host that queues without limit reaches within the sending time.
constexpr long kBoundKiB = 200 * 1024;
constexpr Millis kSendingTime = 3s;

std::string bigValueScript(std::size_t bytes) {
    return "qorsocketapi::result str big [string repeat x " + std::to_string(bytes) + "]";
}
std::string bigReply(std::size_t bytes) {
    return resultReply(bigValueScript(bytes), strElement("big", std::string(bytes, 'x')));
}

// Writes copies of chunk to fd without waiting, for kSendingTime or until
// the host's resident memory passes the bound or the host closes the
// connection; returns the host's peak resident memory seen meanwhile.
long sendForAWhile(int fd, const std::string& chunk, pid_t host) {
    const auto deadline = Clock::now() + kSendingTime;
    long peak = residentKiB(host);
    std::string_view pending = chunk;
    while (Clock::now() < deadline && peak < kBoundKiB) {
        const SendOutcome outcome = sendWithoutWaiting(fd, pending);
        if (outcome == SendOutcome::Closed) break;
        if (outcome == SendOutcome::Full) std::this_thread::sleep_for(10ms);
        if (pending.empty()) pending = chunk;
        peak = std::max(peak, residentKiB(host));
    }
    return std::max(peak, residentKiB(host));
}

void expectServed(const HostProcess& host, const char* why) {
    ulvo::RawConnection other = connectTo(host);
    const std::string command = "set other served";
    other.send(blocking(command));
    EXPECT_EQ(readUpTo(other, resultReply(command).size(), 15s), resultReply(command)) << why;
}

struct FloodCase {
    const char* name;
    std::size_t replyBytes;
};

void PrintTo(const FloodCase& c, std::ostream* out) { *out << c.name; }

class NonReadingClient : public ::testing::TestWithParam<FloodCase> {};

TEST_P(NonReadingClient, LeavesTheHostsMemoryBounded) {
    HostProcess host({"-q"});
    ulvo::RawConnection flooding = registeredConnection(host);
    std::string requests;
    for (int i = 0; i < 50; ++i) requests += blocking(bigValueScript(GetParam().replyBytes));

    const long peak = sendForAWhile(flooding.descriptor(), requests, host.pid());
    if (!kSanitized) {
        EXPECT_LT(peak, kBoundKiB) << "KiB resident while a client sent requests and read none of their replies";
    }
    expectServed(host, "the host serves others beside the client that reads nothing");
    flooding.reset();
    EXPECT_TRUE(host.running());
}

INSTANTIATE_TEST_SUITE_P(Threading, NonReadingClient,
                         ::testing::Values(FloodCase{"MegabyteReplies", 1u << 20},
                                           FloodCase{"SmallReplies", 64u << 10}),
                         CaseName());

// The client's blocking script calls `update` for three seconds while the
// same client streams the start of a request that never ends.
TEST(Threading, StreamingClientDuringUpdateLeavesTheHostsMemoryBounded) {
    HostProcess host({"-q"});
    ulvo::RawConnection streaming = registeredConnection(host);
    const std::string script =
        "set end [expr {[clock milliseconds] + 3000}]; while {[clock milliseconds] < $end} {update; after 1}";
    streaming.send(blocking(script) + "<command>");

    const long peak = sendForAWhile(streaming.descriptor(), std::string(64u << 10, 'a'), host.pid());
    if (!kSanitized) {
        EXPECT_LT(peak, kBoundKiB) << "KiB resident while a client streamed a request without end during update";
    }
    expectServed(host, "the host serves another client once the script has ended");
    streaming.reset();
    EXPECT_TRUE(host.running());
}

// A reply far larger than the sockets' buffers, to a client that reads none
// of it: the host closes the connection once the time-out has passed, so
// the client receives only part of the reply before the end.
TEST(Threading, ClientThatTakesNoneOfItsReplyIsClosedAfterTheSendTimeout) {
    constexpr std::size_t kBytes = 32u << 20;
    HostProcess host({"-q", "--send-timeout", "2"});
    ulvo::RawConnection silent = registeredConnection(host);
    const int descriptors = openDescriptors(host.pid());
    silent.send(blocking(bigValueScript(kBytes)));

    EXPECT_TRUE(waitUntil([&] { return openDescriptors(host.pid()) < descriptors; }, 20s))
        << "the host keeps the connection of a client that has read nothing";
    EXPECT_TRUE(silent.waitForClose(15s));
    EXPECT_LT(silent.buffered().size(), bigReply(kBytes).size());
    expectServed(host, "the host serves others after closing the silent client");
}

TEST(Threading, ClientThatTakesItsReplySlowlyIsNotClosed) {
    constexpr std::size_t kBytes = 16u << 20;
    HostProcess host({"-q", "--send-timeout", "2"});
    ulvo::RawConnection slow = registeredConnection(host);
    slow.send(blocking(bigValueScript(kBytes)));

    // Takes what has arrived every 300 ms: well within the time-out each time.
    const std::string expected = bigReply(kBytes);
    const auto deadline = Clock::now() + 60s;
    while (slow.buffered().size() < expected.size() && Clock::now() < deadline) {
        std::this_thread::sleep_for(300ms);
        const auto burstEnd = Clock::now() + 20ms;
        while (Clock::now() < burstEnd && slow.receive(5ms)) {
        }
    }
    EXPECT_EQ(slow.buffered().size(), expected.size());
    EXPECT_TRUE(slow.buffered() == expected) << "the reply came back changed";
    EXPECT_TRUE(host.running());
}

}  // namespace
