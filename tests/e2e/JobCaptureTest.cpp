// The standard channels of a session's job against a real ulvo-host: what a
// script stacks on them and leaves, how they are afterwards, what they are
// called inside the job, the script's own encoding, and what passes through
// to a transform the host stacked. Each case starts its own host; the
// host's own state is read back with version 1.0 commands, which run
// without any capture.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "HostProcess.h"
#include "RawConnection.h"
#include "Session.h"
#include "SessionScenario.h"
#include "TempFile.h"
#include "WireText.h"

namespace {

using namespace std::chrono_literals;
using testing_support::HostProcess;
using testing_support::TempFile;

using namespace session_scenario;

// A version 1.0 client: runs script, whose reports come back as elements.
class OldClient {
public:
    explicit OldClient(int port) : connection_(session::registeredConnection(port, "old")) {}
    // The reply to script, which reports one string element named name.
    std::string report(const std::string& script) {
        connection_.send(wire_text::blocking(script));
        return session::readReply(connection_);
    }

private:
    ulvo::RawConnection connection_;
};

std::string reportReply(const std::string& script, const std::string& name, const std::string& value) {
    return wire_text::resultReply(script, wire_text::strElement(name, value));
}

// A transform a script stacks with `chan push`: upper case, and what went
// through it is kept in ::through.
constexpr const char* kUpperTransform =
    "namespace eval up {"
    " proc initialize {h mode} {return {initialize finalize write}};"
    " proc finalize {h} {};"
    " proc write {h data} {append ::through $data; string toupper $data};"
    " namespace export *; namespace ensemble create"
    "}; ";

// A host whose stdout takes whatever it is given (the test reads only the
// host's first line from its own stdout).
constexpr const char* kQuietStdout = "close stdout; open /dev/null w\n";

// ---- A layer the script leaves on stdout ----

struct LeftLayerCase {
    const char* name;
    const char* kind;    // eval or submit
    const char* script;  // pushes the transform and writes "pushed"
    bool cancel;         // the job is cancelled once it has written
};

class LeftLayer : public testing::TestWithParam<LeftLayerCase> {};

// The script's layer stays, the module's capture under it is harmless: each
// client afterwards gets exactly its own output, version 1.0 output goes
// through the script's layer to the host, and the host lives on.
TEST_P(LeftLayer, StaysAndEveryLaterClientGetsItsOwnOutput) {
    const LeftLayerCase& c = GetParam();
    const TempFile quietStdout(".tcl", kQuietStdout);
    HostProcess host({"-v", quietStdout.path()});
    Client first(host.port(), "first");
    first.send(request(c.kind, "x", std::string(kUpperTransform) + c.script));
    if (std::string(c.kind) == "submit") {
        EXPECT_EQ(first.packets(1), accepted("x", 1));
    }
    EXPECT_EQ(first.packets(1), output("x", "PUSHED"));
    if (c.cancel) {
        EXPECT_EQ(first.ask(request("cancel", "c", "", " job='x'"), 1), "<cancelling id='c' count='1'/>\n");
        const std::string result = first.packets(1);
        EXPECT_EQ(result.rfind("<result id='x' run='1' status='cancelled'><error line='1'><message>The job was "
                               "cancelled.</message><code>QORSOCKETAPI CANCELLED</code>",
                               0),
                  0u)
            << result;
    } else {
        EXPECT_EQ(first.packets(1), ok("x", 1, ""));
    }
    EXPECT_TRUE(host.waitForStderr("A remote job left 1 channel layer of its own on stdout", kWait));

    // Run numbers count version 1.0 commands too.
    OldClient old(host.port());
    Client second(host.port(), "second");
    const std::string oldScript = "puts -nonewline v1; flush stdout; qorsocketapi::result str through $::through";
    EXPECT_EQ(old.report(oldScript), reportReply(oldScript, "through", "pushedv1"));
    EXPECT_EQ(second.ask(eval("s", "puts mine"), 2), output("s", "mine&#10;") + ok("s", 3, ""));
    EXPECT_EQ(first.ask(eval("y", "puts again"), 2), output("y", "again&#10;") + ok("y", 4, ""));
    EXPECT_EQ(old.report(oldScript), reportReply(oldScript, "through", "pushedv1v1"));
    EXPECT_EQ(second.ask(eval("t", "puts -nonewline stderr theirs"), 2),
              output("t", "theirs", "stderr") + ok("t", 6, ""));
    EXPECT_EQ(first.ask(eval("z", "set alive 1"), 1), ok("z", 7, "1"));
    EXPECT_EQ(first.quiet(), "");
    EXPECT_EQ(second.quiet(), "");
    EXPECT_TRUE(host.running());
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, LeftLayer,
    testing::Values(LeftLayerCase{"Ended", "eval", "chan push stdout up; puts -nonewline pushed", false},
                    LeftLayerCase{"CancelledBetweenPushAndPop", "submit",
                                  "chan push stdout up; puts -nonewline pushed; while 1 {}; chan pop stdout", true}),
    [](const testing::TestParamInfo<LeftLayerCase>& param) { return std::string(param.param.name); });

// ---- The channels afterwards ----

// The generic options of the three channels, as the host has them.
constexpr const char* kOptionsReport =
    "qorsocketapi::result str options [list [chan configure stdin] [chan configure stdout] [chan configure stderr]]";

struct OptionsCase {
    const char* name;
    const char* script;
};

class OptionsAfterAJob : public testing::TestWithParam<OptionsCase> {};

// Whatever the job did to the channels, the host has them as before.
TEST_P(OptionsAfterAJob, AreAsTheHostHadThem) {
    HostProcess host;
    OldClient old(host.port());
    const std::string before = old.report(kOptionsReport);
    ASSERT_NE(before.find("-buffering line"), std::string::npos) << before;
    Client client(host.port(), "t");
    EXPECT_EQ(client.ask(eval("j", std::string(GetParam().script) + "; set done 1"), 1), ok("j", 2, "1"));
    EXPECT_EQ(old.report(kOptionsReport), before);
    // And a later job's capture sets up and undoes the same way.
    EXPECT_EQ(client.ask(eval("k", "puts -nonewline later"), 2), output("k", "later") + ok("k", 4, ""));
    EXPECT_EQ(old.report(kOptionsReport), before);
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, OptionsAfterAJob,
    testing::Values(OptionsCase{"PopsTheCapture", "chan pop stdout"},
                    OptionsCase{"PopsTheCaptureOfEveryChannel", "chan pop stdout; chan pop stderr; chan pop stdin"},
                    OptionsCase{"ChangesBufferingAndTranslation",
                                "chan configure stdout -buffering full -translation crlf"},
                    OptionsCase{"ChangesEofCharAndBufferSize", "chan configure stdout -eofchar x -buffersize 100"},
                    OptionsCase{"ChangesStdinsBlockingAndTranslation",
                                "chan configure stdin -blocking 0 -translation binary"},
                    OptionsCase{"ChangesStderrThenPopsIt",
                                "chan configure stderr -buffering full -encoding iso8859-1; chan pop stderr"}),
    [](const testing::TestParamInfo<OptionsCase>& param) { return std::string(param.param.name); });

// A script that closes a standard channel takes it away from the host, as
// Tcl does; nothing of the capture is left on it, and the others go on.
TEST(ClosedChannels, AScriptThatClosesStdoutLeavesTheOthersCaptured) {
    HostProcess host;
    Client client(host.port(), "t");
    EXPECT_EQ(client.ask(eval("c", "close stdout; set r closed"), 1), ok("c", 1, "closed"));
    EXPECT_EQ(client.ask(eval("e", "puts -nonewline stderr after"), 2),
              output("e", "after", "stderr") + ok("e", 2, ""));
    EXPECT_EQ(client.ask(eval("n", "lsort [chan names std*]"), 1), ok("n", 3, "stderr stdin"));
    EXPECT_EQ(client.quiet(), "");
    EXPECT_TRUE(host.running());
}

// ---- Inside the job ----

struct InsideCase {
    const char* name;
    const char* script;
    const char* packets;  // what the job answers with, its run being 1
};

class InsideAJob : public testing::TestWithParam<InsideCase> {};

TEST_P(InsideAJob, TheScriptSeesItsChannelsAsTclHasThem) {
    HostProcess host;
    Client client(host.port(), "t");
    const std::string expected = GetParam().packets;
    const int count = static_cast<int>(std::count(expected.begin(), expected.end(), '\n'));
    EXPECT_EQ(client.ask(eval("j", GetParam().script), count), expected);
    EXPECT_EQ(client.quiet(), "");
    // The next job is captured as usual.
    EXPECT_EQ(client.ask(eval("k", "puts -nonewline caf\xc3\xa9"), 2),
              output("k", "caf\xc3\xa9") + ok("k", 2, ""));
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, InsideAJob,
    testing::Values(
        // The standard channels keep their names while captured.
        InsideCase{"ChanNames", "lsort [chan names std*]",
                   "<result id='j' run='1' status='ok'><value>stderr stdin stdout</value></result>\n"},
        InsideCase{"ChanNamesInAChildInterpreter",
                   "interp create child; set r [child eval {lsort [chan names std*]}]; interp delete child; set r",
                   "<result id='j' run='1' status='ok'><value>stderr stdin stdout</value></result>\n"},
        InsideCase{"PutsToStdoutByName", "puts -nonewline [lindex [lsort [chan names std*]] 2] {named}",
                   "<output id='j' stream='stdout'>named</output>\n"
                   "<result id='j' run='1' status='ok'><value></value></result>\n"},
        // The script's own -encoding is honoured: the client gets the
        // characters it wrote.
        InsideCase{"Latin1", "chan configure stdout -encoding iso8859-1; puts caf\xc3\xa9",
                   "<output id='j' stream='stdout'>caf\xc3\xa9&#10;</output>\n"
                   "<result id='j' run='1' status='ok'><value></value></result>\n"},
        InsideCase{"Windows1252OnStderr", "chan configure stderr -encoding cp1252; puts -nonewline stderr \xe2\x82\xac" "5",
                   "<output id='j' stream='stderr'>\xe2\x82\xac" "5</output>\n"
                   "<result id='j' run='1' status='ok'><value></value></result>\n"},
        InsideCase{"ShiftJis", "chan configure stdout -encoding shiftjis; puts -nonewline \xe6\x97\xa5\xe6\x9c\xac",
                   "<output id='j' stream='stdout'>\xe6\x97\xa5\xe6\x9c\xac</output>\n"
                   "<result id='j' run='1' status='ok'><value></value></result>\n"},
        InsideCase{"Binary", "chan configure stdout -translation binary; puts -nonewline caf\xc3\xa9",
                   "<output id='j' stream='stdout'>caf\xc3\xa9</output>\n"
                   "<result id='j' run='1' status='ok'><value></value></result>\n"}),
    [](const testing::TestParamInfo<InsideCase>& param) { return std::string(param.param.name); });

// ---- What passes through ----

// A host that has stacked a transform of its own on stdout, which keeps what
// goes through it, and a timer whose handler writes to stdout: "J" while a
// job runs (the job sets ::inJob), "-" otherwise.
constexpr const char* kHostTransform =
    "close stdout; open /dev/null w\n"
    "namespace eval hostmark {\n"
    "  proc initialize {h mode} {return {initialize finalize write}}\n"
    "  proc finalize {h} {}\n"
    "  proc write {h data} {append ::seen $data; return $data}\n"
    "  namespace export *; namespace ensemble create\n"
    "}\n"
    "set ::seen {}\n"
    "chan push stdout hostmark\n"
    "proc tick {} {puts -nonewline [expr {[info exists ::inJob] ? {J} : {-}}]; flush stdout; after 20 tick}\n"
    "after 20 tick\n";

// Echoed output and a host handler's output go through the host's
// transform, as they would without the module.
TEST(PassingThrough, GoesThroughTheHostsOwnTransform) {
    const TempFile script(".tcl", kHostTransform);
    HostProcess host({script.path()});
    Client client(host.port(), "t");
    EXPECT_EQ(client.ask(eval("e", "puts -nonewline echoed", " echo='1'"), 2), output("e", "echoed") + ok("e", 1, ""));
    const std::string loop =
        "set ::inJob 1; set e [expr {[clock milliseconds] + 600}]; while {[clock milliseconds] < $e} {}; "
        "unset ::inJob; puts -nonewline done";
    client.send(submit("busy", loop));
    EXPECT_EQ(client.packets(3), accepted("busy", 2) + output("busy", "done") + ok("busy", 2, ""));
    OldClient old(host.port());
    const std::string report =
        "qorsocketapi::result str echo [string match *echoed* $::seen]; "
        "qorsocketapi::result str handler [string match *J* $::seen]";
    EXPECT_EQ(old.report(report), wire_text::resultReply(report, wire_text::strElement("echo", "1") +
                                                                    wire_text::strElement("handler", "1")));
}

// A host handler's progress, served inside a job, stays the host's; the
// job's own progress goes to its client.
TEST(PassingThrough, AHostHandlersProgressIsNotTheJobs) {
    const TempFile script(".tcl",
                          "proc tick {} {qorsocketapi::progress 0.5 from-handler; puts stderr host-tick; after 20 tick}\n"
                          "after 20 tick\n");
    HostProcess host({script.path()});
    Client client(host.port(), "t");
    ASSERT_TRUE(host.waitForStderr("host-tick", kWait));
    const std::string loop =
        "qorsocketapi::progress 0.25 own; set e [expr {[clock milliseconds] + 600}]; "
        "while {[clock milliseconds] < $e} {}; puts -nonewline done";
    client.send(submit("busy", loop));
    const std::size_t ticksBefore = host.stderrText().size();
    EXPECT_EQ(client.packets(4), accepted("busy", 1) + "<progress id='busy' fraction='0.25'>own</progress>\n" +
                                     output("busy", "done") + ok("busy", 1, ""));
    // The host's handler did run inside the job.
    EXPECT_GT(host.stderrText().size(), ticksBefore);
    EXPECT_EQ(client.quiet(), "");
}

}  // namespace
