// Floods: more clients than the host admits, thousands of short-lived
// connections, thousands of requests on one connection, and a client that
// stalls in the middle of a packet. The host must stay up, keep serving,
// and give back every descriptor and (within a tolerance) the memory.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "CaseName.h"
#include "HostProcess.h"
#include "RawConnection.h"
#include "RobustnessSupport.h"

namespace {

using namespace robustness;
using testing_support::HostProcess;
using ulvo::RawConnection;

// Resident memory may grow this much over a run without counting as a leak:
// the allocator keeps some of what it was given. A leaked connection record
// with its channel (buffers included) costs far more than this per 10,000.
constexpr long kResidentToleranceKiB = 2048;

void expectMemoryReturned(pid_t pid, long baselineKiB, const char* what) {
    const long now = residentKiB(pid);
    std::cout << what << ": resident " << baselineKiB << " KiB before, " << now << " KiB after\n";
#ifndef ULVO_SANITIZED
    EXPECT_LE(now, baselineKiB + kResidentToleranceKiB) << what << ": resident memory did not return";
#endif
}

// ---- 1,500 connections at once ---------------------------------------------

struct FloodCase {
    const char* name;
    std::vector<std::string> hostArgs;
    int minServed;  // connections that must be admitted
    int maxServed;  // connections that may be admitted
};

// Test names show the case by its name.
void PrintTo(const FloodCase& testCase, std::ostream* out) { *out << testCase.name; }

class ConnectionFlood : public ::testing::TestWithParam<FloodCase> {};

// Every connection sends one command. Each must end one of two ways: its
// reply arrives (admitted), or the host closes it (over the cap, or a
// descriptor the event loop cannot watch). The first connection registers.
TEST_P(ConnectionFlood, OverCapConnectionsAreClosedAndTheOthersServed) {
    const FloodCase& flood = GetParam();
    constexpr int kClients = 1500;
    ASSERT_TRUE(raiseDescriptorLimit(4096)) << "cannot raise RLIMIT_NOFILE for 1,500 clients";
    HostProcess host(flood.hostArgs);

    std::vector<RawConnection> clients;
    clients.reserve(kClients);
    for (int i = 0; i < kClients; ++i) clients.emplace_back(kLoopback, host.port(), kConnectTimeout);
    registerClient(clients[0]);

    enum class Outcome { Pending, Served, Closed };
    std::vector<Outcome> outcome(kClients, Outcome::Pending);
    std::vector<std::string> expected(kClients), received(kClients);
    outcome[0] = Outcome::Served;
    for (int i = 1; i < kClients; ++i) {
        const std::string script = "set client " + std::to_string(i);
        expected[i] = emptyResult(script);
        try {
            clients[i].send(request(script));
        } catch (const ulvo::ConnectionError&) {
            outcome[i] = Outcome::Closed;  // already closed by the host
        }
    }

    const auto deadline = std::chrono::steady_clock::now() + 60s;
    int pending = 0;
    do {
        std::vector<pollfd> watch;
        std::vector<int> index;
        for (int i = 1; i < kClients; ++i) {
            if (outcome[i] != Outcome::Pending) continue;
            watch.push_back({clients[i].descriptor(), POLLIN, 0});
            index.push_back(i);
        }
        pending = static_cast<int>(watch.size());
        if (pending == 0 || poll(watch.data(), watch.size(), 100) < 0) continue;
        for (std::size_t k = 0; k < watch.size(); ++k) {
            if (watch[k].revents == 0) continue;
            const int i = index[k];
            char chunk[4096];
            const ssize_t got = recv(watch[k].fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (got > 0) {
                received[i].append(chunk, static_cast<std::size_t>(got));
                if (received[i].size() >= expected[i].size()) outcome[i] = Outcome::Served;
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                outcome[i] = Outcome::Closed;
            }
        }
    } while (pending > 0 && std::chrono::steady_clock::now() < deadline);

    ASSERT_TRUE(host.running()) << host.stderrText().substr(0, 2000);
    int served = 0, closed = 0;
    for (int i = 0; i < kClients; ++i) {
        ASSERT_NE(outcome[i], Outcome::Pending) << "connection " << i << " neither answered nor closed";
        if (outcome[i] == Outcome::Served) {
            ++served;
            if (i > 0) {
                EXPECT_EQ(received[i], expected[i]) << "connection " << i;
            }
        } else {
            ++closed;
            EXPECT_TRUE(received[i].empty()) << "connection " << i << " was refused after a reply";
        }
    }
    std::cout << flood.name << ": " << served << " served, " << closed << " closed\n";
    EXPECT_GE(served, flood.minServed);
    EXPECT_LE(served, flood.maxServed);
    EXPECT_EQ(served + closed, kClients);

    // Admitted connections stay usable after the flood.
    EXPECT_EQ(roundTrip(clients[0], "set after flood"), emptyResult("set after flood"));
}

INSTANTIATE_TEST_SUITE_P(
    Robustness, ConnectionFlood,
    ::testing::Values(
        // The default cap: exactly 256 admitted, 1,244 closed.
        FloodCase{"DefaultCap", {"-q"}, 256, 256},
        // The cap raised above the flood: every one of the 1,500 is served,
        // far beyond what a select()-based event loop could watch.
        FloodCase{"CapRaised", {"-q", "--max-connections", "2000"}, 1500, 1500}),
    testing_support::CaseName());

// ---- Connect-and-close cycles ---------------------------------------------

// How a short-lived client leaves: each exercises another way a connection ends.
enum class Leaving { Close, CloseAfterHalfPacket, Reset, ResetAfterHalfPacket };

void connectAndLeave(int port, Leaving leaving) {
    RawConnection client(kLoopback, port, kConnectTimeout);
    if (leaving == Leaving::CloseAfterHalfPacket || leaving == Leaving::ResetAfterHalfPacket) {
        client.send("<command>set half");
    }
    if (leaving == Leaving::Reset || leaving == Leaving::ResetAfterHalfPacket) {
        client.reset();
    } else {
        client.close();
    }
}

TEST(Robustness, TenThousandConnectCloseCyclesLeakNothing) {
    HostProcess host({"-q"});
    const Leaving ways[] = {Leaving::Close, Leaving::CloseAfterHalfPacket, Leaving::Reset,
                            Leaving::ResetAfterHalfPacket};
    // The host's own descriptors: measured once its event loop runs (its
    // notifier opens a pipe on the first wait), less the one client's.
    int baselineFds = 0;
    {
        RawConnection first(kLoopback, host.port(), kConnectTimeout);
        registerClient(first);
        baselineFds = openDescriptors(host.pid()) - 1;
    }
    ASSERT_GT(baselineFds, 0);
    for (int i = 0; i < 400; ++i) connectAndLeave(host.port(), ways[i % 4]);
    RawConnection probe(kLoopback, host.port(), kConnectTimeout);
    ASSERT_EQ(roundTrip(probe, "set warm 1"), emptyResult("set warm 1"));
    probe.close();
    ASSERT_TRUE(waitUntil([&] { return openDescriptors(host.pid()) == baselineFds; }, 10s))
        << "host holds " << openDescriptors(host.pid()) << " descriptors, " << baselineFds << " at start";
    const long baselineKiB = residentKiB(host.pid());

    for (int i = 0; i < 10000; ++i) connectAndLeave(host.port(), ways[i % 4]);

    EXPECT_TRUE(waitUntil([&] { return openDescriptors(host.pid()) <= baselineFds; }, 20s))
        << "host holds " << openDescriptors(host.pid()) << " descriptors, " << baselineFds << " before";
    ASSERT_TRUE(host.running());
    expectMemoryReturned(host.pid(), baselineKiB, "10,000 connect-and-close cycles");

    RawConnection after(kLoopback, host.port(), kConnectTimeout);
    EXPECT_EQ(roundTrip(after, "set after cycles"), emptyResult("set after cycles"));
}

// ---- Many requests on one connection ----------------------------------------

// One request of each kind the host answers differently, with the bytes of
// its reply; i makes each text unique so that a stale reply shows.
struct Exchange {
    std::string script;
    std::string reply;
    bool nonBlocking = false;
};

Exchange exchangeFor(int i) {
    const std::string n = std::to_string(i);
    switch (i % 5) {
        case 0: {
            const std::string s = "qorsocketapi::result str s v" + n;
            return {s, onWire("<result type='res' command='" + s + "'>\n<element name='s' valtype='str'>v" + n +
                              "</element>\n</result>\n")};
        }
        case 1: {
            const std::string s = "qorsocketapi::result int n " + n;
            return {s, onWire("<result type='res' command='" + s + "'>\n<element name='n' valtype='int'>" + n +
                              "</element>\n</result>\n")};
        }
        case 2: {
            const std::string s = "qorsocketapi::result list l {a" + n + " b}";
            return {s, onWire("<result type='res' command='" + s + "'>\n<element name='l' valtype='list'>\n" +
                              "\t<element valtype='str'>a" + n + "</element>\n\t<element valtype='str'>b</element>\n" +
                              "</element>\n</result>\n")};
        }
        case 3: {
            const std::string s = "error boom" + n;
            return {s, onWire("<result type='res' command='" + s + "'>\n<errMsg>boom" + n + "</errMsg>\n</result>\n")};
        }
        default: {
            // Every tenth request runs on a worker thread and is polled.
            const std::string s = i % 10 == 9 ? "qorsocketapi::result int w " + n : "set plain " + n;
            const std::string body = i % 10 == 9 ? "<element name='w' valtype='int'>" + n + "</element>\n" : "";
            return {s, onWire("<result type='res' command='" + s + "'>\n" + body + "</result>\n"), i % 10 == 9};
        }
    }
}

void runExchange(RawConnection& client, const Exchange& exchange) {
    if (!exchange.nonBlocking) {
        client.send(request(exchange.script));
        ASSERT_EQ(client.readExactly(exchange.reply.size(), kReplyTimeout), exchange.reply);
        return;
    }
    client.send(noblockRequest(exchange.script));
    ASSERT_EQ(client.readUntil("</result>\r\n", kReplyTimeout), acknowledgement(exchange.script));
    const std::string pending = acknowledgement("Query");
    for (int poll = 0; poll < 5000; ++poll) {
        client.send(request("Query"));
        const std::string reply = client.readUntil("</result>\r\n", kReplyTimeout);
        if (reply == pending) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        ASSERT_EQ(reply, exchange.reply);
        return;
    }
    FAIL() << "the worker did not finish " << exchange.script;
}

TEST(Robustness, TenThousandRequestsOnOneConnectionLeakNothing) {
    HostProcess host({"-q"});
    RawConnection client(kLoopback, host.port(), kConnectTimeout);
    registerClient(client);
    for (int i = 0; i < 500; ++i) {
        ASSERT_NO_FATAL_FAILURE(runExchange(client, exchangeFor(i)));
    }
    const int baselineFds = openDescriptors(host.pid());
    const long baselineKiB = residentKiB(host.pid());

    for (int i = 500; i < 10500; ++i) {
        ASSERT_NO_FATAL_FAILURE(runExchange(client, exchangeFor(i))) << "request " << i;
    }

    // Worker threads end on their own after their result is ready.
    EXPECT_TRUE(waitUntil([&] { return openDescriptors(host.pid()) == baselineFds; }, 10s))
        << "host holds " << openDescriptors(host.pid()) << " descriptors, " << baselineFds << " before";
    expectMemoryReturned(host.pid(), baselineKiB, "10,000 requests on one connection");
}

// ---- A client stalled in the middle of a packet ----------------------------

// The stalled client holds half a packet; the event loop must not wait for
// the rest. Once the other client is done, the stalled one completes its
// packet and gets the reply for the whole of it.
TEST(Robustness, HalfAPacketDoesNotHoldUpOtherClients) {
    HostProcess host({"-q"});
    RawConnection busy(kLoopback, host.port(), kConnectTimeout);
    registerClient(busy);
    RawConnection stalled(kLoopback, host.port(), kConnectTimeout);
    stalled.send("<command>set stalled hal");

    for (int i = 0; i < 1000; ++i) {
        const std::string script = "set busy " + std::to_string(i);
        ASSERT_EQ(roundTrip(busy, script), emptyResult(script)) << "command " << i;
    }
    EXPECT_EQ(stalled.buffered(), "");
    stalled.send("f</command>");
    EXPECT_EQ(stalled.readExactly(emptyResult("set stalled half").size(), kReplyTimeout),
              emptyResult("set stalled half"));
}

}  // namespace
