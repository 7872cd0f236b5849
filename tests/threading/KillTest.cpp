// Kill while a non-blocking command evaluates stops its script: the script
// unwinds at its next command boundary (loops, procs, `catch`, `update` and
// `vwait` alike), Kill itself is answered by nothing, and a command sent at
// once after it, on the same connection or another, waits the moments until
// the script has unwound and is then answered with its normal result. The
// cancel stops only that script: the interpreter and its children evaluate
// as before afterwards.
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
    HostProcess host({"-v"});  // -v: it waits on the requests' messages
    ulvo::RawConnection client = registeredConnection(host);
    const std::string command = GetParam().command;
    ASSERT_EQ(exchange(client, noblock(command), acknowledgement(command)), acknowledgement(command));
    ASSERT_EQ(exchange(client, query(), queryAck()), queryAck()) << "the script runs";

    EXPECT_EQ(sendExpectingSilence(client, blocking("Kill")), "") << "Kill is answered by nothing";
    EXPECT_TRUE(host.waitForStderr(kKillMessage, kReplyTimeout));

    // Sent before the script has unwound: it waits for that, then runs.
    const std::string next = "qorsocketapi::result str next taken";
    const std::string expected = resultReply(next, strElement("next", "taken"));
    ASSERT_EQ(exchange(client, blocking(next), expected), expected) << "stderr:\n" << host.stderrText();
    EXPECT_EQ(sendExpectingSilence(client, query()), "") << "the killed script's result is never sent";

    const Step again{Mode::NonBlocking, "qorsocketapi::result int again 1", intElement("again", "1")};
    EXPECT_EQ(runStep(client, again), resultReply(again.command, again.body));
    EXPECT_TRUE(host.running()) << host.stderrText();
}

// Kill and, at once, a command on another connection, and one on the
// killing connection behind it: both wait for the stopped script, which
// unwinds only when its current `exec sleep` returns, and are then served.
TEST(Threading, CommandsRightAfterKillOnAnyConnectionAreServed) {
    HostProcess host({"-v"});  // -v: it waits on the requests' messages
    ulvo::RawConnection killer = registeredConnection(host);
    ulvo::RawConnection other = connectTo(host);
    const std::string loop = "while 1 {exec sleep 1}";
    ASSERT_EQ(exchange(killer, noblock(loop), acknowledgement(loop)), acknowledgement(loop));
    // Running, not only handed over: a Kill before the start ends it at once.
    ASSERT_TRUE(host.waitForStderr(kWorkerMessage, kReplyTimeout));

    const std::string first = "qorsocketapi::result str from other";
    const std::string second = "qorsocketapi::result str from killer";
    killer.send(blocking("Kill") + blocking(second));
    // The other connection's command must come after the Kill.
    ASSERT_TRUE(host.waitForStderr(kKillMessage, kReplyTimeout));
    other.send(blocking(first));
    EXPECT_EQ(killer.readExactly(resultReply(second, strElement("from", "killer")).size(), kReplyTimeout),
              resultReply(second, strElement("from", "killer")));
    EXPECT_EQ(other.readExactly(resultReply(first, strElement("from", "other")).size(), kReplyTimeout),
              resultReply(first, strElement("from", "other")));
    EXPECT_TRUE(host.waitForStderr("waits for the command stopped by Kill to end", kReplyTimeout))
        << host.stderrText();
}

struct ChildCase {
    const char* name;
    const char* loop;  // the non-blocking script that Kill stops
};

void PrintTo(const ChildCase& c, std::ostream* out) { *out << c.name; }

class KillLeavesChildInterpreters : public ::testing::TestWithParam<ChildCase> {};

// Tcl's cancel marks the interpreter's children too: after the stopped
// script has ended, a child interpreter the host made evaluates again, and
// so do its own children.
TEST_P(KillLeavesChildInterpreters, AsTheyWere) {
    HostProcess host({"-v"});  // -v: it waits on the requests' messages
    ulvo::RawConnection client = registeredConnection(host);
    const std::string make = "interp create hostchild; interp create {hostchild grandchild}; list";
    ASSERT_EQ(exchange(client, blocking(make), resultReply(make)), resultReply(make));
    const std::string loop = GetParam().loop;
    ASSERT_EQ(exchange(client, noblock(loop), acknowledgement(loop)), acknowledgement(loop));
    ASSERT_EQ(exchange(client, query(), queryAck()), queryAck());
    EXPECT_EQ(sendExpectingSilence(client, blocking("Kill")), "");

    const std::string child =
        "qorsocketapi::result int child [interp eval hostchild {expr {6 * 7}}]; "
        "qorsocketapi::result int grandchild [interp eval {hostchild grandchild} {expr {2 + 3}}]";
    const std::string expected = resultReply(child, intElement("child", "42") + intElement("grandchild", "5"));
    EXPECT_EQ(exchange(client, blocking(child), expected), expected) << host.stderrText();
    // And a script of the host's own, later: not unwound either.
    const std::string later = "after 50 {set ::late [interp eval hostchild {expr 1}]}; vwait ::late; "
                              "qorsocketapi::result int late $::late";
    EXPECT_EQ(exchange(client, blocking(later), resultReply(later, intElement("late", "1"))),
              resultReply(later, intElement("late", "1")));
}

INSTANTIATE_TEST_SUITE_P(
    Threading, KillLeavesChildInterpreters,
    ::testing::Values(ChildCase{"LoopInTheInterpreter", "while 1 {incr i}"},
                      ChildCase{"LoopInTheChild", "interp eval hostchild {while 1 {incr i}}"},
                      ChildCase{"LoopInTheGrandchild", "interp eval {hostchild grandchild} {while 1 {incr i}}"}),
    CaseName());

INSTANTIATE_TEST_SUITE_P(
    Threading, KillStopsTheScript,
    ::testing::Values(LoopCase{"Loop", "set i 0; while 1 {incr i}"},
                      LoopCase{"LoopInAProc", "proc spin {} {while 1 {incr ::i}}; spin"},
                      LoopCase{"LoopInsideCatch", "catch {while 1 {incr i}}; qorsocketapi::result str caught yes"},
                      LoopCase{"LoopCallingUpdate", "while 1 {update}"},
                      LoopCase{"VwaitForever", "vwait forever"}),
    CaseName());

}  // namespace
