// ulvo::Client in a session, against a real ulvo-host: the value, output that
// streams while the job runs, errors with code, stack and line, jobs, cancel,
// deadlines, status while busy, base64 texts, and the fallback to version 1.0
// (ulvo-host --no-sessions, or trySessions = false).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "HostProcess.h"
#include "UlvoClient.h"

namespace ulvo {
// GoogleTest finds this printer by argument-dependent lookup, so it must stay in the namespace of
// OutputChunk. PrintToString quotes the text and escapes control characters, which keeps a failed
// comparison of outputs readable.
void PrintTo(const OutputChunk& chunk, std::ostream* out) {
    *out << outputStreamName(chunk.stream) << ":" << ::testing::PrintToString(chunk.text);
}
}  // namespace ulvo

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::HostProcess;
using testing_support::testFile;
using ulvo::JobStatus;
using ulvo::OutputChunk;
using ulvo::OutputStream;

// The extra arguments go in front of -q and the two script files, so an option such as
// --no-sessions comes before the scripts.
std::vector<std::string> hostArgs(std::vector<std::string> extra = {}) {
    extra.insert(extra.end(), {"-q", testFile("../examples/demo.tcl"), testFile("clients/scripts/client_commands.tcl")});
    return extra;
}

// Whole milliseconds, rounded down, on the steady clock, so a change of the system time does not
// upset the limits below.
long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The output with the pieces of one stream that follow each other joined: how
// the host cuts a stream into packets is its own affair.
std::vector<OutputChunk> joined(const std::vector<OutputChunk>& output) {
    // Only neighbours of the same stream are merged, so the order between the streams stays
    // testable: stdout "a", stdout "\n", stderr "b\n" becomes stdout "a\n", stderr "b\n".
    std::vector<OutputChunk> result;
    for (const OutputChunk& chunk : output) {
        if (!result.empty() && result.back().stream == chunk.stream) {
            result.back().text += chunk.text;
        } else {
            result.push_back(chunk);
        }
    }
    return result;
}

// GoogleTest builds a new fixture for each test, so each one has a host of its own and the
// session, connection and queue counts start fresh. The host is a member and therefore outlives
// the clients that a test body declares.
class SessionClient : public ::testing::Test {
protected:
    // The port is read from the running host, so this can be called only once the host member
    // exists, as it does in a test body.
    ulvo::ClientOptions options(std::string id = {}) const {
        ulvo::ClientOptions result;
        result.port = host.port();
        result.clientId = std::move(id);
        return result;
    }

    HostProcess host{hostArgs()};
};

TEST_F(SessionClient, ResultHasValueOutputElementsAndRun) {
    ulvo::Client client(options());
    ASSERT_TRUE(client.sessions());
    EXPECT_FALSE(client.hostTclVersion().empty());
    const std::vector<std::string>& features = client.hostFeatures();
    EXPECT_NE(std::find(features.begin(), features.end(), "cancel"), features.end());

    // The value is that of the last command, set x 3, while the element n is reported on the side
    // and the two puts go to the output. The checks below keep these three ways apart.
    const ulvo::Result result = client.run("puts a; puts stderr b; qorsocketapi::result int n 7; set x 3");
    EXPECT_EQ(result.status, JobStatus::Ok);
    EXPECT_FALSE(result.failed());
    EXPECT_FALSE(result.tclError.has_value());
    EXPECT_EQ(result.value, "3");
    EXPECT_EQ(result.command, "puts a; puts stderr b; qorsocketapi::result int n 7; set x 3");
    EXPECT_EQ(joined(result.output),
              (std::vector<OutputChunk>{{OutputStream::Stdout, "a\n"}, {OutputStream::Stderr, "b\n"}}));
    // This has to stop the test on failure, because the next line reads the element by its name.
    ASSERT_EQ(result.elements.size(), 1u);
    EXPECT_EQ(result["n"].asInteger(), 7);
    EXPECT_GT(result.run, 0);
    EXPECT_GT(client.run("set y 1").run, result.run) << "run numbers grow";
}

