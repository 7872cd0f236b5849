// Connections take turns. A blocking command from a second connection that
// arrives while another blocking command evaluates waits for it and is then
// evaluated, never refused, however the first one waits (sleeping, in
// `vwait`, in `update`). And a client that pipelines many requests cannot
// make another client wait behind all of them.
#include <gtest/gtest.h>

#include <string>

#include "RobustnessSupport.h"
#include "ThreadingSupport.h"

namespace {

using namespace threading_test;
using robustness::waitUntil;

struct WaitCase {
    const char* name;
    const char* wait;  // how the command spends half a second
};

void PrintTo(const WaitCase& c, std::ostream* out) { *out << c.name; }

class TwoBlockingCommands : public ::testing::TestWithParam<WaitCase> {};

// Each command reports its place in the order of evaluation first, then
// waits; the second is sent once the first has reported.
TEST_P(TwoBlockingCommands, AreBothAnsweredInArrivalOrder) {
    HostProcess host({"-v"});  // -v: it waits on the requests' messages
    ulvo::RawConnection first = registeredConnection(host);
    ulvo::RawConnection second = connectTo(host);
    const std::string command = std::string("qorsocketapi::result str seq [incr ::seq]; ") + GetParam().wait;
    const int reportsBefore = occurrences(host.stderrText(), kReportedMessage);

    first.send(blocking(command));
    ASSERT_TRUE(waitUntil([&] { return occurrences(host.stderrText(), kReportedMessage) > reportsBefore; },
                          kReplyTimeout))
        << "the first command's evaluation began";
    second.send(blocking(command));

    EXPECT_EQ(readUpTo(first, resultReply(command, strElement("seq", "1")).size(), kReplyTimeout),
              resultReply(command, strElement("seq", "1")));
    EXPECT_EQ(readUpTo(second, resultReply(command, strElement("seq", "2")).size(), kReplyTimeout),
              resultReply(command, strElement("seq", "2")))
        << "the second command waited for the first and was evaluated after it";
    EXPECT_EQ(host.stderrText().find(kRefusedStart), std::string::npos) << host.stderrText();
}

INSTANTIATE_TEST_SUITE_P(
    Threading, TwoBlockingCommands,
    ::testing::Values(WaitCase{"Sleeping", "after 500"}, WaitCase{"InVwait", "after 500 {set ::w 1}; vwait ::w"},
                      WaitCase{"InUpdate",
                               "set end [expr {[clock milliseconds] + 500}]; "
                               "while {[clock milliseconds] < $end} {update; after 5}"}),
    CaseName());

// One client pipelines 50 requests of 100 ms each; another client's single
// request, sent once the first of the 50 has been answered, is answered
// before the pipelining client's tenth reply. Its replies all come, in order.
TEST(Threading, APipeliningClientDoesNotStarveAnother) {
    constexpr int kPipelined = 50;
    constexpr int kAnsweredBeforeOther = 10;
    HostProcess host({"-q"});
    ulvo::RawConnection pipelining = registeredConnection(host);
    ulvo::RawConnection other = connectTo(host);
    auto command = [](int i) { return "after 100; set n " + std::to_string(i); };

    std::string requests;
    for (int i = 0; i < kPipelined; ++i) requests += blocking(command(i));
    pipelining.send(requests);
    ASSERT_EQ(pipelining.readExactly(resultReply(command(0)).size(), kReplyTimeout), resultReply(command(0)));

    const std::string single = "set other 1";
    EXPECT_EQ(exchange(other, blocking(single), resultReply(single)), resultReply(single));
    takeWhatHasArrived(pipelining);
    const std::size_t answered = 1 + wire_text::countOf(pipelining.buffered(), "</result>\r\n");
    EXPECT_LT(answered, static_cast<std::size_t>(kAnsweredBeforeOther))
        << "the other client's request waited behind the pipelined ones";

    for (int i = 1; i < kPipelined; ++i) {
        ASSERT_EQ(pipelining.readExactly(resultReply(command(i)).size(), kReplyTimeout), resultReply(command(i)))
            << "reply " << i;
    }
}

}  // namespace
