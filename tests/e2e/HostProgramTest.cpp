// ulvo-host as its users and scripts meet it: the one line it prints once it
// listens, its exit status for each way it ends, the scripts it sources, and
// what it says on stderr.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <string>
#include <vector>

#include "BusyPort.h"
#include "ProtocolFixture.h"
#include "ProtocolProgram.h"

namespace {

using namespace protocol;

constexpr Millis kExitTimeout = 15s;

using testing_support::BusyPort;

std::vector<std::string> hostArgs(std::vector<std::string> args) {
    args.insert(args.begin(), ULVO_HOST_PATH);
    return args;
}

int portOf(const std::string& line) { return std::stoi(line.substr(line.rfind(':') + 1)); }

// The host prints exactly one line once it listens, with the port it bound,
// and serves on that port until it is stopped.
TEST(HostProgram, PrintsOneListeningLine) {
    ChildProgram host(hostArgs({"--port", "0"}));
    ASSERT_TRUE(host.waitForOut("\n", kReplyTimeout)) << host.err();
    const std::string out = host.out();
    ASSERT_TRUE(std::regex_match(out, std::regex("listening on 127\\.0\\.0\\.1:[1-9][0-9]*\n"))) << out;

    ulvo::RawConnection connection(kLoopback, portOf(out.substr(0, out.size() - 1)), kConnectTimeout);
    const std::string expected = successReply("version v1.0");
    EXPECT_EQ(exchange(connection, handshake("version v1.0"), expected), expected);

    EXPECT_EQ(host.stop(SIGTERM), 0);
    EXPECT_EQ(host.out(), out) << "nothing more on stdout, ever";
}

// SIGTERM, SIGINT and SIGHUP end the host normally: it closes the server and
// exits 0, with or without a client connected.
struct StopCase {
    const char* name;
    int signal;
    bool clientConnected;
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class Stop : public ::testing::TestWithParam<StopCase> {};

TEST_P(Stop, SignalEndsTheHostWithStatusZero) {
    const StopCase& c = GetParam();
    testing_support::HostProcess host;
    ulvo::RawConnection connection;
    if (c.clientConnected) {
        connection = connectTo(host);
        registerClient(connection);
    }
    EXPECT_EQ(host.stop(c.signal, kExitTimeout), 0) << host.stderrText();
    EXPECT_NE(host.stderrText().find("Closed ULVO remote connection\n"), std::string::npos) << host.stderrText();
}

const StopCase kStopCases[] = {
    {"Sigterm", SIGTERM, false},
    {"Sigint", SIGINT, false},
    {"SigtermWithClient", SIGTERM, true},
    {"SigintWithClient", SIGINT, true},
    {"Sighup", SIGHUP, false},
    {"SighupWithClient", SIGHUP, true},
};

INSTANTIATE_TEST_SUITE_P(HostProgram, Stop, ::testing::ValuesIn(kStopCases), CaseName());

// A port in use: the module's error message, the reason it gives, no
// listening line, status 1. Quiet mode hides status messages, never errors.
struct BusyCase {
    const char* name;
    std::vector<std::string> extraArgs;
};

void PrintTo(const BusyCase& c, std::ostream* out) { *out << c.name; }

class BusyPortRefused : public ::testing::TestWithParam<BusyCase> {};

TEST_P(BusyPortRefused, ErrorMessageAndStatusOne) {
    BusyPort busy;
    std::vector<std::string> args{"--port", std::to_string(busy.port())};
    args.insert(args.end(), GetParam().extraArgs.begin(), GetParam().extraArgs.end());
    const ProgramRun run = runProgram(hostArgs(args), kExitTimeout);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out, "") << "no listening line";
    const std::string message = "\nUnable to open ULVO remote Server at port: " + std::to_string(busy.port()) +
                                " \n Port is probably in use. Please try another port.\n";
    EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
    const std::string reason = "\nulvo-host: cannot open the server on port " + std::to_string(busy.port()) +
                               ": port " + std::to_string(busy.port()) + " on 127.0.0.1 is in use\n";
    EXPECT_NE(run.err.find(reason), std::string::npos) << run.err;
}

const BusyCase kBusyCases[] = {
    {"Default", {}},
    {"Quiet", {"-q"}},
};

INSTANTIATE_TEST_SUITE_P(HostProgram, BusyPortRefused, ::testing::ValuesIn(kBusyCases), CaseName());

TEST(HostProgram, QuietHidesStatusMessages) {
    ChildProgram host(hostArgs({"--port", "0", "-q"}));
    ASSERT_TRUE(host.waitForOut("\n", kReplyTimeout)) << host.err();
    {
        ulvo::RawConnection connection(kLoopback, portOf(host.out()), kConnectTimeout);
        const std::string expected = errorReply(kVersionFirst, "set x 1");
        EXPECT_EQ(exchange(connection, blocking("set x 1"), expected), expected);
    }
    EXPECT_EQ(host.stop(SIGTERM), 0);
    EXPECT_EQ(host.err(), "") << "every message of this run is a status message";
}

TEST(HostProgram, HelpExitsZero) {
    for (const char* option : {"--help", "-h"}) {
        const ProgramRun run = runProgram(hostArgs({option}), kExitTimeout);
        EXPECT_EQ(run.status, 0) << option;
        EXPECT_EQ(run.out.rfind("usage: ulvo-host", 0), 0u) << option << ": " << run.out;
        EXPECT_EQ(run.out.find("listening on"), std::string::npos) << "help serves nothing";
        EXPECT_NE(run.out.find("\n  --version "), std::string::npos) << run.out;
    }
}

TEST(HostProgram, VersionIsOneLine) {
    const ProgramRun run = runProgram(hostArgs({"--version"}), kExitTimeout);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "ulvo-host 1.0.0\n");
    EXPECT_EQ(run.err, "");
}

