// ulvo::Client against a real ulvo-host: one fresh host per test, loaded
// with examples/demo.tcl and the test commands of scripts/client_commands.tcl.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "HostProcess.h"
#include "Session.h"
#include "UlvoClient.h"

namespace ulvo {
// Readable elements in failure messages.
void PrintTo(const Element& element, std::ostream* out) {
    *out << element.name << " (" << valueTypeName(element.type()) << ") = ";
    // The accessor has to match type(). A type without a case here would print just the name and
    // type written above.
    switch (element.type()) {
        case ValueType::String:
            *out << ::testing::PrintToString(element.asString());
            break;
        case ValueType::Integer:
            *out << element.asInteger();
            break;
        case ValueType::List:
            *out << ::testing::PrintToString(element.asList());
            break;
    }
}
}  // namespace ulvo

namespace {

using namespace std::chrono_literals;
using testing_support::HostProcess;
using testing_support::testFile;
using ulvo::Element;
using Strings = std::vector<std::string>;

// Hosts without sessions: these tests hold the client to version 1.0, which
// it speaks there after its silent fallback (the session side is tested in
// SessionClientTest.cpp and below).
std::vector<std::string> hostArgs() {
    return {"--no-sessions", "-q", testFile("../examples/demo.tcl"), testFile("clients/scripts/client_commands.tcl")};
}

// What report_all must give in both modes. The vectors are compared in order, and the values cover
// a negative number, zero, an empty list, and a list with an empty entry and one that holds a
// space.
const std::vector<Element> kReportAll = {
    {"name", std::string("demo_top")},
    {"negative", -42LL},
    {"zero", 0LL},
    {"cells", Strings{"inv_x1", "", "two words"}},
    {"none", Strings{}},
};

// GoogleTest makes a new fixture object for each test, so the host and its registration start
// afresh. The clients are locals of the test body and are gone before the host member is
// destroyed.
class ClientTest : public ::testing::Test {
protected:
    // An empty id leaves the client to make up its default one, which starts with "ulvo-client-".
    ulvo::ClientOptions options(std::chrono::milliseconds timeout = 10s, std::string id = {}) const {
        ulvo::ClientOptions result;
        result.port = host.port();
        result.timeout = timeout;
        result.clientId = std::move(id);
        return result;
    }

