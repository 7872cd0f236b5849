// The module in hosts whose Tcl is not the system's shared library. Each
// scenario starts a fresh host and talks to it over loopback with exact
// bytes:
//
//   StockTclsh      the system's tclsh, scripts/serve.tcl loading the module by path
//   StaticTclsh     a Tcl shell with Tcl's static archive linked in, its symbols
//                   hidden (static-tclsh), running the same script
//   StaticCppHost*  a C++ host with the same static, hidden Tcl that uses only
//                   the C++ entry points (static-cpp-host), in both orders of
//                   its first calls given an interpreter
//
// A library that linked the system's Tcl would bring a second Tcl into the
// static hosts and abort at its first call; one that reached Tcl other than
// through the stub table would not load at all.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "CaseName.h"
#include "ChildProcess.h"
#include "RawConnection.h"
#include "Session.h"
#include "TempFile.h"
#include "WireText.h"

namespace {

using namespace std::chrono_literals;
using testing_support::CaseName;
using testing_support::ChildOptions;
using testing_support::ChildProcess;
using testing_support::TempFile;
using namespace wire_text;
using session::exchange;

constexpr auto kStartTimeout = 20s;
constexpr auto kExitTimeout = 15s;
constexpr auto kPollInterval = 20ms;
constexpr auto kPollLimit = 10s;

struct HostKind {
    const char* name;
    std::vector<std::string> command;  // the host program and its arguments, before the script's
    bool runsServeScript;              // a Tcl shell: runs scripts/serve.tcl (and other scripts)
    bool stockTcl;                     // the system's tclsh
};

void PrintTo(const HostKind& kind, std::ostream* out) { *out << kind.name; }

const HostKind kStockTclsh{"StockTclsh", {STOCK_TCLSH_PATH}, true, true};
const HostKind kStaticTclsh{"StaticTclsh", {STATIC_TCLSH_PATH}, true, false};
const HostKind kCppOpenFirst{"StaticCppHostOpenFirst", {STATIC_CPP_HOST_PATH, "open-first"}, false, false};
const HostKind kCppReportFirst{"StaticCppHostReportFirst", {STATIC_CPP_HOST_PATH, "report-first"}, false, false};
const HostKind kTclShells[] = {kStockTclsh, kStaticTclsh};
const HostKind kCppHosts[] = {kCppOpenFirst, kCppReportFirst};
const HostKind kAllHosts[] = {kStockTclsh, kStaticTclsh, kCppOpenFirst, kCppReportFirst};

void skipUnusable(const HostKind& kind) {
#ifdef QORSOCKETAPI_SANITIZED
    if (kind.stockTcl) GTEST_SKIP() << "a stock tclsh cannot load a library built with a sanitizer";
#else
    (void)kind;
#endif
}

// A host started for one scenario, once it has printed its listening line.
// A Tcl shell serves `rounds` rounds of load, serve, unload (scripts/serve.tcl).
class ServingHost {
public:
    ServingHost(const HostKind& kind, int rounds) : process_(arguments(kind, rounds)) {
        for (int line = 0; line < 3 && port_ < 0; ++line) {
            const std::string text = process_.readLine(kStartTimeout);
            if (text.empty()) break;
            if (!readPort(text)) earlyLines_.push_back(text);
        }
        if (port_ < 0) ADD_FAILURE() << kind.name << " did not start; stderr:\n" << process_.stderrText();
    }

    int port() const { return port_; }
    // The lines printed before the listening line.
    const std::vector<std::string>& earlyLines() const { return earlyLines_; }
    // The next line printed; "" at the time-out.
    std::string nextLine() { return process_.readLine(kStartTimeout); }
    // Reads the listening line of the next round; false when another line came.
    bool nextRound() {
        port_ = -1;
        return readPort(nextLine());
    }
    int waitForExit() { return process_.waitForExit(kExitTimeout); }
    std::string stderrText() const { return process_.stderrText(); }

private:
    static std::vector<std::string> arguments(const HostKind& kind, int rounds) {
        std::vector<std::string> args = kind.command;
        if (kind.runsServeScript) args.insert(args.end(), {SERVE_SCRIPT, MODULE_PATH, std::to_string(rounds)});
        return args;
    }

    bool readPort(const std::string& line) {
        const std::string prefix = "listening on 127.0.0.1:";
        if (line.rfind(prefix, 0) != 0) return false;
        port_ = std::stoi(line.substr(prefix.size()));
        return true;
    }

