// Version 1.0 clients and sessions on one host, where one's rules could hold
// the other's: a version 1.0 Kill or Query is answered while a session's job
// waits behind the non-blocking script it would stop or ask about. Each case
// starts its own host.
#include <gtest/gtest.h>

#include <string>

#include "ExecProtocol.h"
#include "SessionScenario.h"

namespace {

using namespace exec_protocol;

struct HeldCase {
    const char* name;
    const char* script;  // the version 1.0 non-blocking script: it never ends by itself
};

void PrintTo(const HeldCase& c, std::ostream* out) { *out << c.name; }

class KillBehindASessionJob : public ::testing::TestWithParam<HeldCase> {};

// The session's job was handed over behind the non-blocking script, so it can
// only run once Kill has stopped that script: Kill must not wait for it.
TEST_P(KillBehindASessionJob, IsAnsweredAndTheJobThenRuns) {
    testing_support::HostProcess host = startHost();
    ulvo::RawConnection version1 = registeredConnection(host);
    const std::string script = std::string("r_str begun 1; ") + GetParam().script;
    ASSERT_EQ(exchange(version1, noblock(script), acknowledgement(script)), acknowledgement(script));
    ASSERT_TRUE(host.waitForStderr(kReportedMessage, kReplyTimeout));

    session_scenario::Client sessionClient(host.port(), "mixed");
    ASSERT_EQ(sessionClient.opening().rfind("<session version='2.0' client='mixed'", 0), 0u) << sessionClient.opening();
    sessionClient.send(session_scenario::eval("after", "expr {6*7}"));
    EXPECT_EQ(sessionClient.quiet(), "") << "the job waits behind the running script";

    EXPECT_EQ(exchange(version1, query(), queryAck()), queryAck())
        << "Query is answered at once while the script runs and the job waits";
    EXPECT_EQ(sendExpectingSilence(version1, blocking("Kill")), "");
    EXPECT_TRUE(host.waitForStderr(kKillMessage, kReplyTimeout));
    EXPECT_EQ(sessionClient.packet(), session_scenario::ok("after", 2, "42"))
        << "the job runs once Kill has stopped the script";
    EXPECT_EQ(sendExpectingSilence(version1, query()), "") << "idle: the stopped script's result is given up";

    const std::string later = "r_str later 1";
    const std::string expected = resultReply(later, strElement("later", "1"));
    EXPECT_EQ(sendUntilAccepted(host, version1, later, blocking(later), expected), expected);
}

INSTANTIATE_TEST_SUITE_P(Mixed, KillBehindASessionJob,
                         ::testing::Values(HeldCase{"BusyLoop", "while 1 {incr ::spins}"},
                                           HeldCase{"Vwait", "vwait ::never"}),
                         CaseName());

}  // namespace
