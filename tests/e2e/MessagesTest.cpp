// The messages a connection leaves in the host's message reporter (ulvo-host
// writes them to stderr as "[ULVO status File.cpp:LINE REVISION] text"):
// acceptance with the client's own address and port, the "Command is" line
// for every parsed request, the log line of every error reply, end of file,
// and the debug line of an empty read.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "ProtocolFixture.h"

namespace {

using namespace protocol;

TEST(Messages, OpeningNamesThePortActuallyBound) {
    auto host = startHost();
    const std::string line = "Opened an ulvo api remote connection at port: " + std::to_string(host.port()) + "\n";
    EXPECT_TRUE(host.waitForStderr(line, kReplyTimeout)) << host.stderrText();
}

TEST(Messages, AcceptanceNamesEachClientsAddressAndPort) {
    auto host = startHost();
    auto first = connectTo(host);
    auto second = connectTo(host);
    const int firstPort = localPort(first);
    const int secondPort = localPort(second);
    ASSERT_GT(firstPort, 0);
    ASSERT_NE(firstPort, secondPort);
    EXPECT_TRUE(host.waitForStderr(acceptedLine(firstPort), kReplyTimeout)) << host.stderrText();
    EXPECT_TRUE(host.waitForStderr(acceptedLine(secondPort), kReplyTimeout)) << host.stderrText();

    const std::regex prefixed("\\[ULVO status [A-Za-z]+\\.cpp:[0-9]+ [^\\] ]+\\] " +
                              std::string("Accepted a new ULVO remote connection from 127\\.0\\.0\\.1 on port ") +
                              std::to_string(firstPort) + "\\.\n");
    EXPECT_TRUE(std::regex_search(host.stderrText(), prefixed))
        << "a status message with category, source position and revision:\n"
        << host.stderrText();
}

// Every request that is parsed is logged once, before the handshake judges
// it: handshakes, refused commands and evaluated ones alike. The log line of
// an error reply follows it.
struct LoggedCase {
    const char* name;
    std::string request;
    std::string command;     // the text of the "Command is" line
    std::string errorLog;    // the error reply's log line, or "" for none
    bool registerFirst;
};

void PrintTo(const LoggedCase& c, std::ostream* out) { *out << c.name; }

class CommandLog : public ::testing::TestWithParam<LoggedCase> {};

TEST_P(CommandLog, RequestIsLoggedOnceBeforeItsError) {
    const LoggedCase& c = GetParam();
    auto host = startHost();
    auto connection = connectTo(host);
    if (c.registerFirst) registerClient(connection);
    connection.send(c.request);
    connection.readUntil("</result>", kReplyTimeout);

    const std::string line = commandLogLine(c.command);
    ASSERT_TRUE(host.waitForStderr(line, kReplyTimeout)) << host.stderrText();
    if (!c.errorLog.empty()) {
        ASSERT_TRUE(host.waitForStderr(c.errorLog, kReplyTimeout)) << host.stderrText();
    }
    const std::string messages = host.stderrText();
    EXPECT_EQ(countOf(messages, line), 1u) << messages;
    if (!c.errorLog.empty()) {
        EXPECT_EQ(countOf(messages, c.errorLog), 1u) << messages;
        EXPECT_LT(messages.find(line), messages.find(c.errorLog)) << "logged before it is judged";
    }
}

const LoggedCase kLoggedCases[] = {
    {"AcceptedHandshake", handshake("version v1.0"), "version v1.0", "", false},
    {"RefusedCommand", blocking("set x 1"), "set x 1", std::string("] ") + kVersionFirst + " \n", false},
    {"RefusedNoblock", noblock("Query"), "Query", std::string("] ") + kVersionFirst + " \n", false},
    {"UnsupportedVersionLiterally", handshake("version %s"), "version %s",
     "] " + unsupportedVersion("%s") + " \n", false},
    {"DecodedText", blocking("set x {a<b}"), "set x {a<b}", std::string("] ") + kVersionFirst + " \n", false},
    {"EvaluatedCommand", blocking("set x 1"), "set x 1", "", true},
    {"EmptyHandshakeWhenRegistered", handshake(""), "", std::string("] ") + kInvalidHandshake + " \n", true},
};

INSTANTIATE_TEST_SUITE_P(Messages, CommandLog, ::testing::ValuesIn(kLoggedCases), CaseName());

// A request the reader cannot read has no command text: only its error is logged.
TEST(Messages, MalformedRequestLogsOnlyItsError) {
    auto host = startHost();
    auto connection = connectTo(host);
    EXPECT_EQ(exchange(connection, "<command>a & b</command>", notACommandReply()), notACommandReply());
    ASSERT_TRUE(host.waitForStderr(std::string("] ") + kNotACommand + " \n", kReplyTimeout)) << host.stderrText();
    EXPECT_EQ(host.stderrText().find("Command is"), std::string::npos);
}

// End of file shows as "EOF stream..", once per connection; with -v the
// empty read that comes before it shows as a debug message, without -v not.
struct EndCase {
    const char* name;
    std::vector<std::string> args;
    bool debugShown;
};

void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

class EndOfStream : public ::testing::TestWithParam<EndCase> {};

TEST_P(EndOfStream, DisconnectIsReported) {
    const EndCase& c = GetParam();
    auto host = startHost(c.args);
    {
        auto connection = connectTo(host);
        settleVersion(connection);
    }
    ASSERT_TRUE(waitForCount(host, kEofLine, 1, kReplyTimeout)) << host.stderrText();
    {
        // Closed once accepted: a client gone before the host could tell who
        // owned it is refused instead.
        auto second = connectTo(host);
        ASSERT_TRUE(waitForCount(host, "Accepted a new ULVO remote connection", 2, kReplyTimeout))
            << host.stderrText();
    }
    ASSERT_TRUE(waitForCount(host, kEofLine, 2, kReplyTimeout)) << host.stderrText();
    const std::string messages = host.stderrText();
    EXPECT_EQ(countOf(messages, kEofLine), 2u) << messages;
    const std::string debugLine = "SocketApiUtils::Received -1 from getpkt, pkt:\n";
    if (c.debugShown) {
        EXPECT_EQ(countOf(messages, debugLine), 2u) << "one empty read per connection\n" << messages;
        EXPECT_LT(messages.find(debugLine), messages.find(kEofLine)) << "the empty read comes first";
    } else {
        EXPECT_EQ(messages.find(debugLine), std::string::npos) << messages;
    }
}

const EndCase kEndCases[] = {
    {"Default", {}, false},
    {"Verbose", {"-v"}, true},
};

INSTANTIATE_TEST_SUITE_P(Messages, EndOfStream, ::testing::ValuesIn(kEndCases), CaseName());

}  // namespace
