// What ulvo-host's log shows of a session at each level: by default only the
// server's start and stop and one line for each connection (accepted,
// refused with the reason, closed); with -v every request's messages too;
// with -v -v or --debug the debug messages besides.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "ForeignClient.h"
#include "ProtocolFixture.h"

namespace {

using namespace protocol;
using session::pollForResult;
using session::readReply;

// ulvo-host's log levels, lowest first.
enum class LogLevel { Default, Verbose, Debug };

// The module's message prefix, without the source position that moves
// whenever the module's code does.
std::string withoutPositions(const std::string& log) {
    return std::regex_replace(log, std::regex("\\[ULVO (status|error) [A-Za-z]+\\.cpp:[0-9]+ [^\\] ]+\\] "),
                              "[ULVO $1] ");
}

// A client of the user "nobody", refused by the host; false when this
// process cannot become that user.
bool refuseNobody(const testing_support::HostProcess& host) {
    const passwd* nobody = getpwnam("nobody");
    if (geteuid() != 0 || nobody == nullptr) return false;
    foreign::Place place;
    place.switchUser = true;
    place.uid = nobody->pw_uid;
    place.gid = nobody->pw_gid;
    const std::string refusal = errorReply("This client is not allowed to connect here.", "");
    const foreign::Exchange got =
        foreign::exchangeFrom(place, kLoopback, host.port(), handshake("version v1.0"), refusal.size(), 10s);
    EXPECT_EQ(got.received, refusal) << got.failure << host.stderrText();
    return true;
}

// What a session leaves in the log, and the lines it must show.
struct SessionLog {
    std::string log;
    std::vector<std::string> connectionLines;
};

// Two clients of the host's own user, one after the other, and one of
// "nobody" between them (when this process may become nobody); then the
// host is stopped. The first registers and runs blocking, failing and
// non-blocking commands; the second finds the handshake settled.
SessionLog runSession(const std::vector<std::string>& args) {
    SessionLog session;
    testing_support::HostProcess host(args);
    const std::string prefix = "[ULVO status] ";
    session.connectionLines.push_back(prefix + "Opened an ulvo api remote connection at port: " +
                                      std::to_string(host.port()) + "\n");
    {
        auto first = connectTo(host);
        session.connectionLines.push_back(prefix + acceptedLine(localPort(first)));
        registerClient(first);
        EXPECT_EQ(exchange(first, blocking("set x 1"), resultReply("set x 1", "")), resultReply("set x 1", ""));
        first.send(blocking("error boom"));
        readReply(first);
        first.send(noblock("set y 2"));
        readReply(first);
        pollForResult(first, 10ms, kReplyTimeout);
    }
    session.connectionLines.push_back(prefix + kEofLine);
    EXPECT_TRUE(waitForCount(host, kEofLine, 1, kReplyTimeout)) << host.stderrText();
    if (refuseNobody(host)) {
        const passwd* nobody = getpwnam("nobody");
        session.connectionLines.push_back(prefix + "Refused a ULVO remote connection from 127.0.0.1 on port P: its "
                                          "socket belongs to user " + std::to_string(nobody->pw_uid) +
                                          " (nobody), who is not allowed.\n");
        EXPECT_TRUE(host.waitForStderr("(nobody), who is not allowed.\n", kReplyTimeout)) << host.stderrText();
    } else {
        std::cout << "[ note     ] no refused client of nobody: that needs root and the user nobody\n";
    }
    {
        auto second = connectTo(host);
        session.connectionLines.push_back(prefix + acceptedLine(localPort(second)));
        const std::string version = errorReply(kVersionAlreadySet, "version v1.0");
        EXPECT_EQ(exchange(second, handshake("version v1.0"), version), version);
        const std::string id = errorReply(kIdAlreadySet, "pleq second");
        EXPECT_EQ(exchange(second, handshake("pleq second"), id), id);
        EXPECT_EQ(exchange(second, blocking("set z 3"), resultReply("set z 3", "")), resultReply("set z 3", ""));
    }
    session.connectionLines.push_back(prefix + kEofLine);
    EXPECT_TRUE(waitForCount(host, kEofLine, 2, kReplyTimeout)) << host.stderrText();
    EXPECT_EQ(host.stop(SIGTERM), 0) << host.stderrText();
    session.connectionLines.push_back(prefix + "Closed ULVO remote connection\n");
    // The refused client's port is its child's own: not known here.
    session.log = std::regex_replace(withoutPositions(host.stderrText()),
                                     std::regex("(Refused a ULVO remote connection from 127\\.0\\.0\\.1 on port )[0-9]+"),
                                     "$1P");
    return session;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line;
    return text;
}

// Lines of a session's log, each with the level from which it shows.
struct Needle {
    const char* text;
    LogLevel level;
};

const Needle kNeedles[] = {
    {"Command is  =  set x 1 ", LogLevel::Verbose},
    {"Command is  =  Query ", LogLevel::Verbose},
    {"] Error Evaluating Command\n", LogLevel::Verbose},
    {"] boom\n    while executing\n", LogLevel::Verbose},
    {"] Created a new thread....\n", LogLevel::Verbose},
    {"] Protocol Version Number has already been set! It cannot be changed now. \n", LogLevel::Verbose},
    {"] pleq ID has already been set! It cannot be changed now. \n", LogLevel::Verbose},
    {"ulvo-host: largest reply sent: 0 bytes (0: no limit)\n", LogLevel::Verbose},
    {"[debug] SocketApiUtils::Received -1 from getpkt, pkt:\n", LogLevel::Debug},
};

struct LevelCase {
    const char* name;
    std::vector<std::string> args;
    LogLevel shown;
};

void PrintTo(const LevelCase& c, std::ostream* out) { *out << c.name; }

class HostLog : public ::testing::TestWithParam<LevelCase> {};

TEST_P(HostLog, SessionShowsItsLevelsLines) {
    const LevelCase& c = GetParam();
    const SessionLog session = runSession(c.args);
    if (c.shown == LogLevel::Default) {
        EXPECT_EQ(session.log, joined(session.connectionLines));
    }
    std::size_t from = 0;
    for (const std::string& line : session.connectionLines) {
        const std::size_t at = session.log.find(line, from);
        EXPECT_NE(at, std::string::npos) << "missing, or out of order: " << line << "\n" << session.log;
        if (at != std::string::npos) from = at + line.size();
    }
    for (const Needle& needle : kNeedles) {
        const bool shown = needle.level <= c.shown;
        EXPECT_EQ(session.log.find(needle.text) != std::string::npos, shown)
            << (shown ? "missing: " : "shown: ") << needle.text << "\n" << session.log;
    }
}

const LevelCase kLevelCases[] = {
    {"Default", {}, LogLevel::Default},
    {"Verbose", {"-v"}, LogLevel::Verbose},
    {"VerboseTwice", {"-v", "-v"}, LogLevel::Debug},
    {"Debug", {"--debug"}, LogLevel::Debug},
};

INSTANTIATE_TEST_SUITE_P(HostLog, HostLog, ::testing::ValuesIn(kLevelCases), CaseName());

}  // namespace