// Scripts are sourced in order before the server opens; a failing one ends
// the host with status 2 and the Tcl error on stderr, before it listens.
TEST(HostProgram, ScriptErrorExitsTwo) {
    TempFile good(".tcl", "proc helper {} { return ok }\n");
    TempFile bad(".tcl", "helper\nerror \"broken host script\"\n");
    const ProgramRun run = runProgram(hostArgs({"--port", "0", good.path(), bad.path()}), kExitTimeout);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.out, "") << "the server never opened";
    EXPECT_NE(run.err.find("broken host script"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(bad.path()), std::string::npos) << "names the failing script: " << run.err;
}

TEST(HostProgram, MissingScriptExitsTwo) {
    const ProgramRun run = runProgram(hostArgs({"--port", "0", "/nonexistent/host-script.tcl"}), kExitTimeout);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.out, "");
}

// The commands of a sourced script are there for clients to use.
TEST(HostProgram, SourcedScriptServesClients) {
    TempFile script(".tcl", "proc greet {who} { qorsocketapi::result str greeting \"hello $who\" }\n");
    testing_support::HostProcess host({script.path()});
    auto connection = connectTo(host);
    registerClient(connection);
    const std::string expected = resultReply("greet host", strElement("greeting", "hello host"));
    EXPECT_EQ(exchange(connection, blocking("greet host"), expected), expected);
}

// A command line the host cannot start with: one line on stderr, status 2,
// nothing served. An option's value is never taken from the next option or
// from a script's path.
struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    std::string line;
};

void PrintTo(const UsageCase& c, std::ostream* out) { *out << c.name; }

class UsageError : public ::testing::TestWithParam<UsageCase> {};

TEST_P(UsageError, OneLineAndStatusTwo) {
    const ProgramRun run = runProgram(hostArgs(GetParam().args), kExitTimeout);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "ulvo-host: " + GetParam().line + "\n");
}

const std::string kSeeHelp = "; see ulvo-host --help";
const std::string kPortNeeds = "--port needs a port number (0 to 65535)" + kSeeHelp;
const std::string kListenNeeds = "--listen needs an address" + kSeeHelp;
const std::string kMaxReplyNeeds = "--max-reply needs a size in bytes (0 for no limit)" + kSeeHelp;
const std::string kServeEventsNeeds = "--serve-events needs a number of milliseconds (0 to 60000)" + kSeeHelp;
const std::string kScript = testing_support::testFile("e2e/scripts/results.tcl");

