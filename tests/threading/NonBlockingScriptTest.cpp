// A non-blocking command is an ordinary host script: it may wait in the
// event loop (`after` + `vwait`, `update`), leave timers that fire after it
// has ended, use files and the host's stdout, create interpreters, and
// share channels with blocking commands in either direction. Each case runs
// its steps, in order, on a fresh ulvo-host whose stdout the test reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TempFile.h"
#include "ThreadingSupport.h"

namespace {

using namespace threading_test;
using testing_support::TempFile;

constexpr Mode B = Mode::Blocking;
constexpr Mode N = Mode::NonBlocking;

// In a step's command and body, @FILE@ stands for a fresh empty file.
constexpr const char* kFile = "@FILE@";
// Reads the file back and reports its text as "t".
const std::string kReadBack = "set f [open @FILE@]; set t [read $f]; close $f; qorsocketapi::result str t $t";
// Reads the file back and reports how many lines it holds and the last one.
const std::string kLinesBack =
    "set f [open @FILE@]; set lines [split [string trimright [read $f] \\n] \\n]; close $f; "
    "qorsocketapi::result int lines [llength $lines]; qorsocketapi::result str last [lindex $lines end]";

struct ScriptCase {
    const char* name;
    std::vector<Step> steps;
    std::string stdoutLines;  // what the host prints after its "listening on" line
    const char* why;
};

void PrintTo(const ScriptCase& c, std::ostream* out) { *out << c.name; }

std::string withFile(std::string text, const std::string& path) {
    for (std::size_t at = text.find(kFile); at != std::string::npos; at = text.find(kFile, at + path.size())) {
        text.replace(at, std::string(kFile).size(), path);
    }
    return text;
}

const std::vector<ScriptCase> kCases = {
    {"AfterAndVwait",
     {{N, "after 50 {set ::w done}; vwait ::w; qorsocketapi::result str w $::w", strElement("w", "done")}},
     "",
     "vwait returns once the timer of the same command has fired"},
    {"VwaitForATimerOfABlockingCommand",
     {{B, "after 200 {set ::ready yes}", ""},
      {N,
       "if {![info exists ::ready]} {after 3000 {set ::ready {timed out}}; vwait ::ready}; "
       "qorsocketapi::result str ready $::ready",
       strElement("ready", "yes")}},
     "",
     "a non-blocking command's vwait sees the timer a blocking command left in the host's event loop"},
    {"Update",
     {{N, "set ::u 0; after 0 {set ::u 1}; update; qorsocketapi::result int u $::u", intElement("u", "1")}},
     "",
     "update handles the timer that is due"},
    {"TimerOutlivesItsCommand",
     {{N, "after 50 {set ::later fired}", ""},
      {B,
       "if {![info exists ::later]} {after 2000 {set ::later {timed out}}; vwait ::later}; "
       "qorsocketapi::result str later $::later",
       strElement("later", "fired")}},
     "",
     "a timer a non-blocking command schedules belongs to the host's event loop and fires after the command"},
    {"File",
     {{N, "set f [open @FILE@ w]; puts $f hello; close $f; " + kReadBack, strElement("t", "hello\n")}},
     "",
     "a file opened, written, closed and read back within one non-blocking command"},
    {"ChannelFromBlockingToNonBlocking",
     {{B, "set ::ch [open @FILE@ w]", ""},
      {N, "for {set i 0} {$i < 5000} {incr i} {puts $::ch line$i}", ""},
      {B, "close $::ch; " + kLinesBack, intElement("lines", "5000") + strElement("last", "line4999")}},
     "",
     "a channel opened by a blocking command is written by a non-blocking one and closed by a blocking one"},
    {"ChannelFromNonBlockingToBlocking",
     {{N, "set ::ch [open @FILE@ w]", ""},
      {B, "for {set i 0} {$i < 5000} {incr i} {puts $::ch line$i}", ""},
      {N, "close $::ch; " + kLinesBack, intElement("lines", "5000") + strElement("last", "line4999")}},
     "",
     "a channel opened by a non-blocking command stays open after it and is usable by blocking ones"},
    {"PutsToTheHostsStdout",
     {{N, "puts stdout {line from noblock}; flush stdout", ""},
      {B, "puts stdout {line from blocking}; flush stdout", ""}},
     "line from noblock\nline from blocking\n",
     "stdout first used by a non-blocking command is the host's stdout, and stays usable for blocking ones"},
    {"InterpreterCreatedByANonBlockingCommand",
     {{N, "interp create kid; kid eval {set v 7; after 20 {set w 8}; vwait w}", ""},
      {B, "qorsocketapi::result str v [kid eval {list $v $w}]; interp delete kid", strElement("v", "7 8")}},
     "",
     "an interpreter created by a non-blocking command lives on in the host and is deleted by a blocking one"},
};

class NonBlockingScript : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(NonBlockingScript, RunsLikeAnyHostScript) {
    const ScriptCase& c = GetParam();
    TempFile file(".txt", "");
    HostWithStdout host;
    ulvo::RawConnection client = session::registeredConnection(host.port(), "threading");
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step step{c.steps[i].mode, withFile(c.steps[i].command, file.path()),
                        withFile(c.steps[i].body, file.path())};
        ASSERT_EQ(runStep(client, step), resultReply(step.command, step.body))
            << c.why << "\nstep " << i << "; host stderr:\n"
            << host.process().stderrText();
    }
    const std::string listening = "listening on 127.0.0.1:" + std::to_string(host.port()) + "\n";
    if (!c.stdoutLines.empty()) {
        EXPECT_TRUE(host.process().waitForOut(c.stdoutLines, kReplyTimeout));
    }
    EXPECT_EQ(host.process().out(), listening + c.stdoutLines) << c.why;
    EXPECT_TRUE(host.process().running()) << host.process().stderrText();
}

INSTANTIATE_TEST_SUITE_P(Threading, NonBlockingScript, ::testing::ValuesIn(kCases), CaseName());

}  // namespace
