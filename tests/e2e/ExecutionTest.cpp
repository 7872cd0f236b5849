// Command execution on the event-loop thread: blocking evaluation, failing
// scripts, the control words "Kill" and "Query" while the module is idle, and
// requests that arrive while a blocking evaluation services events.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "ExecProtocol.h"

namespace {

using namespace exec_protocol;

// ---- A blocking command's one reply ----

struct BlockingCase {
    const char* name;
    std::string command;
    std::string body;
    bool fails;  // the host logs that the evaluation failed
    const char* why;
};

void PrintTo(const BlockingCase& c, std::ostream* out) { *out << c.name; }

class Blocking : public ::testing::TestWithParam<BlockingCase> {};

TEST_P(Blocking, ReplyIsTheWholeResultText) {
    const BlockingCase& c = GetParam();
    auto host = startHost();
    auto connection = registeredConnection(host);
    const std::string expected = resultReply(c.command, c.body);
    EXPECT_EQ(exchange(connection, blocking(c.command), expected), expected) << c.why;
    EXPECT_EQ(connection.readFor(kSilence), "") << "a blocking command gets no acknowledgement";
    EXPECT_EQ(host.stderrText().find(kEvalFailedMessage) != std::string::npos, c.fails) << host.stderrText();
}

const BlockingCase kBlockingCases[] = {
    {"ReportsNothing", "set x 1", "", false, "an evaluation that reports nothing: opening, then closing"},
    {"Reports", "r_str a b", strElement("a", "b"), false, "reported elements sit between opening and closing"},
    {"FailsAfterReporting", "r_fail a b boom", strElement("a", "b") + errorLine("boom"), true,
     "a failed script keeps what it reported and adds its error message before the closing"},
    {"UnknownCommand", "no_such_command 1", errorLine("invalid command name \"no_such_command\""), true,
     "a failure without reports is the error line alone"},
    {"ErrorMessageUnescaped", "error {bad <value> & 'x'}", errorLine("bad <value> & 'x'"), true,
     "the error text is copied into the line unchanged"},
    {"KillWhileIdleIsAScript", "Kill", errorLine("invalid command name \"Kill\""), true,
     "with nothing to stop, \"Kill\" is evaluated as a script like any other text"},
    {"NearQueryIsAScript", "Query ", errorLine("invalid command name \"Query\""), true,
     "only the whole text \"Query\" is the control word"},
    {"BreakIsAFailure", "break", errorLine("invoked \"break\" outside of a loop"), true,
     "any completion code but TCL_OK counts as a failure"},
};

INSTANTIATE_TEST_SUITE_P(Commands, Blocking, ::testing::ValuesIn(kBlockingCases),
                         CaseName());

// ---- Control words while idle ----

// "Query" with nothing in progress is dropped without a trace: before any
// command, after a collected result, in either request type.
TEST(IdleControlWords, QueryWhileIdleGetsNoReplyAndChangesNothing) {
    auto host = startHost();
    auto connection = registeredConnection(host);
    EXPECT_EQ(sendExpectingSilence(connection, query()), "") << "before any command";
    EXPECT_EQ(sendExpectingSilence(connection, "<command type='noblock'>Query</command>"), "")
        << "a non-blocking Query is still a Query";

    const std::string command = "r_int n 1";
    const std::string expected = resultReply(command, intElement("n", "1"));
    EXPECT_EQ(exchange(connection, blocking(command), expected), expected);
    EXPECT_EQ(sendExpectingSilence(connection, query()), "") << "after the blocking result went out";
    EXPECT_EQ(host.stderrText().find(kRefusedStart), std::string::npos) << host.stderrText();
    EXPECT_EQ(exchange(connection, blocking(command), expected), expected) << "the module is still idle";
}

// "Kill" sent as a non-blocking request while idle starts a worker that
// evaluates the script "Kill"; its failure arrives with the result.
TEST(IdleControlWords, NonBlockingKillWhileIdleIsEvaluated) {
    auto host = startHost();
    auto connection = registeredConnection(host);
    EXPECT_EQ(exchange(connection, noblock("Kill"), acknowledgement("Kill")), acknowledgement("Kill"));
    EXPECT_EQ(pollForResult(connection), resultReply("Kill", errorLine("invalid command name \"Kill\"")));
    EXPECT_EQ(host.stderrText().find(kKillMessage), std::string::npos) << "nothing was running to kill";
}

// ---- Requests during a blocking evaluation that services events ----

// A blocking evaluation keeps the module busy even while its script lets the
// event loop serve other connections: Query is acknowledged (the finished
// mark of the previous command was cleared), commands are refused, and after
// "Kill" commands are still refused until the evaluation has ended.
// While a blocking evaluation runs (here one that services events), the other
// connections' requests wait, as they would behind an event loop that the
// evaluation holds; they are handled in arrival order once it has ended, and
// none is refused.
TEST(BlockingEvaluationServingEvents, OtherRequestsWaitForIt) {
    auto host = startHost();
    auto first = registeredConnection(host);
    auto second = connectTo(host);

    // Leaves the finished mark set, which the next evaluation must clear.
    const std::string warmUp = "r_str warm up";
    EXPECT_EQ(exchange(first, blocking(warmUp), resultReply(warmUp, strElement("warm", "up"))),
              resultReply(warmUp, strElement("warm", "up")));

    const std::string serving = "r_serve 2500 served yes";
    first.send(blocking(serving));
    ASSERT_TRUE(host.waitForStderr("Command is  =  " + serving, kReplyTimeout));

    const std::string during = "r_str during 1";
    EXPECT_EQ(sendExpectingSilence(second, query() + blocking(during)), "")
        << "nothing is answered while the blocking evaluation runs";

    const std::string expected = resultReply(serving, strElement("served", "yes"));
    EXPECT_EQ(first.readExactly(expected.size(), kReplyTimeout), expected)
        << "the blocking result goes to its own connection, with only its own elements";
    const std::string duringReply = resultReply(during, strElement("during", "1"));
    EXPECT_EQ(second.readExactly(duringReply.size(), kReplyTimeout), duringReply)
        << "then the waiting requests, in order: the Query finds the module idle, the command runs";
    EXPECT_EQ(host.stderrText().find(refusedMessage(during)), std::string::npos) << "nothing was refused";
}

// The client of a blocking command goes away while its script services
// events: the result has nowhere to go, and the module must end up idle with
// the host still serving others.
TEST(BlockingEvaluationServingEvents, ClientThatLeavesMidEvaluationLeavesTheModuleIdle) {
    auto host = startHost();
    auto first = registeredConnection(host);
    const std::string serving = "r_serve 800 served yes";
    first.send(blocking(serving));
    ASSERT_TRUE(host.waitForStderr("Command is  =  " + serving, kReplyTimeout));
    first.close();

    auto second = connectTo(host);
    const std::string next = "r_str next 1";
    const std::string expected = resultReply(next, strElement("next", "1"));
    EXPECT_EQ(sendUntilAccepted(host, second, next, blocking(next), expected), expected);
    EXPECT_EQ(sendExpectingSilence(second, query()), "") << "nothing of the abandoned command is left to collect";
}

}  // namespace

