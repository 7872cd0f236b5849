// 1,500 connections at once, with the connection cap raised above them:
// each one, whatever its descriptor number, sends a handshake step or a
// command and gets its own reply.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RobustnessSupport.h"
#include "ThreadingSupport.h"

namespace {

using namespace threading_test;

TEST(Threading, FifteenHundredSimultaneousConnectionsAreServed) {
    constexpr int kConnections = 1500;
    // The test holds both ends' worth of descriptors; the host started
    // afterwards inherits the limit.
    if (!robustness::raiseDescriptorLimit(2 * kConnections + 256)) {
        GTEST_SKIP() << "the descriptor limit cannot be raised to " << 2 * kConnections + 256;
    }
    HostProcess host({"-q", "--max-connections", "2000"});
    ulvo::RawConnection first = registeredConnection(host);

    // Odd connections ask for the registered identifier, even ones run a command.
    const std::string identifier = "<result type='res' command='pleq'> \t\t\t\t\t\t   "
                                   "<element name='pleq' valtype='str'>exec</element></result>";
    auto command = [](int i) { return "set c " + std::to_string(i); };
    std::vector<ulvo::RawConnection> clients;
    clients.reserve(kConnections);
    for (int i = 0; i < kConnections; ++i) clients.push_back(connectTo(host));
    for (int i = 0; i < kConnections; ++i) {
        clients[static_cast<std::size_t>(i)].send(i % 2 == 1 ? wire_text::handshake("pleq") : blocking(command(i)));
    }

    int unanswered = 0;
    std::string firstWrong;
    const auto deadline = Clock::now() + 60s;
    for (int i = 0; i < kConnections; ++i) {
        const std::string expected = i % 2 == 1 ? identifier : resultReply(command(i));
        const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
        const std::string got =
            readUpTo(clients[static_cast<std::size_t>(i)], expected.size(), std::max(left, Millis(0)));
        if (got != expected) {
            if (unanswered++ == 0) firstWrong = "connection " + std::to_string(i) + " got '" + got + "'";
        }
    }
    EXPECT_EQ(unanswered, 0) << "connections without their reply; the first: " << firstWrong;
    const std::string last = "set last 1";
    EXPECT_EQ(exchange(first, blocking(last), resultReply(last)), resultReply(last));
    EXPECT_TRUE(host.running());
}

}  // namespace
