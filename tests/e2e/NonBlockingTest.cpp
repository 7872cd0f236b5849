// Non-blocking commands: the acknowledgement, polling with "Query", refusal
// while busy, "Kill" and the worker it abandons, several connections, and a
// host that is stopped while a worker evaluates.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>

#include "ExecProtocol.h"

namespace {

using namespace exec_protocol;

// A host with one registered connection, and the texts the scenarios share.
class NonBlocking : public ::testing::Test {
protected:
    testing_support::HostProcess host = startHost();
    ulvo::RawConnection client = registeredConnection(host);

    // Starts command on the worker; the acknowledgement is its only reply.
    void start(const std::string& command) {
        ASSERT_EQ(exchange(client, noblock(command), acknowledgement(command)), acknowledgement(command));
    }
    // Waits until the worker's script has begun: its first report is logged.
    void waitForWorkerToReport() { ASSERT_TRUE(host.waitForStderr(kReportedMessage, kReplyTimeout)); }
    int count(const std::string& needle) const { return occurrences(host.stderrText(), needle); }
};

// A slow command that reports at its start (so a scenario knows the worker
// is evaluating) and at its end.
const std::string kSlow = "r_str begun 1; after 1500; r_str ended 1";
const std::string kSlowResult = resultReply(kSlow, strElement("begun", "1") + strElement("ended", "1"));

// ---- Rows of the dispatch table ----

TEST_F(NonBlocking, AcknowledgedAtOnceThenResultOnQuery) {
    const std::string command = "r_str a b; r_list L {x {}}; r_int n -42";
    start(command);
    EXPECT_EQ(pollForResult(client),
              resultReply(command, strElement("a", "b") + listElement("L", {"x", ""}) + intElement("n", "-42")))
        << "the result reply carries the non-blocking command's text, not \"Query\"";
    EXPECT_TRUE(host.waitForStderr(kWorkerMessage, kReplyTimeout));
    EXPECT_EQ(sendExpectingSilence(client, query()), "") << "collected: the module is idle";
}

TEST_F(NonBlocking, QueryWhileRunningIsAcknowledgedWithItsOwnText) {
    start(kSlow);
    waitForWorkerToReport();
    EXPECT_EQ(exchange(client, query(), queryAck()), queryAck());
    EXPECT_EQ(exchange(client, "<command type='noblock'>Query</command>", queryAck()), queryAck())
        << "the request type of a Query does not matter";
    EXPECT_EQ(pollForResult(client), kSlowResult);
}

TEST_F(NonBlocking, CommandWhileRunningIsRefusedInEitherMode) {
    start(kSlow);
    waitForWorkerToReport();
    for (const std::string& request : {blocking("r_str late 1"), noblock("r_str late 2")}) {
        EXPECT_EQ(sendExpectingSilence(client, request), "") << request;
    }
    EXPECT_TRUE(host.waitForStderr(refusedMessage("r_str late 1"), kReplyTimeout));
    EXPECT_TRUE(host.waitForStderr(refusedMessage("r_str late 2"), kReplyTimeout));
    EXPECT_EQ(pollForResult(client), kSlowResult) << "the refused commands neither ran nor touched the result";
}

TEST_F(NonBlocking, CommandWhileAFinishedResultWaitsIsRefused) {
    const std::string command = "r_str a b";
    start(command);
    waitForWorkerToReport();
    // The worker ends right after its one report; nothing outside the host
    // shows that moment without collecting the result, so allow for it. A
    // worker still running is refused the same way, so this cannot fail.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(sendExpectingSilence(client, blocking("r_str other 1")), "")
        << "the module stays busy until the result is collected";
    EXPECT_TRUE(host.waitForStderr(refusedMessage("r_str other 1"), kReplyTimeout));
    EXPECT_EQ(pollForResult(client), resultReply(command, strElement("a", "b")));
}

TEST_F(NonBlocking, FailingScriptCarriesItsErrorWithTheResult) {
    const std::string command = "r_fail a b {went <wrong>}";
    start(command);
    EXPECT_EQ(pollForResult(client), resultReply(command, strElement("a", "b") + errorLine("went <wrong>")));
    EXPECT_TRUE(host.waitForStderr(kEvalFailedMessage, kReplyTimeout));
}

// A non-blocking script is an ordinary script of the host: what it prints
// goes to the host's own standard channels, which keep working afterwards.
TEST_F(NonBlocking, PrintingReachesTheHostsChannels) {
    const std::string command = "puts stderr hello-from-noblock";
    start(command);
    EXPECT_EQ(pollForResult(client), resultReply(command));
    EXPECT_TRUE(host.waitForStderr("hello-from-noblock\n", kReplyTimeout)) << host.stderrText();
    const std::string after = "puts stderr after-it; r_str still ok";
    EXPECT_EQ(exchange(client, blocking(after), resultReply(after, strElement("still", "ok"))),
              resultReply(after, strElement("still", "ok")));
    EXPECT_TRUE(host.waitForStderr("after-it\n", kReplyTimeout)) << host.stderrText();
}

// ---- Kill ----

// Kill stops the script at its next command and gives up its result; the
// next command is accepted as soon as the stopped evaluation has ended.
TEST_F(NonBlocking, KillStopsTheScriptAndGivesUpItsResult) {
    start("r_str begun 1; while 1 {incr ::spins}; r_str ended 1");
    waitForWorkerToReport();
    EXPECT_EQ(sendExpectingSilence(client, blocking("Kill")), "") << "Kill is answered by nothing";
    EXPECT_TRUE(host.waitForStderr(kKillMessage, kReplyTimeout));
    EXPECT_EQ(sendExpectingSilence(client, query()), "") << "idle: the given-up result is never sent";

    const std::string later = "r_str later 1";
    const std::string expected = resultReply(later, strElement("later", "1"));
    EXPECT_EQ(sendUntilAccepted(host, client, later, blocking(later), expected), expected)
        << "accepted once the stopped evaluation has ended, with nothing of its elements";
    EXPECT_EQ(count(kReportedMessage), 2) << "the stopped script reported nothing after Kill";
    EXPECT_EQ(sendExpectingSilence(client, query()), "");
}

// The worker abandoned by Kill marks its own evaluation ended; the next
// non-blocking command must start with that mark cleared, so a Query while it
// runs gets an acknowledgement, never a half-built result.
TEST_F(NonBlocking, EvaluationAfterAnAbandonedWorkerRunsToItsEnd) {
    start("after 300");
    EXPECT_EQ(sendExpectingSilence(client, blocking("Kill")), "");
    const std::string next = "r_str first 1; after 600; r_str second 2";
    const std::string ack = acknowledgement(next);
    EXPECT_EQ(sendUntilAccepted(host, client, next, noblock(next), ack), ack);
    EXPECT_EQ(pollForResult(client), resultReply(next, strElement("first", "1") + strElement("second", "2")));
}

TEST_F(NonBlocking, KillAfterTheEndDropsTheFinishedResult) {
    const std::string command = "r_str a b";
    start(command);
    waitForWorkerToReport();
    EXPECT_EQ(sendExpectingSilence(client, blocking("Kill")), "");
    EXPECT_TRUE(host.waitForStderr(kKillMessage, kReplyTimeout));
    EXPECT_EQ(sendExpectingSilence(client, query()), "") << "the result is given up, never sent";
    const std::string next = "r_int n 1";
    const std::string expected = resultReply(next, intElement("n", "1"));
    EXPECT_EQ(sendUntilAccepted(host, client, next, blocking(next), expected), expected);
}

// ---- Several connections ----

TEST_F(NonBlocking, ResultGoesToWhicheverConnectionQueriesFirst) {
    auto other = connectTo(host);
    start(kSlow);
    waitForWorkerToReport();
    EXPECT_EQ(exchange(other, query(), queryAck()), queryAck()) << "any connection may poll";
    EXPECT_EQ(sendExpectingSilence(other, blocking("r_str x 1")), "") << "and is refused while busy";
    EXPECT_EQ(pollForResult(other), kSlowResult) << "the first Query after the end takes the result";
    EXPECT_EQ(sendExpectingSilence(client, query()), "") << "the starting client finds the module idle";
    EXPECT_EQ(client.readFor(kSilence), "");
}

TEST_F(NonBlocking, StartingClientDisconnectsAndAnotherCollects) {
    start(kSlow);
    waitForWorkerToReport();
    client.close();
    auto other = connectTo(host);
    EXPECT_EQ(sendExpectingSilence(other, blocking("r_str x 1")), "") << "still busy after the disconnect";
    EXPECT_EQ(pollForResult(other), kSlowResult);
    const std::string next = "r_str y 2";
    EXPECT_EQ(exchange(other, blocking(next), resultReply(next, strElement("y", "2"))),
              resultReply(next, strElement("y", "2")));
}

// A non-blocking script runs on the interpreter's own thread, so it may use
// the package's server commands like any other script of the host.
TEST_F(NonBlocking, ServerCommandsWorkInANonBlockingScript) {
    const std::string command = "qorsocketapi::port 5555; r_int stored [qorsocketapi::port]";
    start(command);
    EXPECT_EQ(pollForResult(client), resultReply(command, intElement("stored", "5555")));
    EXPECT_TRUE(host.running()) << host.stderrText();
}

// ---- Host shutdown ----

// SIGTERM stops a running evaluation at its next command and exits 0.
TEST_F(NonBlocking, SigtermDuringAnEvaluationStopsItAndExits) {
    start("r_str begun 1; while 1 {incr ::spins}");
    waitForWorkerToReport();
    EXPECT_EQ(host.stop(SIGTERM), 0) << host.stderrText();
    EXPECT_EQ(count(kReportedMessage), 1) << host.stderrText();
}

}  // namespace