    HostProcess host{hostArgs()};
};

TEST_F(ClientTest, BlockingRunReturnsEveryTypeInReportedOrder) {
    ulvo::Client client(options());
    // This is the first client of a fresh host, so nobody has registered before it.
    EXPECT_FALSE(client.wasRegistered());
    const ulvo::Result result = client.run("report_all");
    EXPECT_EQ(result.command, "report_all");
    EXPECT_EQ(result.elements, kReportAll);
    EXPECT_FALSE(result.failed());
    EXPECT_EQ(client.run("design_info")["cells"].asInteger(), 5);
}

TEST_F(ClientTest, NonBlockingSubmitThenWaitReturnsEveryType) {
    ulvo::Client client(options());
    client.submit("report_all");
    EXPECT_TRUE(client.inProgress());
    const ulvo::Result result = client.wait(10s);
    EXPECT_EQ(result.command, "report_all");
    EXPECT_EQ(result.elements, kReportAll);
    EXPECT_FALSE(client.inProgress());
}

TEST_F(ClientTest, PollAnswersNothingWhileTheScriptRuns) {
    ulvo::Client client(options());
    client.submit("sleep_ms 500");
    EXPECT_FALSE(client.poll().has_value()) << "the script runs for 500 ms; the first poll comes at once";
    EXPECT_TRUE(client.inProgress());
    const ulvo::Result result = client.wait(10s);
    EXPECT_EQ(result.elements, (std::vector<Element>{{"slept", 500LL}}));
}

// A script error does not discard what was reported before it: the result holds both the elements
// and the error. run and wait return such a result, while runChecked throws it inside an
// EvalError.
TEST_F(ClientTest, FailingScriptCarriesItsErrorInBothModes) {
    ulvo::Client client(options());
    const std::vector<Element> before = {{"before", std::string("reported")}};

    const ulvo::Result blocking = client.run("fail_after_report");
    EXPECT_EQ(blocking.elements, before);
    EXPECT_EQ(blocking.error, std::optional<std::string>("it went wrong"));

    client.submit("fail_after_report");
    const ulvo::Result nonBlocking = client.wait(10s);
    EXPECT_EQ(nonBlocking.elements, before);
    EXPECT_EQ(nonBlocking.error, std::optional<std::string>("it went wrong"));

    try {
        client.runChecked("no_such_command");
        ADD_FAILURE() << "runChecked returned";
    } catch (const ulvo::EvalError& error) {
        EXPECT_EQ(error.result().error, std::optional<std::string>("invalid command name \"no_such_command\""));
    }
}

// The host's registration is shared by every client: a later client finds it
// done, and goes on.
TEST_F(ClientTest, LaterClientsFindTheHostRegistered) {
    {
        // The block closes the first client before the second connects, which shows that the
        // registration outlives the connection that made it.
        ulvo::Client first(options(10s, "first client"));
        EXPECT_FALSE(first.wasRegistered());
        EXPECT_EQ(first.run("cell_count")["cells"].asInteger(), 5);
    }
    ulvo::Client second(options(10s, "second client"));
    EXPECT_TRUE(second.wasRegistered());
    // The second client's own id is not taken up: the host still answers with the first one.
    EXPECT_EQ(second.registeredId(), "first client");
    EXPECT_EQ(second.run("cell_count")["cells"].asInteger(), 5);
    ulvo::Client third(options());
    EXPECT_TRUE(third.wasRegistered());
    // rfind with position 0 can match at the start alone, so this tests for a prefix.
    EXPECT_EQ(third.clientId().rfind("ulvo-client-", 0), 0u) << "the default identifier";
}

TEST_F(ClientTest, CommandTextsArriveIntact) {
    // Texts that could be mistaken for the structure of a request or a reply, or changed by
    // line-end translation. translateLineEnds would turn a raw carriage return into a line feed,
    // so the case with mixed line ends shows whether the client gets them through unchanged.
    struct {
        const char* why;
        std::string text;
    } cases[] = {
        {"markup and entities", "<a href='x'>&amp; &lt; \"q\" </command>"},
        {"an XML section end", "]]>"},
        {"non-ASCII text", "Grüße € 日本"},
        {"line ends of both kinds and a carriage return alone", "one\ntwo\r\nthree\rfour"},
        {"the reply's own closing tags", "</element>\n</result>\n"},
    };
    // One client serves all the cases, so a reply read too short or too far would also upset the
    // case after it.
    ulvo::Client client(options());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Tcl substitutes nothing between braces, so echo_text gets the text as written. A new
        // case needs balanced braces, or the script itself would break.
        const std::string script = "echo_text {" + c.text + "}";
        const ulvo::Result blocking = client.run(script);
        // The reply repeats the command unescaped inside a quoted attribute, so getting it back
        // whole is a test of its own.
        EXPECT_EQ(blocking.command, script);
        EXPECT_EQ(blocking.elements, (std::vector<Element>{{"text", c.text}}));
        client.submit(script);
        const ulvo::Result nonBlocking = client.wait(10s);
        EXPECT_EQ(nonBlocking.command, script);
        EXPECT_EQ(nonBlocking.elements, (std::vector<Element>{{"text", c.text}}));
    }
}