    ChildProcess process_;
    int port_ = -1;
    std::vector<std::string> earlyLines_;
};

std::string greetReply(const std::string& command, const std::string& name) {
    std::string body = strElement("greeting", "hello, " + name) + intElement("length", std::to_string(name.size()));
    body += "<element name='letters' valtype='list'>\n";
    for (char letter : name) body += "\t<element valtype='str'>" + std::string(1, letter) + "</element>\n";
    body += "</element>\n";
    return resultReply(command, body);
}

// Submits command without blocking and polls it to its result; "" when the
// acknowledgement was wrong or the evaluation did not end in time.
std::string submitAndPoll(ulvo::RawConnection& connection, const std::string& command) {
    const std::string ack = acknowledgement(command);
    if (exchange(connection, noblock(command), ack) != ack) return "";
    const std::string reply = session::pollForResult(connection, kPollInterval, kPollLimit);
    return reply == queryAck() ? "" : reply;
}

// Sends request until it is answered: while a script given up by "Kill"
// still runs, the host drops commands without a reply. At most 50 tries,
// 200 ms apart; returns the answer ("" when none came).
std::string answeredOnceIdle(ulvo::RawConnection& connection, const std::string& request,
                             const std::string& expected) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        connection.send(request);
        std::string got = connection.readFor(200ms);
        if (got.empty()) continue;
        if (got.size() < expected.size()) got += connection.readExactly(expected.size() - got.size(), 10s);
        return got;
    }
    return "";
}

class EveryHost : public ::testing::TestWithParam<HostKind> {
protected:
    void SetUp() override { skipUnusable(GetParam()); }
};

// The handshake, a blocking command reporting a str, an int and a list, a
// non-blocking one polled to its result, Kill, and the host's own end.
TEST_P(EveryHost, ServesEveryKindOfCommand) {
    const HostKind& kind = GetParam();
    ServingHost host(kind, 1);
    ASSERT_GT(host.port(), 0);
    ulvo::RawConnection connection = session::connectTo(host.port());
    ASSERT_NO_THROW(session::registerClient(connection, "stubs-test"));

    const std::string blockingCommand = "greet tcl";
    const std::string blockingReply = greetReply(blockingCommand, "tcl");
    EXPECT_EQ(exchange(connection, blocking(blockingCommand), blockingReply), blockingReply);

    const std::string slow = "after 200; greet polled";
    EXPECT_EQ(submitAndPoll(connection, slow), greetReply(slow, "polled"));

    const std::string abandoned = "after 300; greet gone";
    ASSERT_EQ(exchange(connection, noblock(abandoned), acknowledgement(abandoned)), acknowledgement(abandoned));
    connection.send(blockingRaw("Kill"));
    connection.send(query());
    EXPECT_EQ(connection.readFor(150ms), "") << "Kill, and Query once the host is idle, have no reply";
    const std::string after = "greet back";
    EXPECT_EQ(answeredOnceIdle(connection, blocking(after), greetReply(after, "back")), greetReply(after, "back"))
        << "the host serves again once the abandoned script has ended";

    EXPECT_EQ(exchange(connection, blocking("stop_host"), resultReply("stop_host")), resultReply("stop_host"));
    if (kind.runsServeScript) {
        EXPECT_EQ(host.nextLine(), "unloaded");
    }
    EXPECT_EQ(host.waitForExit(), 0) << host.stderrText();
}

INSTANTIATE_TEST_SUITE_P(Stubs, EveryHost, ::testing::ValuesIn(kAllHosts), CaseName());

class CppHost : public ::testing::TestWithParam<HostKind> {};

// A reporting call given an interpreter sets its result through the stub
// table, whether it or open_ulvo_api_server was the first to get one; the
// call made before any interpreter existed did nothing with Tcl.
TEST_P(CppHost, ReportingCallSetsTheInterpretersResult) {
    ServingHost host(GetParam(), 1);
    ASSERT_GT(host.port(), 0);
    EXPECT_EQ(host.earlyLines(), std::vector<std::string>{"boot result: 42"});
}

INSTANTIATE_TEST_SUITE_P(Stubs, CppHost, ::testing::ValuesIn(kCppHosts), CaseName());

class TclShell : public ::testing::TestWithParam<HostKind> {
protected:
    void SetUp() override { skipUnusable(GetParam()); }
};

