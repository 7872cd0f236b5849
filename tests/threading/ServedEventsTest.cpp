// The host's own events inside a remote non-blocking script: its timers fire
// while the script runs (a blocking command still holds them until it has
// ended), what a host handler does there never joins or breaks the remote
// reply, Kill waits for a host handler that is running and then stops the
// script, and a host that exits from a served event exits. The host is
// ulvo-host with a timer that ticks every 20 ms and keeps the longest gap
// between ticks; a stock Tk host shows the same for its window.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ThreadingSupport.h"

namespace {

using namespace threading_test;

// A gap well beyond the serving interval and well below the script's
// length: the timer was held for the script's whole run only when the gap
// exceeds it. (How small the gaps are is a figure of bench/run.)
constexpr int kHeldGapMs = 500;

// With -v: the tests wait for the per-request status messages.
HostProcess tickerHost(std::vector<std::string> args = {}) {
    args.insert(args.begin(), "-v");
    args.push_back(scriptFile("ticker_host.tcl"));
    return HostProcess(std::move(args));
}

int reportedInt(const std::string& reply, const std::string& name) {
    const std::string start = "<element name='" + name + "' valtype='int'>";
    const std::size_t at = reply.find(start);
    if (at == std::string::npos) return -1;
    return std::stoi(reply.substr(at + start.size()));
}

struct GapCase {
    const char* name;
    Mode mode;
    bool held;  // the host's timer waits for the script
};

void PrintTo(const GapCase& c, std::ostream* out) { *out << c.name; }

class HostTimer : public ::testing::TestWithParam<GapCase> {};

TEST_P(HostTimer, FiresDuringANonBlockingScriptOnly) {
    HostProcess host = tickerHost();
    ulvo::RawConnection client = registeredConnection(host);
    const std::string command =
        "gap_reset; spin_ms 1500; qorsocketapi::result int gap [expr {max($::longest, [clock milliseconds] - $::last)}]";
    std::string reply;
    if (GetParam().mode == Mode::Blocking) {
        client.send(blocking(command));
        reply = readReply(client);
    } else {
        ASSERT_EQ(exchange(client, noblock(command), acknowledgement(command)), acknowledgement(command));
        reply = pollForResult(client);
    }
    const int gap = reportedInt(reply, "gap");
    ASSERT_GE(gap, 0) << reply;
    if (GetParam().held) {
        EXPECT_GT(gap, kHeldGapMs) << "a blocking command holds the host's events";
    } else {
        EXPECT_LT(gap, kHeldGapMs) << "the host's timer was held for the whole script";
    }
}

INSTANTIATE_TEST_SUITE_P(Threading, HostTimer,
                         ::testing::Values(GapCase{"NonBlocking", Mode::NonBlocking, false},
                                           GapCase{"Blocking", Mode::Blocking, true}),
                         CaseName());

struct HandlerCase {
    const char* name;
    std::string command;
    std::string body;  // the remote reply's body, exactly
};

void PrintTo(const HandlerCase& c, std::ostream* out) { *out << c.name; }

class HostHandlerInTheWindow : public ::testing::TestWithParam<HandlerCase> {};

TEST_P(HostHandlerInTheWindow, LeavesTheRemoteReplyExact) {
    HostProcess host = tickerHost();
    ulvo::RawConnection client = registeredConnection(host);
    const Step step{Mode::NonBlocking, GetParam().command, GetParam().body};
    EXPECT_EQ(runStep(client, step), resultReply(step.command, step.body)) << host.stderrText();
    EXPECT_TRUE(host.running()) << host.stderrText();
}

INSTANTIATE_TEST_SUITE_P(
    Threading, HostHandlerInTheWindow,
    ::testing::Values(
        HandlerCase{"ReportsAResult", "host_reports; spin_ms 400; qorsocketapi::result str mine ok",
                    strElement("mine", "ok")},
        HandlerCase{"RaisesAnError", "host_fails; spin_ms 400; qorsocketapi::result str mine ok",
                    strElement("mine", "ok")},
        HandlerCase{"WaitsInVwait",
                    "host_waits 300; spin_ms 200; while {![info exists ::host_finished]} {spin_ms 10}; "
                    "qorsocketapi::result int finished $::host_finished",
                    intElement("finished", "1")},
        HandlerCase{"ScriptServesEventsItself",
                    "gap_reset; set end [expr {[clock milliseconds] + 400}]; "
                    "while {[clock milliseconds] < $end} {update}; qorsocketapi::result str mine ok",
                    strElement("mine", "ok")}),
    CaseName());

// Kill while a host handler runs inside the window: the handler finishes, the
// remote script is then stopped, and the next command runs after both.
TEST(Threading, KillDuringAServedHostHandlerStopsOnlyTheScript) {
    HostProcess host = tickerHost();
    ulvo::RawConnection client = registeredConnection(host);
    const std::string loop = "host_waits 600; while 1 {incr i}";
    ASSERT_EQ(exchange(client, noblock(loop), acknowledgement(loop)), acknowledgement(loop));
    ASSERT_TRUE(host.waitForStderr(kWorkerMessage, kReplyTimeout));
    std::this_thread::sleep_for(200ms);  // the host handler is in its vwait now
    EXPECT_EQ(sendExpectingSilence(client, blocking("Kill")), "");
    const std::string next = "qorsocketapi::result int finished [info exists ::host_finished]";
    EXPECT_EQ(exchange(client, blocking(next), resultReply(next, intElement("finished", "1"))),
              resultReply(next, intElement("finished", "1")))
        << host.stderrText();
}

// A host handler that exits the host from inside the window: the host exits
// with its status, and the client sees its connection close.
TEST(Threading, HostExitFromAServedEventEndsTheHost) {
    HostProcess host = tickerHost({"-q"});
    ulvo::RawConnection client = registeredConnection(host);
    const std::string command = "after 30 {exit 7}; spin_ms 5000";
    ASSERT_EQ(exchange(client, noblock(command), acknowledgement(command)), acknowledgement(command));
    EXPECT_EQ(host.waitForExit(5s), 7) << host.stderrText();
    EXPECT_TRUE(client.waitForClose(kReplyTimeout));
}

}  // namespace
