// In debug and sanitizer builds a function that belongs to one thread checks
// that it runs there: a network-thread function called elsewhere reports
// the fault, naming the function and its thread, and aborts. Release builds
// compile the checks out.
#include <gtest/gtest.h>

#include <functional>

#include "host/ThreadCheck.h"
#include "network/Connections.h"

namespace {

using namespace QorSocketApi;

// A directory whose network thread is some other thread.
struct ElsewhereDirectory final : ConnectionDirectory {
    ApiConnection* connection(ConnectionId) override { return nullptr; }
    void refresh(ApiConnection&) override {}
    void hold(ApiConnection&) override {}
    void closing(ApiConnection&) override {}
    void endSessionJob(EvaluationOutcome&) override {}
    bool post(std::function<void()>) override { return false; }
    void countConnections(std::size_t* served, std::size_t* sessions) const override { *served = *sessions = 0; }
    Clock::time_point startedAt() const override { return Clock::now(); }
    bool onNetworkThread() const override { return false; }
};

TEST(ThreadCheck, ANetworkThreadFunctionCalledElsewhereAborts) {
    if (!kThreadChecks) GTEST_SKIP() << "release builds compile the checks out";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            ElsewhereDirectory elsewhere;
            setConnectionDirectory(&elsewhere);
            ApiConnection record(1, -1, nullptr);
            closeConnection(record);
        },
        "closeConnection .* runs on the wrong thread: it belongs to the network thread");
}

TEST(ThreadCheck, ARecordOfItsOwnMayBeClosedAnywhere) {
    setConnectionDirectory(nullptr);
    ApiConnection record(1, -1, nullptr);
    closeConnection(record);
    EXPECT_TRUE(record.closed());
}

}  // namespace
