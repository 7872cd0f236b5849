// "Kill" while a non-blocking command runs, then a burst of commands and
// Queries from three connections. Until the stopped evaluation has ended
// the burst is refused (no reply); after that its commands run. No reply
// may name a command its connection did not send, and the result of the
// given-up command never reaches anyone. Afterwards the host is idle and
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

    // A command accepted only after the given-up evaluation ended (a slow
    // machine) is answered on its own connection, in order, exactly once.
    for (int k = 0; k < 3; ++k) {
        std::string replies = clients[k].readFor(300ms);
        EXPECT_EQ(replies.find("killed"), std::string::npos) << "connection " << k << ": " << replies;
        while (!replies.empty()) {
            bool matched = false;
            while (!sent[k].empty()) {
                const std::string expected = emptyResult(sent[k].front());
                sent[k].pop_front();
                if (replies.rfind(expected, 0) == 0) {
                    replies.erase(0, expected.size());
                    matched = true;
                    break;
                }
            }
            ASSERT_TRUE(matched) << "connection " << k << " got a reply it did not ask for: " << replies;
        }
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