TEST_F(ClientTest, ValuesWithLineEndsAndLargeResults) {
    ulvo::Client client(options());
    const ulvo::Result lines = client.run("report_lines");
    // The host sends a line feed as CR LF, yet the client has to hand back the bare line feeds the
    // script reported.
    EXPECT_EQ(lines.elements, (std::vector<Element>{{"lines", std::string("first\nsecond\n")},
                                                    {"entries", Strings{"a\nb", "c"}}}));
    // 20000 entries of five letters make at least 100000 bytes of reply.
    const ulvo::Result big = client.run("qorsocketapi::result list big [lrepeat 20000 entry]");
    // ASSERT ends the test here if the element is missing, before the lookup below needs it.
    ASSERT_EQ(big.elements.size(), 1u);
    EXPECT_EQ(big["big"].asList(), Strings(20000, "entry"));
}

// A busy host sends nothing at all to a command: the client must come back
// with a time-out, not hang.
TEST_F(ClientTest, BusyHostIgnoresCommandsAndTheClientTimesOut) {
    // The script holds the host for 1500 ms. The two refused commands of the other client take
    // about 300 ms each, so both fall within that time.
    ulvo::Client owner(options());
    owner.submit("sleep_ms 1500");
    ulvo::Client other(options(300ms));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(other.run("cell_count"), ulvo::TimeoutError);
    // submit reports the same silence as BusyError, where run reports TimeoutError.
    EXPECT_THROW(other.submit("cell_count"), ulvo::BusyError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    // The owner's result has to be taken first: the host answers the other client again once it is
    // idle.
    EXPECT_EQ(owner.wait(10s).elements, (std::vector<Element>{{"slept", 1500LL}}));
    EXPECT_EQ(other.run("cell_count")["cells"].asInteger(), 5) << "the refused commands left nothing behind";
}

TEST_F(ClientTest, NothingIsSentThatAnIdleHostWouldNotAnswer) {
    ulvo::Client client(options(2s));
    EXPECT_THROW(client.poll(), ulvo::StateError);
    EXPECT_FALSE(client.kill()) << "an idle host would evaluate Kill as a script";
    // Query is a control word of the protocol, so the client refuses it as a script instead of
    // sending it.
    EXPECT_THROW(client.run("Query"), ulvo::StateError);
    // From here on the same check is made after a finished command: wait takes the result, and
    // poll is then as invalid as before the first submit.
    client.submit("cell_count");
    client.wait(10s);
    EXPECT_THROW(client.poll(), ulvo::StateError) << "the result has been taken";
    EXPECT_EQ(client.run("cell_count")["cells"].asInteger(), 5) << "no stray reply was waiting";
}

// Another connection's Kill leaves the host idle: the client's next Query
// gets no reply, which must show as a time-out.
TEST(ClientSilence, QueryThatGetsNoReplyTimesOut) {
    HostProcess host({"--no-sessions", "-v", testFile("clients/scripts/client_commands.tcl")});  // -v: the Kill shows on stderr
    ulvo::ClientOptions options;
    options.port = host.port();
    // Short, because the poll below is expected to use up the whole time-out.
    options.timeout = 300ms;
    ulvo::Client client(options);
    client.submit("sleep_ms 300");
    ulvo::RawConnection raw("127.0.0.1", host.port(), 2s);
    raw.send("<command>Kill</command>");
    // This wait fixes the order: the host must have handled the Kill before the poll sends its
    // Query, or the Query could still find the script running.
    ASSERT_TRUE(host.waitForStderr("Kill command is not implemented yet.", 5s));
    EXPECT_THROW(client.poll(), ulvo::TimeoutError);
    // A poll without a reply gives the command up, unlike a wait that times out, which keeps it in
    // progress.
    EXPECT_FALSE(client.inProgress());
}

TEST_F(ClientTest, KillGivesUpTheSubmittedCommand) {
    ulvo::Client client(options());
    client.submit("sleep_ms 200");
    // kill returns true here because a command was in progress; with none it returns false and
    // sends nothing.
    EXPECT_TRUE(client.kill());
    EXPECT_FALSE(client.inProgress());
    EXPECT_THROW(client.poll(), ulvo::StateError);
}

TEST_F(ClientTest, WaitThatTimesOutKeepsTheCommandInProgress) {
    ulvo::Client client(options());
    client.submit("sleep_ms 1000");
    // The 100 ms given here replace the client's 10 s for this wait, and the script needs 1000 ms.
    EXPECT_THROW(client.wait(100ms), ulvo::TimeoutError);
    EXPECT_TRUE(client.inProgress());
    EXPECT_THROW(client.run("cell_count"), ulvo::BusyError) << "refused without sending";
    // Neither the time-out nor the refused run has lost the result, which a later wait still gets.
    EXPECT_EQ(client.wait(10s).elements, (std::vector<Element>{{"slept", 1000LL}}));
}

// A blocking script that outlives its time-out answers later; that late reply
// must not be taken for the answer to the next script.
TEST_F(ClientTest, LateReplyOfATimedOutScriptIsSkipped) {
    ulvo::Client client(options());
    // The client stops waiting after 200 ms, so the reply to this script comes about 600 ms later,
    // while the next run is waiting for its own.
    EXPECT_THROW(client.run("sleep_ms 800", 200ms), ulvo::TimeoutError);
    const ulvo::Result next = client.run("cell_count");
    // A mix-up would show here as the command sleep_ms 800, with an element slept instead of
    // cells.
    EXPECT_EQ(next.command, "cell_count");
    EXPECT_EQ(next["cells"].asInteger(), 5);
}

TEST_F(ClientTest, ScriptsTheProtocolCannotCarryAreRefusedBeforeSending) {
    ulvo::Client client(options());
    // The length 13 is needed to keep the NUL: without it the string would end after the first 11
    // characters and hold nothing that has to be refused.
    EXPECT_THROW(client.run(std::string("echo_text a\0b", 13)), std::invalid_argument);
    EXPECT_EQ(client.run("cell_count")["cells"].asInteger(), 5);
}

TEST_F(ClientTest, SixtyFourBitIntegersAreReadExactly) {
    ulvo::Client client(options());
    // The two ends of the 64-bit range, and a number above 2147483647, the largest that 32 signed
    // bits hold. A detour through int or double would change at least one of them.
    const ulvo::Result result =
        client.run("qorsocketapi::result int max 9223372036854775807; qorsocketapi::result int min "
                   "-9223372036854775808; qorsocketapi::result int big 3000000000");
    EXPECT_EQ(result.elements, (std::vector<Element>{{"max", std::numeric_limits<long long>::max()},
                                                     {"min", std::numeric_limits<long long>::min()},
                                                     {"big", 3000000000LL}}));
}

// A client leaves with its command submitted: the host must not be left
// holding a result that nobody collects.
TEST_F(ClientTest, ClosingWithACommandInProgressLeavesTheHostFree) {
    {
        ulvo::Client leaving(options());
        leaving.submit("sleep_ms 100");
    }  // the command ends within closeWait: its result is taken
    // An uncollected result would keep the host from answering, and this client's run would then
    // time out after 2 s.
    ulvo::Client next(options(2s));
    EXPECT_EQ(next.run("cell_count")["cells"].asInteger(), 5);

    ulvo::ClientOptions quick = options();
    // Shorter than the 600 ms script, so close cannot wait for the result and takes the other way
    // out.
    quick.closeWait = 100ms;
    ulvo::Client slow(quick);
    slow.submit("sleep_ms 600");
    slow.close();  // still running after closeWait: killed
    EXPECT_FALSE(slow.connected());
    EXPECT_THROW(next.collect(300ms), ulvo::TimeoutError) << "Kill left nothing to collect";
}

TEST_F(ClientTest, CollectTakesWhatAnotherConnectionLeftBehind) {
    // The quote followed by '>' looks like the end of the reply's opening tag, where the command
    // stands unescaped. The 200 ms delay keeps the script running while the connection that sent
    // it closes.
    const std::string script = "after 200; echo_text {it's '>\n done}";
    {
        // A raw connection, because an ulvo::Client would collect or kill its command on closing
        // and leave nothing behind.
        ulvo::RawConnection leaver = session::registeredConnection(host.port(), "leaver");
        const std::string ack = wire_text::acknowledgement(script);
        ASSERT_EQ(session::exchange(leaver, wire_text::noblock(script), ack), ack);
    }
    ulvo::Client client(options());
    // The host does not answer a new command until the waiting result has been collected.
    EXPECT_THROW(client.run("cell_count", 300ms), ulvo::TimeoutError) << "the host holds the result";
    const ulvo::Result result = client.collect(10s);
    EXPECT_EQ(result.command, script) << "the command is read from the reply, quote and '>' inside it";
    EXPECT_EQ(result.elements, (std::vector<Element>{{"text", std::string("it's '>\n done")}}));
    EXPECT_EQ(client.run("cell_count")["cells"].asInteger(), 5);
    try {
        // With the result taken, the host has nothing to give, and the error must say so rather
        // than look like a slow host.
        client.collect(300ms);
        ADD_FAILURE() << "collected from an idle host";
    } catch (const ulvo::TimeoutError& error) {
        EXPECT_NE(std::string(error.what()).find("nothing to collect"), std::string::npos) << error.what();
    }
    client.submit("sleep_ms 50");
    EXPECT_EQ(client.collect(10s).elements, (std::vector<Element>{{"slept", 50LL}})) << "its own, as wait() does";
}

TEST(ClientRefusal, TooLongRequestLeavesTheClientDisconnected) {
    HostProcess host({"-q", "--max-packet", "100", testFile("../examples/demo.tcl")});
    ulvo::ClientOptions options;
    options.port = host.port();
    ulvo::Client client(options);
    // The script alone has 209 characters, well over the 100 bytes allowed, even before the client
    // wraps it in a command element.
    EXPECT_THROW(client.run("set text " + std::string(200, 'x')), ulvo::RefusedError);
    EXPECT_FALSE(client.connected()) << "the host closes the connection after this refusal";
}

TEST(ClientConnect, NoHostIsAConnectionError) {
    // A port that was free a moment ago: nothing listens on it.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so bind picks a free one, and getsockname then writes it into address. The
    // socket is closed before the client tries that port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    ulvo::ClientOptions options;
    options.port = ntohs(address.sin_port);
    options.timeout = 2s;
    // The braces matter: with parentheses, the statement would declare a variable named options
    // instead of constructing a client from the existing one.
    EXPECT_THROW(ulvo::Client{options}, ulvo::ConnectionError);
}

// A listening socket on a free loopback port, for a scripted host; address
// gets its port. -1 when it cannot be made.
int listenOnLoopback(sockaddr_in* address) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    *address = sockaddr_in{};
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof *address;
    // The steps run in order and stop at the first that fails, so a failed socket never reaches
    // bind. On success the caller owns the descriptor and has to close it.
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(address), sizeof *address) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(address), &length) != 0) {
        if (listener >= 0) ::close(listener);
        return -1;
    }
    return listener;
}