// Texts XML cannot carry come as base64 and are read back as they were.
TEST_F(SessionClient, TextsWithControlCharactersArriveIntact) {
    ulvo::Client client(options());
    // The doubled backslashes leave the escapes to Tcl: the script travels as plain text, and the
    // control characters come into being only in the host.
    const ulvo::Result result = client.run("puts -nonewline \"x\\x01y\"; qorsocketapi::result str s \"\\x02\"; set v \"a\\x00b\\x1f\"");
    // The length of 4 is needed because the text holds a NUL; built from the bare literal, the
    // string would end after "a".
    EXPECT_EQ(result.value, std::string("a\0b\x1f", 4));
    EXPECT_EQ(joined(result.output), (std::vector<OutputChunk>{{OutputStream::Stdout, "x\x01y"}}));
    EXPECT_EQ(result["s"].asString(), "\x02");
    EXPECT_EQ(client.run("set t {<&>'\"\n\ttab}").value, "<&>'\"\n\ttab") << "markup and line ends";
}

// The output callback sees each piece while the job still runs.
TEST_F(SessionClient, OutputArrivesWhileTheJobRuns) {
    ulvo::Client client(options());
    std::string seen;
    long long sawA = -1;
    const auto start = Clock::now();
    ulvo::RunOptions how;
    how.onOutput = [&](const OutputChunk& chunk) {
        seen += chunk.text;
        if (sawA < 0 && seen.find('a') != std::string::npos) sawA = msSince(start);
    };
    const ulvo::Result result = client.run("puts a; after 800; puts b", how);
    const long long ended = msSince(start);
    EXPECT_EQ(seen, "a\nb\n");
    ASSERT_GE(sawA, 0);
    EXPECT_LE(sawA + 500, ended) << "'a' came only with the end of the job";
    EXPECT_TRUE(result.output.empty()) << "output handed to the callback is not kept as well";
    EXPECT_EQ(result.clientDroppedOutput, 0u) << "nor counted as dropped";
}

struct ErrorCase {
    const char* script;
    std::string message;
    std::string code;
    int line;
    std::string infoHolds;
};

TEST_F(SessionClient, TclErrorsCarryCodeInfoAndLine) {
    ulvo::Client client(options());
    const std::vector<ErrorCase> cases = {
        {"error boom", "boom", "NONE", 1, "while executing\n\"error boom\""},
        {"set a 1\nerror boom {} {MY CODE 7}", "boom", "MY CODE 7", 2, "\"error boom {} {MY CODE 7}\""},
        {"proc f {} {error deep}\nf", "deep", "NONE", 2, "(procedure \"f\" line 1)"},
        {"nosuchcommand", "invalid command name \"nosuchcommand\"", "TCL LOOKUP COMMAND nosuchcommand", 1, ""},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.script);
        const ulvo::Result result = client.run(c.script);
        EXPECT_EQ(result.status, JobStatus::Error);
        ASSERT_TRUE(result.tclError.has_value());
        EXPECT_EQ(result.error, c.message);
        EXPECT_EQ(result.tclError->message, c.message);
        EXPECT_EQ(result.tclError->code, c.code);
        EXPECT_EQ(result.tclError->line, c.line);
        // Searching backwards from position 0 can match only at the start, so this is a test for a
        // prefix.
        EXPECT_EQ(result.tclError->info.rfind(c.message, 0), 0u) << "the stack starts with the message";
        EXPECT_NE(result.tclError->info.find(c.infoHolds), std::string::npos) << result.tclError->info;
        EXPECT_TRUE(result.value.empty());
    }
    const ulvo::Result reported = client.run("fail_after_report");
    EXPECT_EQ(reported["before"].asString(), "reported") << "what it reported before it failed";
    // run() hands a Tcl error back in the result, whereas runChecked() turns it into an exception.
    EXPECT_THROW(client.runChecked("error again"), ulvo::EvalError);
}

