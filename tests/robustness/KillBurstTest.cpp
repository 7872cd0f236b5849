// "Kill" while a non-blocking command runs, then a burst of commands and
// Queries from three connections. The burst's commands wait for the stopped
// evaluation to end and then every one runs, answered on its own connection,
// in order, exactly once; its Queries find nothing to collect. The result of
// the given-up command never reaches anyone. Afterwards the host is idle and
// consistent: commands run, and a fresh non-blocking result holds only its
// own elements.
#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <string>

#include "HostProcess.h"
#include "RawConnection.h"
#include "RobustnessSupport.h"

namespace {

using namespace robustness;
using testing_support::HostProcess;
using ulvo::RawConnection;

// Kill stops it before its report; its end is logged as a failed evaluation.
constexpr const char* kKilledScript = "while 1 {incr ::spins}; qorsocketapi::result str who killed";
constexpr const char* kStopLogged = "Error Evaluating Command";

TEST(Robustness, KillThenBurstFromThreeConnections) {
    HostProcess host({"-v"});  // -v: it waits on the requests' messages
    std::array<RawConnection, 3> clients{RawConnection(kLoopback, host.port(), kConnectTimeout),
                                         RawConnection(kLoopback, host.port(), kConnectTimeout),
                                         RawConnection(kLoopback, host.port(), kConnectTimeout)};
    registerClient(clients[0]);

    clients[0].send(noblockRequest(kKilledScript));
    ASSERT_EQ(clients[0].readUntil("</result>\r\n", kReplyTimeout), acknowledgement(kKilledScript));
    // Still running: a Query from another connection is acknowledged.
    clients[1].send(request("Query"));
    ASSERT_EQ(clients[1].readUntil("</result>\r\n", kReplyTimeout), acknowledgement("Query"));
    // Running, not only handed over: a Kill before the start skips it, and
    // nothing is logged as stopped.
    ASSERT_TRUE(host.waitForStderr("Created a new thread....", 5s));
    clients[0].send(request("Kill"));
    ASSERT_TRUE(host.waitForStderr("Kill command is not implemented yet.", 5s));

    // The burst: every connection sends commands and Queries back to back.
    std::array<std::deque<std::string>, 3> sent;
    for (int round = 0; round < 20; ++round) {
        for (int k = 0; k < 3; ++k) {
            const std::string script = "set burst_" + std::to_string(k) + "_" + std::to_string(round) + " 1";
            clients[k].send(request(script) + request("Query"));
            sent[k].push_back(script);
        }
    }
    ASSERT_TRUE(host.waitForStderr(kStopLogged, 10s));

    for (int k = 0; k < 3; ++k) {
        std::string expected;
        for (const std::string& script : sent[k]) expected += emptyResult(script);
        const std::string replies = clients[k].readExactly(expected.size(), kReplyTimeout);
        EXPECT_EQ(replies, expected) << "connection " << k;
        EXPECT_EQ(clients[k].readFor(200ms), "") << "connection " << k << ": nothing more, the killed result least";
    }

    // Idle and consistent.
    for (int k = 0; k < 3; ++k) {
        const std::string script = "set after_" + std::to_string(k) + " 1";
        EXPECT_EQ(roundTrip(clients[k], script), emptyResult(script)) << "connection " << k;
    }
    clients[1].send(request("Query"));
    EXPECT_EQ(clients[1].readFor(200ms), "") << "a Query while idle is not answered";

    const std::string fresh = "qorsocketapi::result str who fresh";
    clients[1].send(noblockRequest(fresh));
    ASSERT_EQ(clients[1].readUntil("</result>\r\n", kReplyTimeout), acknowledgement(fresh));
    const std::string freshResult =
        onWire("<result type='res' command='" + fresh + "'>\n<element name='who' valtype='str'>fresh</element>\n</result>\n");
    std::string reply;
    for (int poll = 0; poll < 2000; ++poll) {
        clients[2].send(request("Query"));
        reply = clients[2].readUntil("</result>\r\n", kReplyTimeout);
        if (reply != acknowledgement("Query")) break;
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(reply, freshResult);
    EXPECT_TRUE(host.running());
    if (HasFailure()) std::cout << host.stderrText().substr(0, 4000);
}

}  // namespace
