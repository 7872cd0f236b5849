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

// SIGTERM and SIGINT end the host normally: it closes the server and exits
// 0, with or without a client connected.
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
};

INSTANTIATE_TEST_SUITE_P(HostProgram, Stop, ::testing::ValuesIn(kStopCases), CaseName());

// A port in use: the module's error message, no listening line, status 1.
// Quiet mode hides status messages, never errors.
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
    }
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

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
};

void PrintTo(const UsageCase& c, std::ostream* out) { *out << c.name; }

class UsageError : public ::testing::TestWithParam<UsageCase> {};

TEST_P(UsageError, RefusedWithStatusTwo) {
    const ProgramRun run = runProgram(hostArgs(GetParam().args), kExitTimeout);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("usage: ulvo-host"), std::string::npos) << run.err;
}

const UsageCase kUsageCases[] = {
    {"UnknownOption", {"--bogus"}},
    {"PortNotANumber", {"--port", "abc"}},
    {"PortOutOfRange", {"--port", "65536"}},
    {"PortMissing", {"--port"}},
    {"ListenEmpty", {"--listen", ""}},
};

INSTANTIATE_TEST_SUITE_P(HostProgram, UsageError, ::testing::ValuesIn(kUsageCases), CaseName());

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
