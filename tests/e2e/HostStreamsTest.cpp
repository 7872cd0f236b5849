// ulvo-host's own output: its log and its listening line go to the stderr
// and stdout it was started with, through descriptors of its own. A script
// that closes or reopens `stderr` or `stdout` changes neither, and a client
// socket that is then given descriptor 2 receives its own replies and
// nothing else. Standard descriptors closed at start are kept on /dev/null,
// so that no socket is taken for one.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ExecProtocol.h"
#include "ForeignClient.h"
#include "ProtocolProgram.h"
#include "TempFile.h"

namespace {

using namespace exec_protocol;
using testing_support::TempFile;

std::string contentsOf(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// What descriptor 2 of the host is now: "socket", "file" or "null".
const std::string kFd2Command =
    "set t [file readlink /proc/[pid]/fd/2]; "
    "r_str fd2 [expr {[string match socket:* $t] ? {socket} : ($t eq {/dev/null} ? {null} : {file})}]";

struct StderrCase {
    const char* name;
    std::string script;  // run by the first client; FILE stands for a file of the test
    const char* fd2;     // what descriptor 2 is for the next client
};

void PrintTo(const StderrCase& c, std::ostream* out) { *out << c.name; }

class ScriptStderr : public ::testing::TestWithParam<StderrCase> {};

// After the first client's script, the next client's socket is descriptor 2
// (or the script's file is): it receives exactly its replies, while the log
// with its command text goes on to the host's stderr, and the file gets none.
TEST_P(ScriptStderr, NextClientGetsOnlyItsReplies) {
    const StderrCase& c = GetParam();
    const TempFile file(".log", "");
    std::string script = c.script;
    const std::size_t at = script.find("FILE");
    if (at != std::string::npos) script.replace(at, 4, file.path());
    testing_support::HostProcess host({"-v", testing_support::testFile("e2e/scripts/results.tcl")});
    {
        ulvo::RawConnection first = registeredConnection(host);
        ASSERT_EQ(exchange(first, blocking(script), resultReply(script)), resultReply(script));
    }
    ulvo::RawConnection next = connectTo(host);
    const std::string expected = resultReply(kFd2Command, strElement("fd2", c.fd2));
    EXPECT_EQ(exchange(next, blocking(kFd2Command), expected), expected);
    const std::string again = "r_int n 2";
    EXPECT_EQ(exchange(next, blocking(again), resultReply(again, intElement("n", "2"))),
              resultReply(again, intElement("n", "2")));
    EXPECT_EQ(next.readFor(kSilence), "") << "no log text reaches the client";

    EXPECT_TRUE(host.waitForStderr("Command is  =  r_int n 2 ", kReplyTimeout)) << host.stderrText();
    EXPECT_EQ(contentsOf(file.path()).find("ULVO"), std::string::npos) << contentsOf(file.path());
}

const StderrCase kStderrCases[] = {
    {"Closed", "close stderr", "socket"},
    {"ReopenedOnAFile", "close stderr; set ::reopened [open {FILE} w]", "file"},
};

INSTANTIATE_TEST_SUITE_P(HostStreams, ScriptStderr, ::testing::ValuesIn(kStderrCases), CaseName());

// A client that is turned away after `close stderr` gets the one refusal
// and nothing of the log, which reports the refusal on the host's stderr.
TEST(HostStreams, RefusedClientAfterCloseStderrGetsOnlyTheRefusal) {
    if (geteuid() != 0) GTEST_SKIP() << "a client of another user needs root to switch to it";
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "this system has no user 'nobody'";
    testing_support::HostProcess host({testing_support::testFile("e2e/scripts/results.tcl")});
    {
        ulvo::RawConnection first = registeredConnection(host);
        ASSERT_EQ(exchange(first, blocking("close stderr"), resultReply("close stderr")),
                  resultReply("close stderr"));
    }
    foreign::Place place;
    place.switchUser = true;
    place.uid = nobody->pw_uid;
    place.gid = nobody->pw_gid;
    const std::string refusal = wire_text::errorReply("", "This client is not allowed to connect here.");
    // Asks for more than the refusal: whatever else came would show.
    const foreign::Exchange got = foreign::exchangeFrom(place, kLoopback, host.port(),
                                                        wire_text::handshake("version v1.0"),
                                                        refusal.size() + 64, 10s);
    ASSERT_EQ(got.failure, "");
    EXPECT_EQ(got.received, refusal);
    EXPECT_TRUE(got.closedByHost);
    EXPECT_TRUE(host.waitForStderr("Refused a ULVO remote connection from 127.0.0.1", kReplyTimeout))
        << host.stderrText();
}

// A startup script that closes stdout and stderr: the host still says where
// it listens, and still logs.
TEST(HostStreams, StartupScriptClosingStdoutAndStderr) {
    const TempFile script(".tcl", "close stdout\nclose stderr\n");
    testing_support::HostProcess host({testing_support::testFile("e2e/scripts/results.tcl"), script.path()});
    ASSERT_EQ(host.firstLine(), "listening on 127.0.0.1:" + std::to_string(host.port()));
    ulvo::RawConnection client = registeredConnection(host);
    EXPECT_TRUE(host.waitForStderr("Accepted a new ULVO remote connection", kReplyTimeout)) << host.stderrText();
}

// Started with stdin and stderr closed, the host keeps them on /dev/null:
// the first client's socket is not descriptor 2, and the client receives
// exactly its replies.
TEST(HostStreams, StartedWithStandardDescriptorsClosed) {
    protocol::ChildProgram host({"/bin/sh", "-c", "exec \"$0\" --port 0 \"$1\" <&- 2>&-", ULVO_HOST_PATH,
                                 testing_support::testFile("e2e/scripts/results.tcl")});
    ASSERT_TRUE(host.waitForOut("\n", kReplyTimeout)) << host.out();
    const std::string line = host.out();
    ASSERT_EQ(line.rfind("listening on 127.0.0.1:", 0), 0u) << line;
    ulvo::RawConnection client = session::registeredConnection(std::stoi(line.substr(line.rfind(':') + 1)), "exec");
    const std::string command =
        "r_str fd0 [file readlink /proc/[pid]/fd/0]; r_str fd2 [file readlink /proc/[pid]/fd/2]";
    const std::string expected = resultReply(command, strElement("fd0", "/dev/null") + strElement("fd2", "/dev/null"));
    EXPECT_EQ(exchange(client, blocking(command), expected), expected);
    EXPECT_EQ(client.readFor(kSilence), "");
    EXPECT_EQ(host.stop(SIGTERM), 0);
}

}  // namespace
