// A server opened inside a thread of Tcl's Thread package, whose thread then
// ends: by a remote script's thread::exit, by the thread's own timer while a
// remote script waits in vwait, or by thread::release from the main thread.
// The server closes, every client gets an error reply for the command it
// waited for (or its own reply, when that had ended), and then sees its
// connection close; nothing is left waiting in silence.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "ServingHost.h"
#include "ThreadingSupport.h"

namespace {

using namespace threading_test;

constexpr char kGone[] = "The host's interpreter has gone away: the command was not evaluated.";

struct EndCase {
    const char* name;
    const char* how;            // the scenario script's way of ending the worker
    const char* first;          // the first client's command
    bool firstEvaluated;        // its reply is its own (empty) result, not the error
};

void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

bool portRefuses(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0;
    ::close(fd);
    return refused;
}

class ServerInAThreadThatEnds : public ::testing::TestWithParam<EndCase> {};

TEST_P(ServerInAThreadThatEnds, ClosesAndAnswersEveryWaitingClient) {
    if (kSanitized) GTEST_SKIP() << "a stock tclsh cannot load a library built with a sanitizer";
    if (std::string(THREADING_TCLSH).empty()) GTEST_SKIP() << "tclsh was not found";
    const EndCase& c = GetParam();
    embed_test::ServingHost host({THREADING_TCLSH, scriptFile("thread_server.tcl"), c.how, THREADING_PACKAGE_DIR},
                                 {});
    ulvo::RawConnection first = session::registeredConnection(host.port, "first");
    ulvo::RawConnection second = session::connectTo(host.port);

    const std::string other = "qorsocketapi::result str second waited";
    first.send(blocking(c.first));
    second.send(blocking(other));

    const std::string firstReply = c.firstEvaluated ? resultReply(c.first) : resultReply(c.first, errorLine(kGone));
    const std::string secondReply =
        c.firstEvaluated ? resultReply(other, strElement("second", "waited")) : resultReply(other, errorLine(kGone));
    EXPECT_EQ(first.readExactly(firstReply.size(), kReplyTimeout), firstReply);
    EXPECT_EQ(second.readExactly(secondReply.size(), kReplyTimeout), secondReply);
    EXPECT_TRUE(first.waitForClose(kReplyTimeout)) << "the first client's connection stays open";
    EXPECT_TRUE(second.waitForClose(kReplyTimeout)) << "the second client's connection stays open";
    EXPECT_TRUE(portRefuses(host.port)) << "the server still listens";
    EXPECT_TRUE(host.process.running()) << "the host's main thread goes on: " << host.process.stderrText();
}

// The same ends for session clients: each job gets its result packet (its
// own, or the interpreter-gone error), and only then sees its connection
// close.
TEST_P(ServerInAThreadThatEnds, AnswersEverySessionJobBeforeClosing) {
    if (kSanitized) GTEST_SKIP() << "a stock tclsh cannot load a library built with a sanitizer";
    if (std::string(THREADING_TCLSH).empty()) GTEST_SKIP() << "tclsh was not found";
    const EndCase& c = GetParam();
    embed_test::ServingHost host({THREADING_TCLSH, scriptFile("thread_server.tcl"), c.how, THREADING_PACKAGE_DIR},
                                 {});
    auto openSession = [&](const std::string& name) {
        ulvo::RawConnection connection = session::connectTo(host.port);
        connection.send("<command type='handshake'>session " + name + "</command>");
        const std::string opening = connection.readUntil("\n", kReplyTimeout);
        EXPECT_EQ(opening.rfind("<session version='2.0' client='" + name + "'", 0), 0u) << opening;
        return connection;
    };
    auto gone = [](const std::string& id, int run) {
        return "<result id='" + id + "' run='" + std::to_string(run) +
               "' status='error'><error line='0'><message>The host&apos;s interpreter has gone away: the command "
               "was not evaluated.</message><code>QORSOCKETAPI GONE</code></error></result>\n";
    };
    ulvo::RawConnection first = openSession("first");
    ulvo::RawConnection second = openSession("second");
    first.send("<command type='eval' id='a'>" + wire_text::xmlText(c.first) + "</command>");
    second.send("<command type='eval' id='b'>expr {6*7}</command>");

    const std::string firstResult =
        c.firstEvaluated ? "<result id='a' run='1' status='ok'><value>armed</value></result>\n" : gone("a", 1);
    const std::string secondResult =
        c.firstEvaluated ? "<result id='b' run='2' status='ok'><value>42</value></result>\n" : gone("b", 2);
    EXPECT_EQ(first.readExactly(firstResult.size(), kReplyTimeout), firstResult);
    EXPECT_EQ(second.readExactly(secondResult.size(), kReplyTimeout), secondResult);
    EXPECT_TRUE(first.waitForClose(kReplyTimeout)) << "the first client's connection stays open";
    EXPECT_TRUE(second.waitForClose(kReplyTimeout)) << "the second client's connection stays open";
    EXPECT_TRUE(portRefuses(host.port)) << "the server still listens";
    EXPECT_TRUE(host.process.running()) << "the host's main thread goes on: " << host.process.stderrText();
}

INSTANTIATE_TEST_SUITE_P(
    Threading, ServerInAThreadThatEnds,
    ::testing::Values(EndCase{"RemoteThreadExit", "remote", "thread::exit", false},
                      EndCase{"OwnTimerDuringVwait", "timer", "arm_exit; vwait forever", false},
                      EndCase{"Release", "release", "arm_exit", true}),
    CaseName());

}  // namespace
