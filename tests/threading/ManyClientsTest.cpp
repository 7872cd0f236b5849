// Many clients at once. Their blocking commands are handed to the
// interpreter's thread in batches and evaluated back to back, and their
// replies are sent partly by that thread and partly by the network thread:
// every client still gets exactly its own replies, in its order, and the
// host's own events still get their turns while the clients keep the
// interpreter busy.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ThreadingSupport.h"

namespace {

using namespace threading_test;

constexpr int kClients = 24;

// Each client counts its own commands in the host; each reply must carry
// the client's next count, so a reply sent to the wrong connection, lost,
// or out of order shows.
std::string countingCommand(int client) {
    return "qorsocketapi::result str n [incr ::count(" + std::to_string(client) + ")]";
}

std::string countingReply(int client, int count) {
    return resultReply(countingCommand(client), strElement("n", std::to_string(count)));
}

// Runs body(client, connection) on one thread per client, all at once.
template <typename Body>
void onEveryClient(std::vector<ulvo::RawConnection>& connections, Body body) {
    std::vector<std::thread> threads;
    for (int client = 0; client < kClients; ++client) {
        threads.emplace_back([&, client] { body(client, connections[static_cast<std::size_t>(client)]); });
    }
    for (std::thread& thread : threads) thread.join();
}

std::vector<ulvo::RawConnection> connectClients(HostProcess& host) {
    std::vector<ulvo::RawConnection> connections;
    connections.push_back(registeredConnection(host));
    for (int client = 1; client < kClients; ++client) connections.push_back(connectTo(host));
    return connections;
}

TEST(ManyClients, EachGetsItsOwnRepliesInOrder) {
    constexpr int kRequests = 150;
    HostProcess host({"-q", "--max-connections", "64"});
    std::vector<ulvo::RawConnection> connections = connectClients(host);
    std::vector<std::string> failures(kClients);
    onEveryClient(connections, [&](int client, ulvo::RawConnection& connection) {
        for (int count = 1; count <= kRequests && failures[static_cast<std::size_t>(client)].empty(); ++count) {
            const std::string expected = countingReply(client, count);
            const std::string got = exchange(connection, blocking(countingCommand(client)), expected);
            if (got != expected) failures[static_cast<std::size_t>(client)] = "got " + got + ", expected " + expected;
        }
    });
    for (int client = 0; client < kClients; ++client) {
        EXPECT_EQ(failures[static_cast<std::size_t>(client)], "") << "client " << client;
    }
}

// A host timer every 2 ms keeps counting while the clients send blocking
// commands back to back for 300 ms: the batches the interpreter's thread
// evaluates are bounded, and the host's event loop turns between them.
TEST(ManyClients, TheHostsEventsGetTurnsMeanwhile) {
    HostProcess host({"-q", "--max-connections", "64"});
    std::vector<ulvo::RawConnection> connections = connectClients(host);
    const std::string timer = "set ::ticks 0; proc tick {} {incr ::ticks; after 2 tick}; tick";
    ASSERT_EQ(exchange(connections[0], blocking(timer), resultReply(timer)), resultReply(timer));
    const std::string start = "set ::ticksAtStart $::ticks";
    ASSERT_EQ(exchange(connections[0], blocking(start), resultReply(start)), resultReply(start));

    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    std::atomic<bool> failed{false};
    onEveryClient(connections, [&](int client, ulvo::RawConnection& connection) {
        for (int count = 1; count <= 100000 && !failed && std::chrono::steady_clock::now() < end; ++count) {
            const std::string expected = countingReply(client, count);
            if (exchange(connection, blocking(countingCommand(client)), expected) != expected) failed = true;
        }
    });
    ASSERT_FALSE(failed);

    // 150 turns of the timer at most; a starved event loop gives none or one.
    const std::string check = "qorsocketapi::result str ticked [expr {$::ticks - $::ticksAtStart >= 10}]";
    EXPECT_EQ(exchange(connections[0], blocking(check), resultReply(check, strElement("ticked", "1"))),
              resultReply(check, strElement("ticked", "1")));
}

}  // namespace