// Two rounds in one process: the module refuses to be unloaded from inside
// a remote command, `unload` closes the server and its connections, and a
// second `load` serves again. The handshake is the process's: it stays
// settled across the unload.
TEST_P(TclShell, UnloadThenLoadAgainServesEachTime) {
    ServingHost host(GetParam(), 2);
    ASSERT_GT(host.port(), 0);
    const int firstPort = host.port();
    ulvo::RawConnection first = session::registeredConnection(firstPort, "stubs-test");

    const std::string refused =
        resultReply("try_unload", strElement("unload", "1: cannot unload qorsocketapi: a remote command is being "
                                                       "evaluated"));
    EXPECT_EQ(exchange(first, blocking("try_unload"), refused), refused);
    const std::string stillServing = greetReply("greet one", "one");
    EXPECT_EQ(exchange(first, blocking("greet one"), stillServing), stillServing);

    EXPECT_EQ(exchange(first, blocking("stop_host"), resultReply("stop_host")), resultReply("stop_host"));
    EXPECT_TRUE(first.waitForClose(session::kReplyTimeout)) << "unload closes the connections";
    EXPECT_EQ(host.nextLine(), "unloaded");
    ASSERT_TRUE(host.nextRound()) << host.stderrText();
    if (host.port() != firstPort) {
        EXPECT_THROW(ulvo::RawConnection(session::kLoopback, firstPort, 2s), ulvo::ConnectionError)
            << "the first server is closed";
    }

    ulvo::RawConnection second = session::connectTo(host.port());
    const std::string again = greetReply("greet two", "two");
    EXPECT_EQ(exchange(second, blocking("greet two"), again), again);
    const std::string version = errorReply(
        "version v1.0", "Protocol Version Number has already been set! It cannot be changed now.");
    EXPECT_EQ(exchange(second, handshake("version v1.0"), version), version);
    const std::string slow = "after 100; greet three";
    EXPECT_EQ(submitAndPoll(second, slow), greetReply(slow, "three"));

    EXPECT_EQ(exchange(second, blocking("stop_host"), resultReply("stop_host")), resultReply("stop_host"));
    EXPECT_EQ(host.nextLine(), "unloaded");
    EXPECT_EQ(host.waitForExit(), 0) << host.stderrText();
}

struct ScriptCase {
    const char* name;
    std::string script;    // run with $lib (the module) and $probe (the probe extension) set
    std::string expected;  // the whole stdout
    const char* why;
};

void PrintTo(const ScriptCase& c, std::ostream* out) { *out << c.name; }

const ScriptCase kScripts[] = {
    {"SafeInterpreterIsRefused",
     "interp create -safe s\nputs [catch {load $lib Qorsocketapi s} message]\nputs $message\n"
     "puts [interp eval s {info commands ::qorsocketapi::*}]\n"
     "load $lib\nputs [llength [info commands ::qorsocketapi::*]]\n",
     "1\nqorsocketapi cannot be loaded into a safe interpreter: it evaluates the scripts of remote clients with "
     "the host's full powers, which would defeat the safe interpreter\n\n8\n",
     "a safe interpreter must not serve remote scripts; a trusted one still loads the library after"},
    {"PackageRequireAfterUnload",
     "lappend auto_path [file dirname $lib]\nputs [package require qorsocketapi]\nunload $lib\n"
     "puts [list [info commands ::qorsocketapi::*] [catch {package present qorsocketapi}]]\n"
     "puts [package require qorsocketapi]\nputs [llength [info commands ::qorsocketapi::*]]\n",
     "1.0\n{} 1\n1.0\n8\n",
     "unload takes the commands and the package away, and pkgIndex.tcl loads the library again"},
    {"InternalStubTableIsReachable", "load $probe Stubsprobe\nputs [stubsprobe::resetCancellation]\n", "1 0\n",
     "an extension built like the module calls TclResetCancellation through the internal stub table"},
};

class TclShellScript : public ::testing::TestWithParam<std::tuple<HostKind, ScriptCase>> {
protected:
    void SetUp() override { skipUnusable(std::get<0>(GetParam())); }
};

TEST_P(TclShellScript, PrintsExpectedLines) {
    const HostKind& kind = std::get<0>(GetParam());
    const ScriptCase& c = std::get<1>(GetParam());
    TempFile script(".tcl", "set lib {" MODULE_PATH "}\nset probe {" PROBE_PATH "}\n" + c.script);
    std::vector<std::string> args = kind.command;
    args.push_back(script.path());
    ChildOptions options;
    options.stdoutToFile = true;
    options.stdinFromNull = true;
    ChildProcess shell(args, options);
    const int status = shell.waitForExit(30s);
    EXPECT_EQ(shell.out(), c.expected) << c.why << "\nstderr:\n" << shell.stderrText();
    EXPECT_EQ(status, 0) << shell.stderrText();
}

INSTANTIATE_TEST_SUITE_P(Stubs, TclShell, ::testing::ValuesIn(kTclShells), CaseName());
INSTANTIATE_TEST_SUITE_P(Stubs, TclShellScript, ::testing::Combine(::testing::ValuesIn(kTclShells),
                                                                   ::testing::ValuesIn(kScripts)),
                         [](const ::testing::TestParamInfo<std::tuple<HostKind, ScriptCase>>& row) {
                             return std::string(std::get<0>(row.param).name) + "_" + std::get<1>(row.param).name;
                         });

}  // namespace