TEST(ClientConnect, SomethingElseOnThePortIsAProtocolErrorWithItsBytes) {
    sockaddr_in address{};
    const int listener = listenOnLoopback(&address);
    ASSERT_GE(listener, 0);
    // The socket is listening already, so the client's connection is queued even when it comes
    // before this thread reaches accept.
    std::thread server([listener] {
        const int peer = ::accept(listener, nullptr, nullptr);
        if (peer < 0) return;
        const char greeting[] = "SSH-2.0-OpenSSH_9.2\r\n";
        // The length leaves out the terminating NUL, which would otherwise show up in the bytes
        // compared below.
        [[maybe_unused]] const ssize_t sent = ::send(peer, greeting, sizeof greeting - 1, 0);
        char sink[256];
        // Waits for the client's first bytes, or for its close, before closing. Closing a socket
        // with unread input can reset the connection and lose the greeting before the client has
        // read it.
        [[maybe_unused]] const ssize_t got = ::recv(peer, sink, sizeof sink, 0);
        ::close(peer);
    });
    ulvo::ClientOptions options;
    options.port = ntohs(address.sin_port);
    options.timeout = 2s;
    try {
        ulvo::Client client(options);
        ADD_FAILURE() << "connected";
    } catch (const ulvo::ProtocolError& error) {
        EXPECT_EQ(error.raw(), "SSH-2.0-OpenSSH_9.2\r\n");
    }
    // A thread that is still joinable when it is destroyed ends the process, so the join has to
    // come before the end of the test.
    server.join();
    ::close(listener);
}

