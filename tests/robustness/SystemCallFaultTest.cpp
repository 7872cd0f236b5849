// What the host does when the kernel refuses a call it cannot do without:
// epoll_ctl failing (the user's watch limit reached, or no memory) for a
// connection just accepted, and for the server being opened. The failure
// comes from a preloaded stand-in for epoll_ctl (FailingEpoll.c) that fails
// while a flag file exists. A connection that epoll cannot watch would never
// be served: it is closed at once, and the host goes on serving the others.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "ChildProcess.h"
#include "HostProcess.h"
#include "RobustnessSupport.h"
#include "TempFile.h"

namespace {

using namespace robustness;

// The flag file's presence makes epoll_ctl's ADD fail in the host.
class FailingEpoll : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(ULVO_SANITIZED)
        GTEST_SKIP() << "a sanitizer's runtime must be the first library loaded: no stand-in goes before it";
#endif
        flag_ = testing::TempDir() + "ulvo-fail-epoll-" + std::to_string(::getpid());
        ::unlink(flag_.c_str());
    }
    void TearDown() override { ::unlink(flag_.c_str()); }
    // The environment of a child that runs with the stand-in.
    testing_support::ChildOptions withStandIn() const {
        testing_support::ChildOptions options;
        options.setEnv = {{"LD_PRELOAD", FAILING_EPOLL_LIBRARY}, {"ULVO_FAIL_EPOLL_FLAG", flag_}};
        return options;
    }
    void failFromNow(bool on) {
        if (on) {
            std::ofstream(flag_).put('\n');
        } else {
            ::unlink(flag_.c_str());
        }
    }
    std::string flag_;
};

constexpr const char* kCannotWatch = "cannot watch its socket: No space left on device";

TEST_F(FailingEpoll, AConnectionThatCannotBeWatchedIsClosedAndTheOthersAreServed) {
    // The host inherits the stand-in; nothing else of the test runs with it.
    ::setenv("ULVO_FAIL_EPOLL_FLAG", flag_.c_str(), 1);
    ::setenv("LD_PRELOAD", FAILING_EPOLL_LIBRARY, 1);
    testing_support::HostProcess host;
    ::unsetenv("LD_PRELOAD");
    ::unsetenv("ULVO_FAIL_EPOLL_FLAG");
    ulvo::RawConnection before(kLoopback, host.port(), kConnectTimeout);
    registerClient(before);

    failFromNow(true);
    ulvo::RawConnection refused(kLoopback, host.port(), kConnectTimeout);
    EXPECT_TRUE(refused.waitForClose(kReplyTimeout)) << "a connection epoll does not watch stays open, unserved";
    EXPECT_TRUE(host.waitForStderr(kCannotWatch, kReplyTimeout)) << host.stderrText();
    failFromNow(false);

    EXPECT_EQ(roundTrip(before, "set a 1"), emptyResult("set a 1")) << "the connection watched before is served";
    ulvo::RawConnection after(kLoopback, host.port(), kConnectTimeout);
    EXPECT_EQ(roundTrip(after, "set b 2"), emptyResult("set b 2")) << "a new connection is served";
    const std::string status = "<command type='handshake'>session count</command>";
    ulvo::RawConnection counting(kLoopback, host.port(), kConnectTimeout);
    counting.send(status);
    counting.readUntil("\n", kReplyTimeout);
    counting.send("<command type='status' id='s'></command>");
    const std::string answer = counting.readUntil("\n", kReplyTimeout);
    EXPECT_NE(answer.find("connections='3'"), std::string::npos)
        << "the closed connection is not counted: " << answer;
}

// A stock tclsh that opens the server while epoll refuses to watch: the open
// fails with the reason, leaves nothing half open, and a later open works.
TEST_F(FailingEpoll, OpeningTheServerFailsCleanlyAndALaterOpenWorks) {
    if (std::string(TCLSH_PROGRAM).empty()) GTEST_SKIP() << "tclsh was not found";
    failFromNow(true);
    const std::string library = std::string(QORSOCKETAPI_LIBRARY);
    testing_support::TempFile script(".tcl",
                    "load {" + library + "}\n"
                    "puts [catch {qorsocketapi::open 0 -address 127.0.0.1} message]\n"
                    "puts $message\n"
                    "file delete {" + flag_ + "}\n"
                    "set port [qorsocketapi::open 0 -address 127.0.0.1]\n"
                    "puts [expr {$port > 0}]\n"
                    "qorsocketapi::close\n");
    testing_support::ChildOptions options = withStandIn();
    options.stdoutToFile = true;
    testing_support::ChildProcess tclsh({TCLSH_PROGRAM, script.path()}, options);
    EXPECT_EQ(tclsh.waitForExit(kReplyTimeout), 0) << tclsh.stderrText();
    const std::string out = tclsh.out();
    EXPECT_EQ(out.substr(0, 2), "1\n") << out;
    EXPECT_NE(out.find("No space left on device"), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.size() - 2), "1\n") << "a later open works: " << out << tclsh.stderrText();
}

}  // namespace
