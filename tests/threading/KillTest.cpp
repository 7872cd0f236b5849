// Kill while a non-blocking command evaluates stops its script: the script
// unwinds at its next command boundary (loops, procs, `catch`, `update` and
// `vwait` alike), Kill itself is answered by nothing, and the next command
// is taken and answered with its normal result within the poll limit.
#include <gtest/gtest.h>

#include <string>

#include "ThreadingSupport.h"

namespace {

using namespace threading_test;

struct LoopCase {
    const char* name;
    const char* command;  // never ends by itself
};

void PrintTo(const LoopCase& c, std::ostream* out) { *out << c.name; }

class KillStopsTheScript : public ::testing::TestWithParam<LoopCase> {};

TEST_P(KillStopsTheScript, AndTheNextCommandIsAnsweredAtOnce) {
    HostProcess host;
    ulvo::RawConnection client = registeredConnection(host);
    const std::string command = GetParam().command;
    ASSERT_EQ(exchange(client, noblock(command), acknowledgement(command)), acknowledgement(command));
    ASSERT_EQ(exchange(client, query(), queryAck()), queryAck()) << "the script runs";

    EXPECT_EQ(sendExpectingSilence(client, blocking("Kill")), "") << "Kill is answered by nothing";
    EXPECT_TRUE(host.waitForStderr(kKillMessage, kReplyTimeout));

    // Commands sent before the script has unwound are refused; the first one
    // taken afterwards is answered in full, within the poll limit.
    const std::string next = "qorsocketapi::result str next taken";
    const std::string expected = resultReply(next, strElement("next", "taken"));
    ASSERT_EQ(sendUntilAccepted(host, client, next, blocking(next), expected), expected)
        << "the killed script still holds the interpreter; stderr:\n"
        << host.stderrText();
    EXPECT_EQ(sendExpectingSilence(client, query()), "") << "the killed script's result is never sent";

    const Step again{Mode::NonBlocking, "qorsocketapi::result int again 1", intElement("again", "1")};
    EXPECT_EQ(runStep(client, again), resultReply(again.command, again.body));
    EXPECT_TRUE(host.running()) << host.stderrText();
}

INSTANTIATE_TEST_SUITE_P(
    Threading, KillStopsTheScript,
    ::testing::Values(LoopCase{"Loop", "set i 0; while 1 {incr i}"},
                      LoopCase{"LoopInAProc", "proc spin {} {while 1 {incr ::i}}; spin"},
                      LoopCase{"LoopInsideCatch", "catch {while 1 {incr i}}; qorsocketapi::result str caught yes"},
                      LoopCase{"LoopCallingUpdate", "while 1 {update}"},
                      LoopCase{"VwaitForever", "vwait forever"}),
    CaseName());

}  // namespace