// The late reply of a timed-out script and the reply of the next script can
// arrive in one read. Read as one reply, they would be the late one, with the
// next reply inside an element's name; the client takes them as the two they
// are. A scripted host sends them together.
TEST(ClientLateReply, ArrivingTogetherWithTheNextReplyIsSkipped) {
    sockaddr_in address{};
    const int listener = listenOnLoopback(&address);
    ASSERT_GE(listener, 0);
    // A small version 1.0 host for one connection. It accepts the handshake, stays silent on
    // sleep_ms 800, and answers any other command with the late reply and that command's own reply
    // together.
    std::thread server([listener] {
        const int peer = ::accept(listener, nullptr, nullptr);
        if (peer < 0) return;
        std::string input;
        // The next request's command text; "" once the client has gone.
        const auto nextCommand = [&]() -> std::string {
            // TCP keeps no packet borders, so a request may take several reads. The limit stops
            // the loop from running on if no end tag comes.
            for (int reads = 0; reads < 1000; ++reads) {
                const std::size_t end = input.find("</command>");
                if (end != std::string::npos) {
                    // Searches back from the end tag for the '>' of the opening tag, so the
                    // command may not contain one itself. For a command element without attributes
                    // that holds cell_count, the '>' is at 8, start is 9 and end is 19.
                    const std::size_t start = input.rfind('>', end) + 1;
                    std::string command = input.substr(start, end - start);
                    // 10 is the length of the end tag. Bytes after it stay in input for the next
                    // call.
                    input.erase(0, end + 10);
                    return command;
                }
                char buffer[512];
                const ssize_t got = ::recv(peer, buffer, sizeof buffer, 0);
                if (got <= 0) return "";
                input.append(buffer, static_cast<std::size_t>(got));
            }
            return "";
        };
        const auto sendAll = [peer](const std::string& bytes) {
            // MSG_NOSIGNAL makes a send to a client that has gone fail with an error instead of
            // raising SIGPIPE, which would end the test process.
            [[maybe_unused]] const ssize_t sent = ::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        };
        for (std::string command = nextCommand(); !command.empty(); command = nextCommand()) {
            if (command.rfind("version ", 0) == 0 || command.rfind("pleq ", 0) == 0) {
                sendAll("<result type='res' command='" + command + "'><element>Success!</element></result>");
            } else if (command == "sleep_ms 800") {
                // Answered only together with the next script's reply.
            } else {
                // One send for both replies, the late one first, so that the client can find them
                // in a single read.
                sendAll(wire_text::resultReply("sleep_ms 800", wire_text::intElement("slept", "800")) +
                        wire_text::resultReply(command, wire_text::intElement("cells", "5")));
            }
        }
        ::close(peer);
    });
    ulvo::ClientOptions options;
    options.port = ntohs(address.sin_port);
    options.timeout = 5s;
    options.trySessions = false;  // the scripted host speaks version 1.0 only
    // Exceptions are caught here because one that left the test would destroy the server thread
    // before its join.
    try {
        ulvo::Client client(options);
        // The scripted host sends nothing for this command, so the time-out does not depend on how
        // fast the machine is.
        EXPECT_THROW(client.run("sleep_ms 800", 200ms), ulvo::TimeoutError);
        const ulvo::Result next = client.run("cell_count");
        EXPECT_EQ(next.command, "cell_count");
        EXPECT_EQ(next["cells"].asInteger(), 5);
    } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
    }
    server.join();
    ::close(listener);
}

}  // namespace