namespace {

// A client that is gone when its reply is sent: the commands it had sent
// behind that one, already read by the host, are not evaluated.
TEST(DeadClient, RequestsBehindAReplyThatCouldNotBeSentAreNotEvaluated) {
    auto host = startHost();
    const std::string marker = testing::TempDir() + "ulvo-dead-client-" + std::to_string(::getpid());
    std::remove(marker.c_str());
    {
        auto leaving = registeredConnection(host);
        leaving.send(blocking("after 300") + blocking("close [open " + marker + " w]"));
        ASSERT_TRUE(host.waitForStderr("Command is  =  after 300", kReplyTimeout));
        leaving.reset();  // gone before the reply: the host's send fails
    }
    ASSERT_TRUE(host.waitForStderr("putpkt write error", kReplyTimeout)) << host.stderrText();
    auto checker = connectTo(host);
    const std::string check = "r_int exists [file exists " + marker + "]";
    EXPECT_EQ(exchange(checker, blocking(check), resultReply(check, intElement("exists", "0"))),
              resultReply(check, intElement("exists", "0")));
    std::remove(marker.c_str());
}

}  // namespace

namespace {

// A host that limits its replies: a reply within the limit goes as it is; a
// larger one, blocking or collected by Query, is answered with a result reply
// that holds only the error line saying so, and the connection goes on.
TEST(ReplyLimit, ALargerReplyIsAnErrorReplyThatSaysSo) {
    constexpr int kLimit = 300;
    testing_support::HostProcess host(
        {"--max-reply", std::to_string(kLimit), testing_support::testFile("e2e/scripts/results.tcl")});
    auto connection = registeredConnection(host);
    const auto tooLarge = [&](const std::string& command, const std::string& body) {
        const std::size_t size = resultReply(command, body).size();
        return resultReply(command, errorLine("The reply of " + std::to_string(size) + " bytes is larger than the " +
                                              std::to_string(kLimit) + " bytes this host sends at most."));
    };
    const std::string small = "r_str v [string repeat a 10]";
    const std::string large = "r_str v [string repeat b 400]";
    EXPECT_EQ(exchange(connection, blocking(small), resultReply(small, strElement("v", std::string(10, 'a')))),
              resultReply(small, strElement("v", std::string(10, 'a'))));
    const std::string refused = tooLarge(large, strElement("v", std::string(400, 'b')));
    EXPECT_EQ(exchange(connection, blocking(large), refused), refused);
    EXPECT_EQ(exchange(connection, noblock(large), acknowledgement(large)), acknowledgement(large));
    EXPECT_EQ(pollForResult(connection), refused);
    EXPECT_EQ(exchange(connection, blocking(small), resultReply(small, strElement("v", std::string(10, 'a')))),
              resultReply(small, strElement("v", std::string(10, 'a'))));
}

}  // namespace