// Cancel is answered at once; the next command is served while the cancelled
// job's result follows.
TEST_F(SessionClient, JobsRunInOrderAndCancelFreesTheHostAtOnce) {
    ulvo::Client client(options());
    // submit() returns while the job is still under way, and its run number is known at once.
    ulvo::Job slow = client.submit("after 5000; set never reached");
    ulvo::Job quick = client.submit("set y 2");
    EXPECT_GT(slow.run(), 0);
    EXPECT_GT(quick.run(), slow.run());
    EXPECT_TRUE(client.inProgress());
    EXPECT_FALSE(quick.done()) << "queued behind the slow one";

    const auto start = Clock::now();
    slow.cancel();
    // This command stands behind both slow and quick. Had the cancel not ended the 5000 ms wait,
    // the answer would miss the 3000 ms limit. Results of the earlier jobs that come in meanwhile
    // stay available to their own wait() calls.
    EXPECT_EQ(client.run("set z 3").value, "3");
    EXPECT_LT(msSince(start), 3000) << "served without waiting for the cancelled job's end";
    const ulvo::Result cancelled = slow.wait(5s);
    EXPECT_EQ(cancelled.status, JobStatus::Cancelled);
    ASSERT_TRUE(cancelled.tclError.has_value());
    EXPECT_EQ(cancelled.tclError->message, "The job was cancelled.");
    EXPECT_EQ(cancelled.tclError->code, "QORSOCKETAPI CANCELLED");
    EXPECT_EQ(quick.wait(5s).value, "2");
    // Both results have been collected by now, and a job counts as in progress until then.
    EXPECT_FALSE(client.inProgress());
    EXPECT_THROW(slow.wait(1s), ulvo::StateError) << "its result was taken";
}

TEST_F(SessionClient, CancelAllAndKillEndEveryJob) {
    ulvo::Client client(options());
    ulvo::Job first = client.submit("after 5000");
    ulvo::Job second = client.submit("after 5000");
    // The count covers the running job and the one queued behind it. Each still delivers a result,
    // which the waits below collect.
    EXPECT_EQ(client.cancel(), 2);
    EXPECT_EQ(first.wait(5s).status, JobStatus::Cancelled);
    EXPECT_EQ(second.wait(5s).status, JobStatus::Cancelled);

    // The version 1.0 calls work on jobs too: poll(), wait() and kill() take the earliest.
    client.submit("after 5000");
    // The Job handle was dropped, yet the client still tracks the job: poll() finds no result so
    // far, and kill() has something to end.
    EXPECT_FALSE(client.poll().has_value());
    EXPECT_TRUE(client.kill());
    EXPECT_FALSE(client.inProgress());
    // This sets a variable named after to the text kill; it does not call Tcl's after command. The
    // limit of 3000 ms makes the test fail early if the killed 5000 ms job still held the host.
    EXPECT_EQ(client.run("set after kill", std::chrono::milliseconds(3000)).value, "kill");
}

TEST_F(SessionClient, DeadlineEndsTheJobWithATimeout) {
    ulvo::Client client(options());
    ulvo::RunOptions how;
    how.deadline = ulvo::Seconds(0.3);
    const auto start = Clock::now();
    const ulvo::Result result = client.run("after 5000", how);
    EXPECT_LT(msSince(start), 3000);
    EXPECT_EQ(result.status, JobStatus::Timeout);
    EXPECT_EQ(result.error, "The job ran longer than its deadline of 0.3 s.");
    ASSERT_TRUE(result.tclError.has_value());
    EXPECT_EQ(result.tclError->code, "QORSOCKETAPI TIMEOUT");
    // The options are reused, and the 0.3 s count afresh for each job.
    EXPECT_EQ(client.run("set x 1", how).value, "1") << "a quick job within its deadline";

    for (const double bad : {0.0, -1.0, 31536001.0}) {
        how.deadline = ulvo::Seconds(bad);
        EXPECT_THROW(client.run("set x 1", how), std::invalid_argument) << bad;
    }
    how.deadline.reset();
    EXPECT_EQ(client.run("set x 2", how).value, "2") << "nothing was sent for the bad deadlines";
}

// A result that does not come within the client's time-out: the job is
// cancelled, so the next command does not wait behind it.
TEST_F(SessionClient, TimeOutCancelsTheJob) {
    ulvo::ClientOptions quick = options();
    // This limits how long the client waits and ends in an exception, unlike a deadline, which
    // yields a result with the status Timeout.
    quick.timeout = 300ms;
    ulvo::Client client(quick);
    EXPECT_THROW(client.run("after 5000"), ulvo::TimeoutError);
    const auto start = Clock::now();
    // The same 300 ms apply here, so this call would throw as well if the first job still occupied
    // the host.
    EXPECT_EQ(client.run("set x 1").value, "1");
    EXPECT_LT(msSince(start), 2000);
}

