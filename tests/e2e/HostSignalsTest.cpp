// ulvo-host and the stop signals. The host blocks SIGINT, SIGTERM and SIGHUP
// in all its threads and takes them in a thread of its own; the programs its
// scripts start must not inherit that: they see the signals neither blocked
// nor ignored, and a SIGTERM ends them. A stop signal also ends the host
// while it is still sourcing its startup scripts.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ExecProtocol.h"
#include "ProtocolProgram.h"
#include "TempFile.h"

namespace {

using namespace exec_protocol;
using protocol::ChildProgram;
using testing_support::TempFile;

// The stop signals (SIGHUP 1, SIGINT 2, SIGTERM 15: mask 0x4003) among a
// program's blocked and ignored ones, reported from its /proc status lines.
const char* const kStopBitsScript =
    "proc stop_bits {status} {\n"
    "    foreach line [split $status \\n] {\n"
    "        lassign [split $line :] name mask\n"
    "        r_str $name [format %llx [expr {\"0x[string trim $mask]\" & 0x4003}]]\n"
    "    }\n"
    "}\n"
    "set ::atStart [exec grep -E {^Sig(Blk|Ign)} /proc/self/status]\n";

const std::string kNoStopBits = strElement("SigBlk", "0") + strElement("SigIgn", "0");

struct ChildCase {
    const char* name;
    std::string command;
    bool noblock;  // on a worker thread instead of the interpreter's
};

void PrintTo(const ChildCase& c, std::ostream* out) { *out << c.name; }

class StartedProgram : public ::testing::TestWithParam<ChildCase> {};

TEST_P(StartedProgram, SeesStopSignalsNeitherBlockedNorIgnored) {
    const ChildCase& c = GetParam();
    const TempFile script(".tcl", kStopBitsScript);
    testing_support::HostProcess host({testing_support::testFile("e2e/scripts/results.tcl"), script.path()});
    ulvo::RawConnection client = registeredConnection(host);
    const std::string expected = resultReply(c.command, kNoStopBits);
    if (c.noblock) {
        ASSERT_EQ(exchange(client, noblock(c.command), acknowledgement(c.command)), acknowledgement(c.command));
        EXPECT_EQ(pollForResult(client), expected);
    } else {
        EXPECT_EQ(exchange(client, blocking(c.command), expected), expected);
    }
}

const ChildCase kChildCases[] = {
    {"Exec", "stop_bits [exec grep -E {^Sig(Blk|Ign)} /proc/self/status]", false},
    {"ExecOnAWorker", "stop_bits [exec grep -E {^Sig(Blk|Ign)} /proc/self/status]", true},
    {"OpenPipe",
     "set f [open |[list grep -E {^Sig(Blk|Ign)} /proc/self/status]]; set s [read -nonewline $f]; close $f; "
     "stop_bits $s",
     false},
    {"ExecInAStartupScript", "stop_bits $::atStart", false},
};

INSTANTIATE_TEST_SUITE_P(HostSignals, StartedProgram, ::testing::ValuesIn(kChildCases), CaseName());

// The state letter of a process from /proc ('Z' once it has died and waits
// for its parent), or ' ' when there is no such process any more.
char processState(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return ' ';
    const std::size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() ? line[paren + 2] : '?';
}

std::string processName(int pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// A program started in the background is ended by a plain SIGTERM.
TEST(HostSignals, BackgroundProgramDiesFromSigterm) {
    testing_support::HostProcess host({testing_support::testFile("e2e/scripts/results.tcl")});
    ulvo::RawConnection client = registeredConnection(host);
    const std::string command = "r_int pid [exec sleep 60 &]";
    client.send(blocking(command));
    const std::string reply = readReply(client);
    std::smatch found;
    ASSERT_TRUE(std::regex_search(reply, found, std::regex("valtype='int'>([0-9]+)<"))) << reply;
    const int pid = std::stoi(found[1]);
    ASSERT_EQ(processName(pid), "sleep");

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    const auto deadline = Clock::now() + 5s;
    while (processState(pid) != 'Z' && processState(pid) != ' ' && Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    const char state = processState(pid);
    EXPECT_TRUE(state == 'Z' || state == ' ') << "sleep is still running (state " << state << ")";
    EXPECT_EQ(host.stop(SIGTERM), 0);
}

// A stop signal while a startup script runs cancels the script and ends the
// host as a stop signal does later (status 0), without a listening line and
// without taking the cancelled script for a failed one.
struct StartupCase {
    const char* name;
    int signal;
    const char* body;  // what the startup script does once it has said it started
};

void PrintTo(const StartupCase& c, std::ostream* out) { *out << c.name; }

class StopDuringStartup : public ::testing::TestWithParam<StartupCase> {};

TEST_P(StopDuringStartup, CancelsTheScriptAndExitsZero) {
    const StartupCase& c = GetParam();
    const TempFile script(".tcl", std::string("puts stderr started; flush stderr\n") + c.body + "\n");
    ChildProgram host({ULVO_HOST_PATH, "--port", "0", script.path()});
    ASSERT_TRUE(host.waitForErr("started\n", kReplyTimeout)) << host.err();
    ASSERT_EQ(kill(host.pid(), c.signal), 0);
    EXPECT_EQ(host.waitForExit(5s), 0) << host.err();
    EXPECT_EQ(host.out(), "") << "the server never opened";
    EXPECT_EQ(host.err(), "started\n") << "the cancelled script is no error";
}

const StartupCase kStartupCases[] = {
    {"SigintInABusyLoop", SIGINT, "while 1 {}"},
    {"SigtermInABusyLoop", SIGTERM, "while 1 {}"},
    {"SighupInABusyLoop", SIGHUP, "while 1 {}"},
    {"SigintInVwait", SIGINT, "vwait ::forever"},
    {"SigintInACaughtLoop", SIGINT, "while 1 { catch { while 1 {} } }"},
};

INSTANTIATE_TEST_SUITE_P(HostSignals, StopDuringStartup, ::testing::ValuesIn(kStartupCases), CaseName());

// A startup script that cannot be cancelled at once (it sleeps) is ended by
// a second signal.
TEST(HostSignals, SecondSignalEndsASleepingStartupScript) {
    const TempFile script(".tcl", "puts stderr started; flush stderr\nafter 60000\n");
    ChildProgram host({ULVO_HOST_PATH, "--port", "0", script.path()});
    ASSERT_TRUE(host.waitForErr("started\n", kReplyTimeout)) << host.err();
    ASSERT_EQ(kill(host.pid(), SIGTERM), 0);
    std::this_thread::sleep_for(200ms);  // the first signal has been taken
    ASSERT_EQ(kill(host.pid(), SIGTERM), 0);
    EXPECT_EQ(host.waitForExit(5s), 0) << host.err();
    EXPECT_EQ(host.out(), "");
}

}  // namespace
