// InterpreterGuard: a host's way to use its interpreter on the event-loop
// thread while non-blocking commands may run. Its constructor waits for a
// running evaluation to end; while it lives, a new evaluation waits for it.
#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "InProcessHost.h"

namespace {

using namespace in_process;
using QorSocketApi::SocketApiUtils;

bool ready(const std::future<void>& future) { return future.wait_for(0s) == std::future_status::ready; }

TEST(InterpreterGuard, WaitsForTheRunningEvaluationToEnd) {
    InProcessHost host(true);
    const std::string command =
        "qorsocketapi::result str begun 1; after 400; set ::finished 1; qorsocketapi::result str ended 1";
    std::promise<void> guardReleased;
    std::future<void> released = guardReleased.get_future();
    InProcessHost::ClientRun run(host, [&](ulvo::RawConnection& client) {
        registerClient(client);
        EXPECT_EQ(exchange(client, noblock(command), acknowledgement(command)), acknowledgement(command));
        ASSERT_EQ(released.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(pollForResult(client), resultReply(command, strElement("begun", "1") + strElement("ended", "1")));
    });

    // The first report is made from inside the evaluation, so the worker
    // holds the interpreter from here on.
    ASSERT_TRUE(host.serveUntil([&] { return host.logged("Successfully implemented the task"); }));
    EXPECT_TRUE(SocketApiUtils::IsWorkerRunning());
    EXPECT_FALSE(SocketApiUtils::WaitForWorker(50)) << "the worker is still in its 400 ms wait";
    {
        SocketApiUtils::InterpreterGuard guard;
        EXPECT_EQ(host.globalVar("finished"), "1") << "the guard returned before the evaluation had ended";
    }
    guardReleased.set_value();
    run.finish();
    EXPECT_TRUE(SocketApiUtils::WaitForWorker(5000));
    EXPECT_FALSE(SocketApiUtils::IsWorkerRunning());
}

TEST(InterpreterGuard, HoldsANewEvaluationOffUntilReleased) {
    InProcessHost host(true);
    const std::string command = "set ::ran 1; qorsocketapi::result str ran yes";
    std::promise<void> heldOffSeen;
    std::future<void> heldOff = heldOffSeen.get_future();
    std::promise<void> guardReleased;
    std::future<void> released = guardReleased.get_future();

    std::optional<SocketApiUtils::InterpreterGuard> guard;
    guard.emplace();
    InProcessHost::ClientRun run(host, [&](ulvo::RawConnection& client) {
        registerClient(client);
        EXPECT_EQ(exchange(client, noblock(command), acknowledgement(command)), acknowledgement(command))
            << "the command is accepted and acknowledged while the guard is held";
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(exchange(client, query(), acknowledgement("Query")), acknowledgement("Query"))
                << "the held-off evaluation counts as running";
            std::this_thread::sleep_for(40ms);
        }
        heldOffSeen.set_value();
        ASSERT_EQ(released.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(pollForResult(client), resultReply(command, strElement("ran", "yes")));
    });

    ASSERT_TRUE(host.serveUntil([&] { return ready(heldOff); }));
    EXPECT_EQ(host.globalVar("ran"), "<unset>") << "the evaluation began while the guard was held";
    EXPECT_TRUE(SocketApiUtils::IsWorkerRunning());
    EXPECT_FALSE(SocketApiUtils::WaitForWorker(50));
    guard.reset();
    guardReleased.set_value();
    run.finish();
    EXPECT_EQ(host.globalVar("ran"), "1");
    EXPECT_TRUE(SocketApiUtils::WaitForWorker(5000));
}

// A host command that takes a guard may be called from code that already
// holds one on the same thread.
TEST(InterpreterGuard, NestsOnOneThread) {
    std::promise<void> nestedDone;
    std::future<void> done = nestedDone.get_future();
    std::thread nesting([&] {
        SocketApiUtils::InterpreterGuard outer;
        SocketApiUtils::InterpreterGuard inner;
        nestedDone.set_value();
    });
    if (done.wait_for(5s) != std::future_status::ready) {
        nesting.detach();  // deadlocked: leave it to the end of the process
        FAIL() << "a second guard on the same thread never returned";
    }
    nesting.join();
}

}  // namespace
