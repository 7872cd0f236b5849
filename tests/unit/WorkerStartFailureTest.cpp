// A worker thread that cannot be created: the client that polls must get a
// result saying so, and the module must be idle and whole afterwards.
#include <gtest/gtest.h>

#include <future>

#include "InProcessHost.h"
#include "server/ModuleState.h"

namespace {

using namespace in_process;
using QorSocketApi::SocketApiUtils;

// Has the signature of Tcl_CreateThread, so it can take its place in the hook. It fails the way
// Tcl does, by returning TCL_ERROR, and does not run the thread procedure.
int refuseToCreate(Tcl_ThreadId*, Tcl_ThreadCreateProc*, ClientData, int, int) { return TCL_ERROR; }

const std::string kNotCreatedLine = "<errMsg>Error Creating Thread</errMsg>\n";

TEST(WorkerStartFailure, NextQueryGetsTheErrorResultAndTheModuleIsIdle) {
    InProcessHost host(true);
    // Stays in place for the whole test, so the blocking command at the end also shows that such a
    // command needs no worker thread.
    QorSocketApi::createWorkerThread = refuseToCreate;
    const std::string command = "qorsocketapi::result str a b";
    const std::string waiting = "qorsocketapi::result str waiting 1";
    {
        // The inner block ends the client's run before the log and the worker state are examined.
        InProcessHost::ClientRun run(host, [&](ulvo::RawConnection& client) {
            registerClient(client);
            EXPECT_EQ(exchange(client, noblock(command), acknowledgement(command)), acknowledgement(command))
                << "the acknowledgement goes out before the worker is attempted";
            // A failed start still occupies the module until its result is collected. This command
            // gets no reply and leaves the "Already evaluating" log entry checked below.
            client.send(blocking(waiting));
            EXPECT_EQ(client.readFor(kSilence), "") << "the failed evaluation's result still waits: busy";
            const std::string expected = resultReply(command, kNotCreatedLine);
            EXPECT_EQ(exchange(client, query(), expected), expected)
                << "the first Query collects the failure instead of an acknowledgement for ever";
            // A second Query that gets nothing shows that the failure is handed over once and then
            // forgotten.
            client.send(query());
            EXPECT_EQ(client.readFor(kSilence), "") << "collected: idle";
            const std::string next = "qorsocketapi::result str c d";
            EXPECT_EQ(exchange(client, blocking(next), resultReply(next, strElement("c", "d"))),
                      resultReply(next, strElement("c", "d")))
                << "a blocking command runs normally afterwards";
        });
    }
    EXPECT_TRUE(host.logged("Error Creating Thread\n"));
    EXPECT_TRUE(host.logged("Already evaluating another command. This command (" + waiting + ")"));
    EXPECT_FALSE(host.logged("Created a new thread")) << "no worker ever ran";
    EXPECT_FALSE(SocketApiUtils::IsWorkerRunning());
    // Called with 0, so it must hold at once, without waiting for anything.
    EXPECT_TRUE(SocketApiUtils::WaitForWorker(0)) << "no worker is counted as live";
}

// Once threads can be created again, a non-blocking command runs on its
// worker as usual: the failure left no worker counted and no job behind.
TEST(WorkerStartFailure, LaterNonBlockingCommandRunsWhenThreadsCanBeCreatedAgain) {
    InProcessHost host(true);
    QorSocketApi::createWorkerThread = refuseToCreate;
    const std::string failed = "qorsocketapi::result str a b";
    const std::string later = "qorsocketapi::result str later yes";
    // Two signals between the threads: the client sets this flag once it has the failure, and the
    // promise tells it that the real creator is back. Without them the second command could be
    // sent while creation still fails.
    std::atomic<bool> firstCollected{false};
    std::promise<void> creatorRestored;
    std::future<void> restored = creatorRestored.get_future();
    // Declared after the flag and the future its lambda uses by reference, so it is destroyed
    // before them.
    InProcessHost::ClientRun run(host, [&](ulvo::RawConnection& client) {
        registerClient(client);
        EXPECT_EQ(exchange(client, noblock(failed), acknowledgement(failed)), acknowledgement(failed));
        EXPECT_EQ(pollForResult(client), resultReply(failed, kNotCreatedLine));
        firstCollected.store(true);
        // The wait is bounded, so if the creator is not put back the client fails here and does
        // not hang.
        ASSERT_EQ(restored.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(exchange(client, noblock(later), acknowledgement(later)), acknowledgement(later));
        EXPECT_EQ(pollForResult(client), resultReply(later, strElement("later", "yes")));
    });
    // The hook is the event-loop thread's; it is put back on that thread.
    ASSERT_TRUE(host.serveUntil([&] { return firstCollected.load(); }));
    // Must come before set_value(), which releases the client to send the command that needs a
    // real thread.
    QorSocketApi::createWorkerThread = Tcl_CreateThread;
    creatorRestored.set_value();
    run.finish();
    EXPECT_TRUE(host.logged("Created a new thread"));
    // A real worker ran this time and may still be ending after its result was collected, so it is
    // given time, unlike in the test above.
    EXPECT_TRUE(SocketApiUtils::WaitForWorker(5000));
    EXPECT_EQ(QorSocketApi::pendingJob.load(), nullptr) << "no job is left pending";
}

}  // namespace
