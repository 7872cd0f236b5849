// The host's own event sources while a non-blocking command evaluates: a
// second interpreter's timer that runs all the time, and a timer and a
// socket accept callback left by an earlier blocking command. The command
// runs on the interpreter's thread, so these fire in the turns that its own
// `vwait` or `update` gives them, and nothing else touches the interpreter.
#include <gtest/gtest.h>

#include <string>

#include "ThreadingSupport.h"

namespace {

using namespace threading_test;

// The side interpreter's timer keeps running while a non-blocking command
// in the server's interpreter gives the event loop turns for two seconds;
// Query is answered meanwhile, the result comes exact, the host goes on.
struct BusyCase {
    const char* name;
    const char* wait;  // how the command gives the event loop turns
};

void PrintTo(const BusyCase& c, std::ostream* out) { *out << c.name; }

class SideInterpreterTimer : public ::testing::TestWithParam<BusyCase> {};

TEST_P(SideInterpreterTimer, AdvancesWhileANonBlockingLoopEvaluates) {
    HostProcess host({scriptFile("side_interp.tcl")});
    ulvo::RawConnection client = registeredConnection(host);
    const std::string command = std::string("serve_while_busy 2000 ") + GetParam().wait;
    const std::string ack = acknowledgement(command);
    ASSERT_EQ(exchange(client, noblock(command), ack), ack);
    EXPECT_EQ(exchange(client, query(), queryAck()), queryAck()) << "the evaluation runs for two seconds";
    EXPECT_EQ(pollForResult(client), resultReply(command, intElement("advanced", "1")))
        << "the side interpreter's timer had its turns during the evaluation";

    const std::string after = "qorsocketapi::result int ticking [expr {[side_ticks] > 0}]";
    EXPECT_EQ(exchange(client, blocking(after), resultReply(after, intElement("ticking", "1"))),
              resultReply(after, intElement("ticking", "1")));
    EXPECT_TRUE(host.running()) << host.stderrText();
}

INSTANTIATE_TEST_SUITE_P(Threading, SideInterpreterTimer,
                         ::testing::Values(BusyCase{"Vwait", "vwait"}, BusyCase{"Update", "update"}), CaseName());

// A blocking command leaves a timer that reschedules itself 50 times and a
// listening socket; a non-blocking command that works in Tcl and calls
// `update` sees both fire: every timer turn runs, and the accept callback
// takes (and closes) each connection the test makes meanwhile.
TEST(Threading, TimerAndAcceptCallbackOfABlockingCommandFireDuringANonBlockingOne) {
    HostProcess host;
    ulvo::RawConnection client = registeredConnection(host);

    const std::string setUp =
        "set ::fired 0; set ::accepted 0; "
        "proc pulse {} {incr ::fired; set ::pad [string repeat z 1000]; if {$::fired < 50} {after 2 pulse}}; "
        "proc on_accept {chan addr port} {incr ::accepted; close $chan}; "
        "set ::listener [socket -server on_accept -myaddr 127.0.0.1 0]; "
        "after 300 pulse; "
        "qorsocketapi::result int port [lindex [fconfigure $::listener -sockname] 2]";
    client.send(blocking(setUp));
    const std::string setUpReply = readReply(client);
    const std::string portStart = "valtype='int'>";
    const std::size_t at = setUpReply.find(portStart);
    ASSERT_NE(at, std::string::npos) << setUpReply;
    const std::string port = setUpReply.substr(at + portStart.size(), setUpReply.find('<', at) - at - portStart.size());
    ASSERT_EQ(setUpReply, resultReply(setUp, intElement("port", port)));

    constexpr int kVisitors = 3;
    const std::string wait =
        "set end [expr {[clock milliseconds] + 4000}]; "
        "while {($::fired < 50 || $::accepted < 3) && [clock milliseconds] < $end} {"
        "update; for {set k 0} {$k < 500} {incr k} {lappend work $k}; set work {}}; "
        "qorsocketapi::result int fired $::fired; qorsocketapi::result int accepted $::accepted";
    const std::string ack = acknowledgement(wait);
    ASSERT_EQ(exchange(client, noblock(wait), ack), ack);
    for (int i = 0; i < kVisitors; ++i) {
        ulvo::RawConnection visitor = session::connectTo(std::stoi(port));
        EXPECT_TRUE(visitor.waitForClose(kReplyTimeout)) << "the accept callback closes the connection it took";
    }
    EXPECT_EQ(pollForResult(client), resultReply(wait, intElement("fired", "50") + intElement("accepted", "3")));

    const std::string tidy = "close $::listener; qorsocketapi::result int fired $::fired";
    EXPECT_EQ(exchange(client, blocking(tidy), resultReply(tidy, intElement("fired", "50"))),
              resultReply(tidy, intElement("fired", "50")));
    EXPECT_TRUE(host.running()) << host.stderrText();
}

}  // namespace