TEST_F(SessionClient, StatusIsAnsweredWhileBusy) {
    ulvo::Client busy(options("the-busy-one"));
    ulvo::Client watcher(options("watcher"));
    const ulvo::HostStatus idle = watcher.status();
    EXPECT_FALSE(idle.busy);
    EXPECT_FALSE(idle.running.has_value());
    EXPECT_EQ(idle.sessions, 2);
    EXPECT_EQ(idle.connections, 2);

    ulvo::Job job = busy.submit("after 1500; set done 1");
    ulvo::Job queued = busy.submit("set next 1");
    const auto start = Clock::now();
    ulvo::HostStatus status = watcher.status();
    EXPECT_LT(msSince(start), 1000) << "answered at once";
    // Until the job has started, which a loaded machine may take a while to do.
    for (int i = 0; i < 400 && !status.running; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        status = watcher.status();
    }
    EXPECT_TRUE(status.busy);
    ASSERT_TRUE(status.running.has_value());
    EXPECT_EQ(status.running->run, job.run());
    EXPECT_EQ(status.running->client, "the-busy-one");
    EXPECT_EQ(status.running->script.rfind("after 1500", 0), 0u) << status.running->script;
    EXPECT_EQ(status.running->peer.rfind("127.0.0.1:", 0), 0u) << status.running->peer;
    EXPECT_EQ(status.queued, 1);
    EXPECT_EQ(job.wait(5s).value, "1");
    EXPECT_EQ(queued.wait(5s).value, "1");
    EXPECT_GE(watcher.status().served, 2);
    EXPECT_THROW(ulvo::Client(options()).registeredId(), ulvo::StateError) << "a session has no registration";
}

TEST_F(SessionClient, JobsOutliveAMoveOfTheirClient) {
    ulvo::Client first(options());
    ulvo::Job job = first.submit("set moved 1");
    ulvo::Client second(std::move(first));
    // The job was submitted through first but is waited for after the move, so its handle has to
    // follow the connection to second.
    EXPECT_EQ(job.wait(5s).value, "1");
    ulvo::Job orphan = second.submit("after 100");
    { ulvo::Client gone(std::move(second)); }
    // The block above moved the client into gone and destroyed it, so the job has no client left
    // to deliver its result, and wait() throws.
    EXPECT_THROW(orphan.wait(1s), ulvo::StateError);
}

struct FallbackCase {
    const char* why;
    std::vector<std::string> hostExtra;
    bool trySessions;
};

// Without sessions (the host's, or the client's choice) the same calls speak
// version 1.0: no value, no output, the error's message only.
TEST(SessionFallback, VersionOneOnTheSameConnection) {
    const std::vector<FallbackCase> cases = {
        {"a host without sessions", {"--no-sessions"}, true},
        {"a client that asks for version 1.0", {}, false},
    };
    for (const FallbackCase& c : cases) {
        SCOPED_TRACE(c.why);
        // The host's arguments differ from case to case, so each case starts its own host instead
        // of using the fixture.
        HostProcess host(hostArgs(c.hostExtra));
        ulvo::ClientOptions options;
        options.port = host.port();
        options.trySessions = c.trySessions;
        ulvo::Client client(options);
        EXPECT_FALSE(client.sessions());
        EXPECT_FALSE(client.wasRegistered());
        const ulvo::Result result = client.run("cell_count");
        EXPECT_EQ(result["cells"].asInteger(), 5);
        EXPECT_TRUE(result.value.empty());
        // Version 1.0 gives no run number, which shows as 0; in a session the numbers are greater
        // than 0.
        EXPECT_EQ(result.run, 0);
        const ulvo::Result failed = client.run("error boom");
        EXPECT_EQ(failed.status, JobStatus::Error);
        ASSERT_TRUE(failed.tclError.has_value());
        EXPECT_EQ(failed.tclError->message, "boom");
        EXPECT_TRUE(failed.tclError->code.empty());
        // Jobs can be submitted and waited for without a session too, but status() needs one and
        // throws.
        ulvo::Job job = client.submit("sleep_ms 200");
        EXPECT_EQ(job.wait(5s)["slept"].asInteger(), 200);
        EXPECT_THROW(client.status(), ulvo::StateError);
    }
}

}  // namespace
