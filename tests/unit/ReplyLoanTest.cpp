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

// What the interpreter's thread does with its loan: sends only while the loan
// stands, holding its lock for the whole send.
bool sendThroughLoan(ReplyLoan& loan, const std::string& bytes) {
    std::lock_guard<std::mutex> lock(loan.mutex);
    if (loan.fd < 0) return false;
    return ::send(loan.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
           static_cast<ssize_t>(bytes.size());
}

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
    EXPECT_FALSE(sendThroughLoan(*loan, "the rest of the reply")) << "the loan outlived the socket";
    EXPECT_EQ(loan->fd, -1);
    if (reused >= 0) ::close(reused);
    EXPECT_EQ(readAll(pair[1]), "part of the reply");
    ::close(pair[1]);
}

INSTANTIATE_TEST_SUITE_P(ReplyLoan, LoanedSocket, ::testing::Values(Ending{"Close", false}, Ending{"Destroy", true}),
                         CaseName());

}  // namespace