const UsageCase kUsageCases[] = {
    {"UnknownOption", {"--bogus"}, "unknown option --bogus" + kSeeHelp},
    {"PortNotANumber", {"--port", "abc"}, kPortNeeds},
    {"PortOutOfRange", {"--port", "65536"}, kPortNeeds},
    {"PortMissing", {"--port"}, kPortNeeds},
    {"PortFollowedByAnOption", {"--port", "-q"}, kPortNeeds},
    {"ListenEmpty", {"--listen", ""}, kListenNeeds},
    {"ListenMissing", {"--listen"}, kListenNeeds},
    {"ListenFollowedByAnOption", {"--listen", "--port", "0"}, kListenNeeds},
    {"ListenFollowedByAScript", {"--port", "0", "--listen", kScript},
     "--listen needs an address before the scripts, not the file " + kScript},
    {"ListenNotAnAddress", {"--port", "0", "--listen", "999.1.1.1"},
     "--listen 999.1.1.1 is not an address: Name or service not known"},
    {"ListenNotOnThisMachine", {"--port", "0", "--listen", "192.0.2.1", "--allow", "192.0.2.0/24"},
     "--listen 192.0.2.1 is not an address of this machine: Cannot assign requested address"},
    {"AllowMissing", {"--allow"}, "--allow needs a list of addresses, or any" + kSeeHelp},
    {"AllowUserMissing", {"--allow-user"}, "--allow-user needs a user name or uid" + kSeeHelp},
    {"NotifierMissing", {"--notifier"}, "--notifier needs epoll or tcl" + kSeeHelp},
    {"MaxPacketMissing", {"--max-packet"}, "--max-packet needs a size in bytes (16 to 1073741824)" + kSeeHelp},
    {"MaxConnectionsMissing", {"--max-connections"}, "--max-connections needs a count (1 to 100000)" + kSeeHelp},
    {"SendTimeoutMissing", {"--send-timeout"}, "--send-timeout needs a number of seconds (1 to 86400)" + kSeeHelp},
    {"MaxReplyMissing", {"--max-reply"}, kMaxReplyNeeds},
    {"MaxReplyNegative", {"--max-reply", "-1"}, kMaxReplyNeeds},
    {"MaxReplyWithAUnit", {"--max-reply", "1k"}, kMaxReplyNeeds},
    {"ServeEventsMissing", {"--serve-events"}, kServeEventsNeeds},
    {"ServeEventsNegative", {"--serve-events", "-1"}, kServeEventsNeeds},
    {"ServeEventsTooLong", {"--serve-events", "60001"}, kServeEventsNeeds},
    {"ServeEventsWithAUnit", {"--serve-events", "20ms"}, kServeEventsNeeds},
};

INSTANTIATE_TEST_SUITE_P(HostProgram, UsageError, ::testing::ValuesIn(kUsageCases), CaseName());

// --max-reply and --serve-events reach the module's settings, which the
// host reads back with -v; without them, no reply limit and 20 ms.
TEST(HostProgram, OptionsReachTheSettings) {
    const std::string reply = "ulvo-host: largest reply sent: ";
    const std::string events = "ulvo-host: host events served every ";
    const struct {
        std::vector<std::string> args;
        std::string line;
    } rows[] = {
        {{"-v", "--max-reply", "4096"}, reply + "4096 bytes (0: no limit)\n"},
        {{"-v"}, reply + "0 bytes (0: no limit)\n"},
        {{"-v", "--max-reply", "0"}, reply + "0 bytes (0: no limit)\n"},
        {{"-v", "--serve-events", "50"}, events + "50 ms while a non-blocking command runs (0: never)\n"},
        {{"-v", "--serve-events", "0"}, events + "0 ms while a non-blocking command runs (0: never)\n"},
        {{"-v"}, events + "20 ms while a non-blocking command runs (0: never)\n"},
    };
    for (const auto& row : rows) {
        testing_support::HostProcess host(row.args);
        EXPECT_NE(host.stderrText().find(row.line), std::string::npos) << host.stderrText();
    }
}

// An IPv4 address written as IPv6 (mapped) is listened on, and a client of
// the IPv4 address is served.
TEST(HostProgram, ListensOnAMappedIpv4Address) {
    testing_support::HostProcess host({"--listen", "::ffff:127.0.0.1"});
    EXPECT_EQ(host.firstLine(), "listening on ::ffff:127.0.0.1:" + std::to_string(host.port()));
    ulvo::RawConnection connection(kLoopback, host.port(), kConnectTimeout);
    const std::string expected = successReply("version v1.0");
    EXPECT_EQ(exchange(connection, handshake("version v1.0"), expected), expected);
}

// Listening on every interface for everyone is the user's explicit choice,
// and the host says what it means. The host is stopped as soon as it has been checked.
TEST(HostProgram, ListenEverywhereWarns) {
    ChildProgram host(hostArgs({"--port", "0", "--listen", "*", "--allow", "any"}));
    ASSERT_TRUE(host.waitForOut("\n", kReplyTimeout)) << host.err();
    const std::string out = host.out();
    EXPECT_TRUE(std::regex_match(out, std::regex("listening on \\*:[1-9][0-9]*\n"))) << out;
    EXPECT_EQ(host.stop(SIGTERM), 0);
    const std::string err = host.err();
    EXPECT_NE(err.find("warning"), std::string::npos) << err;
    EXPECT_NE(err.find("every interface"), std::string::npos) << err;
    EXPECT_NE(err.find("can run commands in this process"), std::string::npos) << err;
    EXPECT_NE(err.find("port " + std::to_string(portOf(out)) + " "), std::string::npos)
        << "the warning names the port that is exposed, not the 0 asked for: " << err;
}

TEST(HostProgram, LoopbackByDefaultGivesNoWarning) {
    testing_support::HostProcess host;
    EXPECT_EQ(host.firstLine(), "listening on 127.0.0.1:" + std::to_string(host.port()));
    EXPECT_EQ(host.stderrText().find("warning"), std::string::npos) << host.stderrText();
}

}  // namespace
