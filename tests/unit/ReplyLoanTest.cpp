// One writer per socket: while the interpreter's thread sends a blocking
// reply through its loan of a client's socket, a close of the connection
// (or the destruction of its record, when the network thread stops or the
// module is unloaded) waits for that send to finish, and nothing is sent
// after it, not even to a descriptor that reuses the number.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "CaseName.h"
#include "interpreter/Evaluation.h"
#include "network/Connections.h"

namespace {

using QorSocketApi::ApiConnection;
using QorSocketApi::ReplyLoan;
using testing_support::CaseName;

using Sent = ReplyLoan::Sent;

std::string readAll(int fd) {
    std::string text;
    char buffer[256];
    for (int reads = 0; reads < 100; ++reads) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count <= 0) break;
        text.append(buffer, static_cast<std::size_t>(count));
    }
    return text;
}

struct Ending {
    const char* name;
    bool destroy;  // the record is destroyed (the network thread stops) rather than closed
};

void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }

class LoanedSocket : public ::testing::TestWithParam<Ending> {};

TEST_P(LoanedSocket, EndsOnlyAfterTheSendUnderWayAndTakesNoMore) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    auto connection = std::make_unique<ApiConnection>(1, pair[0], nullptr);
    connection->phase = QorSocketApi::Phase::AwaitingReply;
    connection->loan = std::make_shared<ReplyLoan>(pair[0]);
    std::shared_ptr<ReplyLoan> loan = connection->loan;

    // A send under way on the interpreter's thread: it holds the loan while
    // the connection is ended.
    std::atomic<bool> sending{false};
    std::atomic<bool> sendDone{false};
    std::thread interpreter([&] {
        std::lock_guard<std::mutex> lock(loan->mutex);
        sending = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::string part = "part of the reply";
        EXPECT_EQ(::send(loan->fd, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
        sendDone = true;
    });
    for (int i = 0; i < 1000 && !sending; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(sending);

    if (GetParam().destroy) {
        connection.reset();
    } else {
        QorSocketApi::closeConnection(*connection);
    }
    EXPECT_TRUE(sendDone) << "the socket was closed while a reply was being sent on it";
    interpreter.join();

    // The descriptor's number is free now; whatever takes it next gets none
    // of the rest of the reply.
    const int reused = ::open("/dev/null", O_RDONLY);
    std::size_t sent = 0;
    EXPECT_EQ(loan->send("the rest of the reply", &sent), Sent::Revoked) << "the loan outlived the socket";
    EXPECT_EQ(sent, 0u);
    EXPECT_EQ(loan->fd, -1);
    if (reused >= 0) ::close(reused);
    EXPECT_EQ(readAll(pair[1]), "part of the reply");
    ::close(pair[1]);
}

INSTANTIATE_TEST_SUITE_P(ReplyLoan, LoanedSocket, ::testing::Values(Ending{"Close", false}, Ending{"Destroy", true}),
                         CaseName());

// The interpreter's thread's send itself: what the socket takes now, never
// waiting, then the rest where it stopped; a peer gone is a failure.
TEST(ReplyLoanSend, SendsWhatTheSocketTakesAndGoesOnWhereItStopped) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const int small = 4096;
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ReplyLoan loan(pair[0]);
    const std::string reply(1 << 20, 'r');
    std::size_t sent = 0;
    EXPECT_EQ(loan.send(reply, &sent), Sent::Part) << "a full socket stops the send instead of blocking";
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, reply.size());
    EXPECT_TRUE(loan.wasUsed()) << "the start of the reply went: the rest must follow it";

    std::string received;
    char buffer[65536];
    for (int round = 0; round < 10000 && sent < reply.size(); ++round) {
        const ssize_t count = ::read(pair[1], buffer, sizeof buffer);
        if (count > 0) received.append(buffer, static_cast<std::size_t>(count));
        loan.send(reply, &sent);
    }
    while (received.size() < reply.size()) {
        const ssize_t count = ::read(pair[1], buffer, sizeof buffer);
        if (count <= 0) break;
        received.append(buffer, static_cast<std::size_t>(count));
    }
    EXPECT_EQ(sent, reply.size());
    EXPECT_TRUE(received == reply) << "every byte once, in order";

    ::close(pair[1]);
    std::size_t more = 0;
    EXPECT_EQ(loan.send("after the peer left", &more), Sent::Failed);
    ::close(pair[0]);
}

TEST(ReplyLoanSend, SendsNothingOnceRevoked) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ReplyLoan loan(pair[0]);
    EXPECT_FALSE(loan.revoke()) << "nothing was sent on it";
    std::size_t sent = 0;
    EXPECT_EQ(loan.send("late", &sent), Sent::Revoked);
    EXPECT_FALSE(loan.wasUsed());
    ::close(pair[0]);
    EXPECT_EQ(readAll(pair[1]), "") << "the peer got nothing";
    ::close(pair[1]);
}

}  // namespace
