// ulvo-client as a user meets it: run as a child process against a real
// ulvo-host, its exit status, stdout and stderr; the interactive shell and
// Ctrl-C through a pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "FakeHost.h"
#include "HostProcess.h"
#include "Session.h"
#include "TempFile.h"
#include "UlvoClient.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::HostProcess;
using testing_support::testFile;

// Keeps ULVO_HOST_PATH up to its last slash and puts the client's name after it:
// "/b/bin/ulvo-host" gives "/b/bin/ulvo-client". Both programs must therefore sit in one
// directory, and the path must contain a slash, since without one substr keeps the whole string.
std::string clientPath() {
    const std::string host = ULVO_HOST_PATH;
    return host.substr(0, host.rfind('/')) + "/ulvo-client";
}

// Hosts without sessions: these tests hold the client to version 1.0, which
// it speaks there after its silent fallback (the session side is tested in
// SessionClientTest.cpp and below).
std::vector<std::string> hostArgs() {
    return {"--no-sessions", "-q", testFile("../examples/demo.tcl"), testFile("clients/scripts/client_commands.tcl")};
}

// What runClient collected from one run. The two streams are kept apart, so a test can require
// that an error line went to stderr and left stdout untouched.
struct Finished {
    // Stays -1 until the child has been reaped; exitStatus also gives -1 for a wait status that is
    // neither an exit nor a death by signal.
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Folds both ways to end into one number, as a shell does: exit(2) gives 2, and a child killed by
// SIGKILL (9) gives 137. A result of 130 can thus be an exit code of 130 or a death by SIGINT (2).
int exitStatus(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return -1;
}

// Runs in a forked child and does not come back. If execv fails, _exit ends the copy of the test
// process at once, without running the parent's exit handlers or flushing its copied stdio
// buffers. The status is then 127, as a shell gives for a command it cannot find.
[[noreturn]] void execClient(const std::vector<std::string>& args) {
    std::vector<std::string> all{clientPath()};
    all.insert(all.end(), args.begin(), args.end());
    // The pointers lead into the strings of all, so they are taken only once all is complete: a
    // later insertion could move the strings and leave argv dangling. execv needs the closing null
    // pointer to find the end.
    std::vector<char*> argv;
    for (std::string& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
}

// Runs ulvo-client with args and input on stdin; kills it after limit.
Finished runClient(const std::vector<std::string>& args, const std::string& input = "",
                   std::chrono::milliseconds limit = 20s) {
    // Index 0 of each pair is the end to read from and index 1 the end to write to. The child
    // keeps in[0], out[1] and err[1] as its descriptors 0 to 2; the parent keeps the opposite
    // ends.
    int in[2], out[2], err[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        // After dup2 the child no longer needs the originals. Left open, its own copy of in[1]
        // would keep its stdin from ever reaching end of file, and a client that reads scripts
        // from the pipe would wait forever.
        for (const int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
        execClient(args);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    ::signal(SIGPIPE, SIG_IGN);
    // The result is ignored because a client may exit before it has read its input, as with a
    // usage error. SIGPIPE is ignored above, so the write then fails with an error and does not
    // end the test process.
    [[maybe_unused]] const ssize_t written = ::write(in[1], input.data(), input.size());
    ::close(in[1]);

    Finished finished;
    const auto deadline = Clock::now() + limit;
    // Both streams are read in one poll loop. Reading one to its end first could leave the client
    // blocked on a full pipe of the other.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&finished.out, &finished.err};
    // Counts the streams that have not reached their end. The loop runs until both have, so output
    // that is still in a pipe when the client exits is collected too.
    int open = 2;
    while (open > 0) {
        // Worked out anew on each round, so that many small reads cannot stretch the limit. The
        // cast drops fractions: 0.4 ms left counts as 0 and ends the wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            ::kill(pid, SIGKILL);
            ADD_FAILURE() << "ulvo-client did not finish in time";
            break;
        }
        // Zero means that the time ran out, a negative result an error such as an interrupted
        // call. Either way the loop goes back to the deadline check, which decides whether to go
        // on.
        if (::poll(fds, 2, static_cast<int>(left)) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char chunk[4096];
            // A closed pipe also sets revents, with POLLHUP, though only POLLIN was asked for. The
            // read then returns 0, which is how the end of the stream is noticed.
            const ssize_t got = ::read(fds[i].fd, chunk, sizeof chunk);
            if (got > 0) {
                sinks[i]->append(chunk, static_cast<std::size_t>(got));
            } else {
                ::close(fds[i].fd);
                // poll skips negative descriptors, so a finished stream keeps its place in fds and
                // i still matches the right entry in sinks.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // Has work to do only after a time-out, when the loop was left with a stream still open;
    // streams that ended normally are already marked -1.
    for (const pollfd& fd : fds) {
        if (fd.fd >= 0) ::close(fd.fd);
    }
    // The child is reaped on the time-out path as well, so no zombie stays behind. A run killed
    // there reports 137 (128 + 9) next to the recorded failure.
    int waitStatus = 0;
    ::waitpid(pid, &waitStatus, 0);
    finished.status = exitStatus(waitStatus);
    return finished;
}

// The readable form of report_all's elements. A list puts each item on a line of its own, indented
// by two spaces, so the empty item in the middle of cells is a line of just two spaces, while the
// empty list none has no item lines at all.
const char kReportAllText[] =
    "name (str) = demo_top\n"
    "negative (int) = -42\n"
    "zero (int) = 0\n"
    "cells (list) =\n"
    "  inv_x1\n"
    "  \n"
    "  two words\n"
    "none (list) =\n";

// The same elements as in kReportAllText, in JSON: integers are bare numbers, the empty list item
// is "", the empty list is [], and a script that succeeded has null as its error.
const char kReportAllJson[] =
    "{\"command\":\"report_all\",\"elements\":[{\"name\":\"name\",\"type\":\"str\",\"value\":\"demo_top\"},"
    "{\"name\":\"negative\",\"type\":\"int\",\"value\":-42},{\"name\":\"zero\",\"type\":\"int\",\"value\":0},"
    "{\"name\":\"cells\",\"type\":\"list\",\"value\":[\"inv_x1\",\"\",\"two words\"]},"
    "{\"name\":\"none\",\"type\":\"list\",\"value\":[]}],\"error\":null}\n";

// One run of the client with its exact results. The host's port is not part of it, because
// expectCases puts that in front of args.
struct CliCase {
    const char* why;
    std::vector<std::string> args;  // after --port
    std::string input;
    // The tests expect 0 when the scripts succeeded, 1 when a script failed, and 2 when the client
    // could not do its work, as with wrong usage, a refused connection or a time-out.
    int status;
    std::string out;
    std::string err;
};

// Runs each case against host and checks its exit status, stdout and stderr exactly.
void expectCases(const HostProcess& host, const std::vector<CliCase>& cases) {
    for (const CliCase& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<std::string> args{"--port", std::to_string(host.port())};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Finished finished = runClient(args, c.input);
        EXPECT_EQ(finished.status, c.status);
        EXPECT_EQ(finished.out, c.out);
        EXPECT_EQ(finished.err, c.err);
    }
}

TEST(CommandLine, RunsScriptsAndReportsByExitStatus) {
    HostProcess host(hostArgs());
    // With several scripts, stdout holds their results in the order given, and one failure makes
    // the status 1 without stopping the rest. With --json the error moves into the object on
    // stdout, so stderr is expected to be empty. In the case with the pipe, the backslash joins
    // two input lines into one script, "list_cells n*", which finds two cells.
    const std::vector<CliCase> cases = {
        {"each value type, readable", {"report_all"}, "", 0, kReportAllText, ""},
        {"the same, non-blocking (no spinner without a terminal)", {"--noblock", "report_all"}, "", 0, kReportAllText,
         ""},
        {"a failing script: its elements, then the error line, status 1",
         {"fail_after_report"}, "", 1, "before (str) = reported\n", "error: it went wrong\n"},
        {"a Tcl error that reported nothing", {"error {no such cell}"}, "", 1, "", "error: no such cell\n"},
        {"a failure among several scripts: the others still run",
         {"cell_count", "fail_after_report", "cell_count"}, "", 1,
         "cells (int) = 5\nbefore (str) = reported\ncells (int) = 5\n", "error: it went wrong\n"},
        {"JSON, one object per script", {"--json", "report_all", "cell_count"}, "", 0,
         std::string(kReportAllJson) + "{\"command\":\"cell_count\",\"elements\":[{\"name\":\"cells\",\"type\":\"int\","
                                       "\"value\":5}],\"error\":null}\n",
         ""},
        {"JSON of a failed script carries the error",
         {"--json", "--noblock", "fail_after_report"}, "", 1,
         "{\"command\":\"fail_after_report\",\"elements\":[{\"name\":\"before\",\"type\":\"str\",\"value\":"
         "\"reported\"}],\"error\":\"it went wrong\"}\n",
         ""},
        {"JSON escapes quotes, backslashes and line ends; non-ASCII stays",
         {"--json", "echo_text {a\"b\\c\nü <&>}"}, "", 0,
         "{\"command\":\"echo_text {a\\\"b\\\\c\\nü <&>}\",\"elements\":[{\"name\":\"text\",\"type\":\"str\","
         "\"value\":\"a\\\"b\\\\c\\nü <&>\"}],\"error\":null}\n",
         ""},
        {"scripts from a pipe, one a line; a backslash continues, blank lines are skipped", {},
         "cell_count\nlist_cells \\\n  n*\n\nfail_after_report\n", 1,
         "cells (int) = 5\ncells (list) =\n  nand2_x1\n  nor2_x1\nbefore (str) = reported\n",
         "error: it went wrong\n"},
    };
    expectCases(host, cases);
}

TEST(CommandLine, ConnectionAndUsageFailuresExitWithTwo) {
    // A host that has gone: its port refuses connections.
    std::string port;
    {
        HostProcess host(hostArgs());
        port = std::to_string(host.port());
        host.stop(SIGTERM);
    }
    const Finished refused = runClient({"--port", port, "cell_count"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("cannot connect to 127.0.0.1:" + port), std::string::npos) << refused.err;

    const Finished unknown = runClient({"--colour", "cell_count"});
    EXPECT_EQ(unknown.status, 2);
    // rfind with start 0 can match only at position 0, so comparing with 0 tests for a prefix. The
    // other tests here use the same form.
    EXPECT_EQ(unknown.err.rfind("ulvo-client: unknown option --colour ", 0), 0u) << unknown.err;
}

// --version: the project's version in one line, and nothing is connected to.
TEST(CommandLine, VersionIsOneLine) {
    // The second form surrounds --version with a port and a script. Status 0 and an empty stderr
    // show that --version wins over the script and that nothing was tried on port 1.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--version"},
                                                  std::vector<std::string>{"--port", "1", "--version", "cell_count"}}) {
        const Finished finished = runClient(args);
        EXPECT_EQ(finished.status, 0) << finished.err;
        EXPECT_EQ(finished.out, std::string("ulvo-client ") + QORSOCKETAPI_PROJECT_VERSION + "\n");
        EXPECT_EQ(finished.err, "");
    }
}

// One wrong command line. Status 2, an empty stdout and a single line on stderr are the same for
// all cases, so just the option's name varies here.
struct UsageCase {
    const char* why;
    std::vector<std::string> args;
    std::string option;  // the option the one-line message must name
};

// Wrong usage never reaches a host: exit status 2 and one line on stderr that
// names the option, whatever the option and wherever it stands.
TEST(CommandLine, UsageErrorsAreOneLineNamingTheOption) {
    // Grows by 15 bytes a line until it is over 1 MiB: 69906 lines make 1048590 bytes, the first
    // multiple of 15 above 1048576. Each line is a valid host, so nothing but the size of the file
    // is wrong.
    std::string manyHosts;
    while (manyHosts.size() <= (std::size_t{1} << 20)) manyHosts += "127.0.0.1:4444\n";
    const testing_support::TempFile bigHostFile(".hosts", manyHosts);
    // The first line is a valid host, so the fault lies in the 2000 characters of the second.
    const testing_support::TempFile longLineHostFile(".hosts", "127.0.0.1:4444\n" + std::string(2000, 'h') + "\n");
    // Where a case has an x, it stands for a script, so that the option is the one thing wrong
    // with the command line. The deadline of 31536001 s is one more than 365 days of 86400 s
    // (31536000).
    const std::vector<UsageCase> cases = {
        {"--host at the end, without its value", {"cell_count", "--host"}, "--host"},
        {"--host-file without its value", {"--host-file"}, "--host-file"},
        {"--port without its value", {"--port"}, "--port"},
        {"--id without its value", {"--id"}, "--id"},
        {"--timeout without its value", {"--timeout"}, "--timeout"},
        {"an empty value after '='", {"--port=", "x"}, "--port"},
        {"an empty --id", {"--id", "", "x"}, "--id"},
        {"a port out of range", {"--port", "70000", "x"}, "--port"},
        {"a port that is no number", {"--port", "44x", "x"}, "--port"},
        {"a time-out of zero", {"--timeout", "0", "x"}, "--timeout"},
        {"a host with an empty port", {"--host", "127.0.0.1:", "x"}, "--host"},
        {"a host with port 0", {"--host", "127.0.0.1:0", "x"}, "--host"},
        {"a host that is only a port", {"--host", ":4444", "x"}, "--host"},
        {"a host file that does not exist", {"--host-file", "/nonexistent/hosts", "x"}, "--host-file"},
        {"a host file that never ends: one endless line", {"--host-file", "/dev/zero", "x"}, "--host-file"},
        {"a host file over its size limit", {"--host-file", bigHostFile.path(), "x"}, "--host-file"},
        {"a host file line over its limit", {"--host-file", longLineHostFile.path(), "x"}, "--host-file"},
        {"a reply limit below the least", {"--max-reply", "1000", "x"}, "--max-reply"},
        {"a reply limit that is no number", {"--max-reply", "-5", "x"}, "--max-reply"},
        {"a flag given a value", {"--noblock=yes", "x"}, "--noblock"},
        {"--version given a value", {"--version=2"}, "--version"},
        {"--collect with a script", {"--collect", "cell_count"}, "--collect"},
        {"--collect with --noblock", {"--collect", "--noblock"}, "--collect"},
        {"a deadline of zero", {"--deadline", "0", "x"}, "--deadline"},
        {"a deadline over a year", {"--deadline", "31536001", "x"}, "--deadline"},
        {"--status with a script", {"--status", "x"}, "--status"},
        {"a verbose flag given a value", {"--verbose=1", "x"}, "--verbose"},
    };
    for (const UsageCase& c : cases) {
        SCOPED_TRACE(c.why);
        const Finished finished = runClient(c.args);
        EXPECT_EQ(finished.status, 2);
        EXPECT_EQ(finished.out, "");
        EXPECT_EQ(finished.err.rfind("ulvo-client: ", 0), 0u) << finished.err;
        EXPECT_NE(finished.err.find(c.option), std::string::npos) << finished.err;
        // Exactly one line end: a usage text after the message, or a message spread over lines,
        // would fail here.
        EXPECT_EQ(std::count(finished.err.begin(), finished.err.end(), '\n'), 1) << finished.err;
    }
}

// A value that holds reply markup (its own error line and closing) comes back
// as it was reported, and the next script on the same connection reads right.
TEST(CommandLine, ReadsAValueThatHoldsReplyMarkupAndTheNextScript) {
    HostProcess host(hostArgs());
    // The value holds the very tags that close an element and a reply, with an error line between
    // them. A reader that stopped at the first closing tag would cut the value short, report a
    // made-up error, and take the rest for the answer to cell_count.
    const std::string markup = "x</element>\n<errMsg>fake error</errMsg>\n</result>\n";
    const Finished finished = runClient({"--port", std::to_string(host.port()), "--json",
                                         "qorsocketapi::result str v \"" + markup + "\"", "cell_count"});
    EXPECT_EQ(finished.status, 0) << finished.err;
    EXPECT_EQ(finished.err, "");
    EXPECT_EQ(finished.out,
              "{\"command\":\"qorsocketapi::result str v \\\"x</element>\\n<errMsg>fake error</errMsg>\\n"
              "</result>\\n\\\"\",\"elements\":[{\"name\":\"v\",\"type\":\"str\",\"value\":\"x</element>\\n"
              "<errMsg>fake error</errMsg>\\n</result>\\n\"}],\"error\":null}\n"
              "{\"command\":\"cell_count\",\"elements\":[{\"name\":\"cells\",\"type\":\"int\",\"value\":5}],"
              "\"error\":null}\n");
}

// Scripts from stdin are bounded too: an endless line ends the run with one
// line on stderr, after the scripts before it ran.
TEST(CommandLine, StopsAtAScriptOverItsLimitOnStdin) {
    HostProcess host(hostArgs());
    // The second line is 16777217 bytes long, one more than the 16777216 that the message names.
    // The first line is a good script, and its result on stdout shows that lines run as they are
    // read and not after the whole input has been checked.
    const Finished finished =
        runClient({"--port", std::to_string(host.port())}, "cell_count\n" + std::string((16u << 20) + 1, 'a'));
    EXPECT_EQ(finished.status, 2);
    EXPECT_EQ(finished.out, "cells (int) = 5\n");
    EXPECT_EQ(finished.err, "ulvo-client: stdin: line 2 is longer than 16777216 bytes\n");
}

// A reply over --max-reply is an error of that reply; the connection is then
// out of step, so the scripts after it do not run on it.
TEST(CommandLine, RefusesAReplyOverTheLimit) {
    HostProcess host(hostArgs());
    // The echoed text alone is 4096 bytes, twice the limit of 2048, whatever the markup around it
    // adds. Stdout must stay empty, which also shows that cell_count was not run.
    const Finished finished = runClient({"--port", std::to_string(host.port()), "--max-reply", "2048",
                                         "echo_text [string repeat x 4096]", "cell_count"});
    EXPECT_EQ(finished.status, 2);
    EXPECT_EQ(finished.out, "");
    EXPECT_NE(finished.err.find("unreadable reply from the host: it is longer than the limit of 2048 bytes"),
              std::string::npos)
        << finished.err;
}

// A client that submitted a non-blocking command and went away leaves the
// host refusing everything; the time-out message says what to do, and
// --collect frees the host whoever submitted the command.
TEST(CommandLine, CollectTakesAResultThatAnotherClientLeftBehind) {
    HostProcess host(hostArgs());
    const std::string port = std::to_string(host.port());
    {
        // The connection lives just for this block. Asserting on the acknowledgement first makes
        // sure that the host had taken the command before the connection goes away.
        ulvo::RawConnection leaver = session::registeredConnection(host.port(), "leaver");
        const std::string ack = wire_text::acknowledgement("sleep_ms 200");
        ASSERT_EQ(session::exchange(leaver, wire_text::noblock("sleep_ms 200"), ack), ack);
    }
    // The wait of 0.5 s is longer than the 200 ms the script sleeps, so the script can end within
    // it, and what still holds the host is the result that nobody has fetched.
    const Finished refused = runClient({"--port", port, "--timeout", "0.5", "cell_count"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("holds a non-blocking result that nobody collected (ulvo-client --collect takes it)"),
              std::string::npos)
        << refused.err;

    const Finished collected = runClient({"--port", port, "--collect"});
    EXPECT_EQ(collected.status, 0) << collected.err;
    EXPECT_EQ(collected.out, "slept (int) = 200\n");
    EXPECT_EQ(runClient({"--port", port, "cell_count"}).out, "cells (int) = 5\n") << "the host is free again";

    // The result was handed out once already, so a second --collect has nothing to wait for and
    // ends with 2 as a failure of the client, not with 1 as a failed script.
    const Finished nothing = runClient({"--port", port, "--timeout", "0.5", "--collect"});
    EXPECT_EQ(nothing.status, 2);
    EXPECT_NE(nothing.err.find("nothing to collect"), std::string::npos) << nothing.err;
}

TEST(CommandLine, CollectWaitsForACommandStillRunningAndReportsItsFailure) {
    HostProcess host(hostArgs());
    // Unlike in the test before, this connection stays open, so --collect takes a result whose
    // submitter is still connected.
    ulvo::RawConnection leaver = session::registeredConnection(host.port(), "leaver");
    // The 300 ms give --collect time to arrive while the script is still running. The client was
    // given no script, yet the object names this one as its command, and the script's failure
    // becomes its exit status 1.
    const std::string script = "after 300; fail_after_report";
    const std::string ack = wire_text::acknowledgement(script);
    ASSERT_EQ(session::exchange(leaver, wire_text::noblock(script), ack), ack);
    const Finished collected = runClient({"--port", std::to_string(host.port()), "--json", "--collect"});
    EXPECT_EQ(collected.status, 1);
    EXPECT_EQ(collected.out,
              "{\"command\":\"after 300; fail_after_report\",\"elements\":[{\"name\":\"before\",\"type\":\"str\","
              "\"value\":\"reported\"}],\"error\":\"it went wrong\"}\n");
}

// Lines of text, sorted: hosts answer in any order, each host's own lines in order.
std::vector<std::string> sortedLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    while (from < text.size()) {
        const std::size_t end = text.find('\n', from);
        lines.push_back(text.substr(from, end - from));
        from = end == std::string::npos ? text.size() : end + 1;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Several hosts on loopback, one of them down (its port closed).
class ManyHosts : public ::testing::Test {
protected:
    // The members below are built before this body runs. The three live hosts therefore exist
    // already when gone gives up its port, and none of them starts later and could be given that
    // port.
    ManyHosts() {
        HostProcess gone(hostArgs());
        downPort = gone.port();
        gone.stop(SIGTERM);
    }
    // A host's address in the form the client puts before its lines and into its JSON objects,
    // which is also a valid value for --host.
    static std::string label(int port) { return "127.0.0.1:" + std::to_string(port); }

    HostProcess first{hostArgs()};
    HostProcess second{hostArgs()};
    // Without the test commands: report_all fails there.
    HostProcess plain{{"--no-sessions", "-q", testFile("../examples/demo.tcl")}};
    int downPort = 0;
};

TEST_F(ManyHosts, EachLineCarriesItsHostAndTheWorstStatusWins) {
    const std::string a = label(first.port()), b = label(second.port()), down = label(downPort);
    // The two live hosts succeed (0) and the third refuses the connection (2), so the run ends
    // with 2. The live hosts' results are still printed in full, and the host that is down adds a
    // single line on stderr although two scripts were given.
    const Finished finished =
        runClient({"--host", a, "--host", b, "--host", down, "cell_count", "list_cells n*"});
    EXPECT_EQ(finished.status, 2) << "the host that is down makes it 2";
    EXPECT_EQ(sortedLines(finished.out),
              sortedLines(a + ": cells (int) = 5\n" + a + ": cells (list) =\n" + a + ":   nand2_x1\n" + a +
                          ":   nor2_x1\n" + b + ": cells (int) = 5\n" + b + ": cells (list) =\n" + b +
                          ":   nand2_x1\n" + b + ":   nor2_x1\n"));
    // One host's lines keep their order.
    EXPECT_LT(finished.out.find(a + ": cells (int) = 5"), finished.out.find(a + ": cells (list) ="));
    EXPECT_EQ(finished.err.rfind(down + ": ulvo-client: cannot connect to " + down, 0), 0u) << finished.err;
    EXPECT_EQ(std::count(finished.err.begin(), finished.err.end(), '\n'), 1) << finished.err;

    const Finished failing = runClient({"--port", std::to_string(plain.port()), "--host", a, "--host", "127.0.0.1",
                                        "report_all"});
    EXPECT_EQ(failing.status, 1) << "a script failed on one host, the other succeeded: " << failing.err;
    EXPECT_EQ(failing.err, label(plain.port()) + ": error: invalid command name \"report_all\"\n")
        << "a host without a port takes --port";
}

TEST_F(ManyHosts, JsonIsOneObjectPerHostAndScriptWithItsHost) {
    // The file mixes what the format allows: a comment line, a blank line, leading spaces, and a
    // comment after a host. Two hosts must come out of it.
    testing_support::TempFile hosts(".txt", "# the farm\n" + label(first.port()) + "\n\n  127.0.0.1:" +
                                                std::to_string(second.port()) + "  # second\n");
    // --noblock stands after the script on purpose: options are recognised there too and are not
    // taken for another script.
    const Finished finished = runClient({"--json", "--host-file", hosts.path(), "cell_count", "--noblock"});
    EXPECT_EQ(finished.status, 0) << finished.err;
    auto object = [](const std::string& host) {
        return "{\"host\":\"" + host +
               "\",\"command\":\"cell_count\",\"elements\":[{\"name\":\"cells\",\"type\":\"int\",\"value\":5}],"
               "\"error\":null}";
    };
    EXPECT_EQ(sortedLines(finished.out), sortedLines(object(label(first.port())) + "\n" +
                                                     object(label(second.port())) + "\n"));
}

// The hosts run at once: each script waits until every host has started it,
// which hosts run one after the other never do.
TEST_F(ManyHosts, HostsRunAtTheSameTime) {
    // mkdtemp writes the directory's real name over the six X characters, so this has to be an
    // array that can be written to, not a pointer to a literal.
    char pattern[] = "/tmp/ulvo-rendezvous-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    // The 2 is the number of hosts that have to meet. A client that waited for the first host's
    // result before it turned to the second would leave the first script waiting for a partner.
    const std::string script = "rendezvous " + dir + " 2";
    const Finished finished =
        runClient({"--host", label(first.port()), "--host", label(second.port()), "--noblock", script});
    EXPECT_EQ(finished.status, 0) << finished.err;
    EXPECT_EQ(sortedLines(finished.out),
              sortedLines(label(first.port()) + ": met (int) = 2\n" + label(second.port()) + ": met (int) = 2\n"));
    // rmdir removes a directory only when it is empty, so the files named after the two hosts'
    // process ids have to go first.
    for (const HostProcess* host : {&first, &second}) ::unlink((dir + "/" + std::to_string(host->pid())).c_str());
    ::rmdir(dir.c_str());
}

TEST_F(ManyHosts, ScriptsFromAPipeRunOnEveryHost) {
    const Finished finished =
        runClient({"--host", label(first.port()), "--host", label(second.port())}, "cell_count\n");
    EXPECT_EQ(finished.status, 0) << finished.err;
    EXPECT_EQ(sortedLines(finished.out),
              sortedLines(label(first.port()) + ": cells (int) = 5\n" + label(second.port()) + ": cells (int) = 5\n"));
}

// A busy host answers nothing: the client gives up after --timeout with a
// message that says why, and never hangs.
const char kBusyMessage[] =
    "no reply within 0.3 s: the script is still running, or the host is busy with another command, or holds a "
    "non-blocking result that nobody collected (ulvo-client --collect takes it)";

TEST(CommandLine, BusyHostTimesOutWithStatusTwo) {
    // The 3 s of sleep outlast the three runs below, which give up after 0.3 s each, about 0.9 s
    // in all, so each of them finds the host still at work. The owner must stay alive through them
    // and is therefore declared in the test's own scope.
    HostProcess host(hostArgs());
    ulvo::ClientOptions options;
    options.port = host.port();
    ulvo::Client owner(options);
    owner.submit("sleep_ms 3000");
    const std::string port = std::to_string(host.port());

    const Finished blocking = runClient({"--port", port, "--timeout", "0.3", "cell_count"});
    EXPECT_EQ(blocking.status, 2);
    EXPECT_NE(blocking.err.find("no reply within 0.3 s"), std::string::npos) << blocking.err;

    const Finished nonBlocking = runClient({"--port", port, "--timeout", "0.3", "--noblock", "cell_count"});
    EXPECT_EQ(nonBlocking.status, 2);
    EXPECT_NE(nonBlocking.err.find("busy with another command"), std::string::npos) << nonBlocking.err;

    // With --json the script that got no result has an object of its own,
    // with the message that stderr shows.
    const Finished json = runClient({"--port", port, "--timeout", "0.3", "--json", "cell_count"});
    EXPECT_EQ(json.status, 2);
    const std::string message = kBusyMessage;
    // A script without a result has a different object from one that failed in Tcl: it names the
    // host even though there is just one, it has no elements, and its error is an object with kind
    // and message where a Tcl error is a plain string.
    EXPECT_EQ(json.out, "{\"host\":\"127.0.0.1:" + port + "\",\"command\":\"cell_count\",\"error\":{\"kind\":"
                        "\"timeout\",\"message\":\"" + message + "\"}}\n");
    EXPECT_EQ(json.err, "ulvo-client: " + message + "\n");
}

TEST(CommandLine, NonBlockingTimeOutSendsKill) {
    HostProcess host({"--no-sessions", "-v", testFile("clients/scripts/client_commands.tcl")});  // -v: the Kill shows
    // The script needs 1000 ms and the client waits 300, so the time-out comes first. The message
    // on stderr shows what the client says it did; the line awaited from the host below shows that
    // the Kill arrived.
    const Finished finished =
        runClient({"--port", std::to_string(host.port()), "--noblock", "--timeout", "0.3", "sleep_ms 1000"});
    EXPECT_EQ(finished.status, 2);
    EXPECT_NE(finished.err.find("no result within the time-out; sent Kill"), std::string::npos) << finished.err;
    EXPECT_TRUE(host.waitForStderr("Kill command is not implemented yet.", 5s));
}

// A child on a pseudo-terminal, read and written like a user would.
class Terminal {
public:
    explicit Terminal(const std::vector<std::string>& args) {
        // A fixed size, so that output fitted to the width does not depend on where the tests are
        // run.
        winsize size{};
        size.ws_row = 24;
        size.ws_col = 120;
        // forkpty makes the new terminal the child's stdin, stdout and stderr and its controlling
        // terminal. That last part is what lets a typed \x03 reach the client as SIGINT. The
        // parent gets the other side in master_.
        pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
        if (pid_ == 0) execClient(args);
        if (pid_ < 0) throw std::runtime_error("forkpty");
    }
    ~Terminal() {
        // waitForExit sets pid_ to -1 once it has reaped the child. Without this check a process
        // id that the system has since given to another process could be killed here.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) ::close(master_);
    }

    void type(const std::string& keys) {
        [[maybe_unused]] const ssize_t written = ::write(master_, keys.data(), keys.size());
    }

    // Reads until the screen shows needle after what earlier calls consumed;
    // false when it does not within timeout.
    bool waitFor(const std::string& needle, std::chrono::milliseconds timeout = 10s) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            // Searches all the text not yet consumed and not just the newest chunk, because a read
            // can end in the middle of the needle.
            const std::size_t at = screen_.find(needle, seen_);
            if (at != std::string::npos) {
                seen_ = at + needle.size();
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd waiting{master_, POLLIN, 0};
            if (::poll(&waiting, 1, static_cast<int>(left)) <= 0) continue;
            char chunk[4096];
            const ssize_t got = ::read(master_, chunk, sizeof chunk);
            // On Linux, reading this side fails with an error once the child's side is closed,
            // where a pipe would return 0; both count as the end.
            if (got <= 0) return false;  // the child has gone
            screen_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    // Waits for the child to exit; its status, or -1 when it does not within timeout.
    int waitForExit(std::chrono::milliseconds timeout = 10s) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            int waitStatus = 0;
            if (::waitpid(pid_, &waitStatus, WNOHANG) == pid_) {
                pid_ = -1;
                return exitStatus(waitStatus);
            }
            // Drain the terminal so that the child never blocks on a full one.
            waitFor("\x01never\x02", 50ms);
        }
        return -1;
    }

    const std::string& screen() const { return screen_; }

private:
    pid_t pid_ = -1;
    int master_ = -1;
    // All that was read since the start, including the terminal's echo of typed keys. The tests
    // print it when a wait fails.
    std::string screen_;
    // Offset in screen_ just behind the last match; waitFor does not look before it.
    std::size_t seen_ = 0;
};

TEST(CommandLine, InteractiveShellRunsWhatIsTyped) {
    HostProcess host(hostArgs());
    Terminal terminal({"--port", std::to_string(host.port())});
    ASSERT_TRUE(terminal.waitFor("ulvo> ")) << terminal.screen();
    // The terminal echoes what is typed, so the text awaited next must be something the command
    // line itself does not contain: "cells (int) = 5" cannot be mistaken for the echo of
    // cell_count.
    terminal.type("cell_count\n");
    ASSERT_TRUE(terminal.waitFor("cells (int) = 5")) << terminal.screen();
    ASSERT_TRUE(terminal.waitFor("ulvo> ")) << terminal.screen();
    terminal.type("list_cells \\\n");
    ASSERT_TRUE(terminal.waitFor("...> ")) << "a trailing backslash continues: " << terminal.screen();
    terminal.type("n*\n");
    ASSERT_TRUE(terminal.waitFor("nand2_x1")) << terminal.screen();
    ASSERT_TRUE(terminal.waitFor("nor2_x1")) << terminal.screen();
    terminal.type("fail_after_report\n");
    ASSERT_TRUE(terminal.waitFor("error: it went wrong")) << "a failure leaves the shell running: "
                                                           << terminal.screen();
    ASSERT_TRUE(terminal.waitFor("ulvo> ")) << terminal.screen();
    terminal.type("\x04");  // Ctrl-D: end of input
    // The shell ends with 0 although one of its scripts failed, whereas the same scripts read from
    // a pipe end with 1.
    EXPECT_EQ(terminal.waitForExit(), 0) << terminal.screen();
}

TEST(CommandLine, CtrlCWhileWaitingKillsTheCommand) {
    HostProcess host({"--no-sessions", "-v", testFile("clients/scripts/client_commands.tcl")});  // -v: the Kill shows
    // The time-out of 30 s and the 5 s sleep are both far longer than the test needs to press
    // Ctrl-C, so it is the key that ends the wait.
    Terminal terminal({"--port", std::to_string(host.port()), "--noblock", "--timeout", "30", "sleep_ms 5000"});
    // Waiting for the spinner makes sure that the client is already waiting for the result. A key
    // sent during start-up would test a different path.
    ASSERT_TRUE(terminal.waitFor(" running ")) << "the spinner shows on a terminal: " << terminal.screen();
    terminal.type("\x03");  // Ctrl-C
    ASSERT_TRUE(terminal.waitFor("interrupted: sent Kill")) << terminal.screen();
    EXPECT_EQ(terminal.waitForExit(), 130) << terminal.screen();
    EXPECT_TRUE(host.waitForStderr("Kill command is not implemented yet.", 5s));
}

// ---- With a host that offers sessions ----

std::vector<std::string> sessionHostArgs() {
    return {"-q", testFile("../examples/demo.tcl"), testFile("clients/scripts/client_commands.tcl")};
}

TEST(CommandLineSession, PrintsOutputElementsAndValue) {
    HostProcess host(sessionHostArgs());
    // In a session the script's Tcl result is printed after its elements, which is why cell_count
    // shows 5 twice here and once with --v1. In the JSON case with an error, line is 2 because the
    // error command stands on the second line of the script. The output array keeps the order of
    // writing across both streams: a, b, c.
    const std::vector<CliCase> cases = {
        {"the value follows the elements", {"cell_count"}, "", 0, "cells (int) = 5\n5\n", ""},
        {"the value alone, as tclsh shows it", {"set x 3"}, "", 0, "3\n", ""},
        {"an empty value prints nothing", {"set x {}"}, "", 0, "", ""},
        {"output on its stream, then the elements, then the value",
         {"puts a; puts stderr b; qorsocketapi::result int n 7; set x 3"}, "", 0, "a\nn (int) = 7\n3\n", "b\n"},
        {"output without a line end is ended before the value", {"puts -nonewline x; set y 1"}, "", 0, "x\n1\n", ""},
        {"a failure: elements, then the message", {"fail_after_report"}, "", 1, "before (str) = reported\n",
         "error: it went wrong\n"},
        {"-v: the stack", {"-v", "proc f {} {error deep}; f"}, "", 1, "",
         "error: deep\n    while executing\n\"error deep\"\n    (procedure \"f\" line 1)\n    invoked from within\n\"f\"\n"},
        {"--deadline: the time-out is the script's error", {"--deadline", "0.2", "after 5000"}, "", 1, "",
         "error: The job ran longer than its deadline of 0.2 s.\n"},
        {"scripts from a pipe", {}, "set x 3\nputs hi\n", 0, "3\nhi\n", ""},
        {"--v1 speaks version 1.0: no value", {"--v1", "cell_count"}, "", 0, "cells (int) = 5\n", ""},
        {"JSON: value and output", {"--json", "puts a; puts stderr b; puts c; set x 3"}, "", 0,
         "{\"command\":\"puts a; puts stderr b; puts c; set x 3\",\"elements\":[],\"error\":null,\"value\":\"3\","
         "\"output\":[{\"stream\":\"stdout\",\"text\":\"a\\n\"},{\"stream\":\"stderr\",\"text\":\"b\\n\"},"
         "{\"stream\":\"stdout\",\"text\":\"c\\n\"}]}\n",
         ""},
        {"JSON: the error with code, stack and line", {"--json", "set a 1\nerror boom {} {MY CODE}"}, "", 1,
         "{\"command\":\"set a 1\\nerror boom {} {MY CODE}\",\"elements\":[],\"error\":{\"message\":\"boom\","
         "\"code\":\"MY CODE\",\"info\":\"boom\\n    while executing\\n\\\"error boom {} {MY CODE}\\\"\",\"line\":2},"
         "\"value\":null,\"output\":[]}\n",
         ""},
        {"JSON with --v1: the fields of version 1.0", {"--json", "--v1", "cell_count"}, "", 0,
         "{\"command\":\"cell_count\",\"elements\":[{\"name\":\"cells\",\"type\":\"int\",\"value\":5}],\"error\":null}\n",
         ""},
    };
    expectCases(host, cases);
}

// A host without sessions is served in version 1.0 without a word about it.
TEST(CommandLineSession, FallsBackSilentlyToVersionOne) {
    HostProcess host(hostArgs());  // --no-sessions
    const std::string port = std::to_string(host.port());
    // "set x 3" reports no element, and version 1.0 carries no value, so it adds nothing to
    // stdout. In a session the same script would print 3.
    const Finished finished = runClient({"--port", port, "cell_count", "set x 3"});
    EXPECT_EQ(finished.status, 0);
    EXPECT_EQ(finished.out, "cells (int) = 5\n");
    EXPECT_EQ(finished.err, "");
    const Finished status = runClient({"--port", port, "--status"});
    EXPECT_EQ(status.status, 2);
    EXPECT_EQ(status.err, "ulvo-client: 127.0.0.1:" + port + " offers no sessions, so it tells no status\n");
}

TEST(CommandLineSession, StatusShowsTheRunningScript) {
    HostProcess host(sessionHostArgs());
    const std::string port = std::to_string(host.port());
    const Finished idle = runClient({"--port", port, "--status"});
    EXPECT_EQ(idle.status, 0) << idle.err;
    // The one connection and the one session are those of the client that asks. The comparison
    // stops at "uptime: " because the figure after it changes from run to run.
    EXPECT_EQ(idle.out.rfind("state: idle\nconnections: 1\nsessions: 1\nqueued: 0\nserved: 0\nuptime: ", 0), 0u)
        << idle.out;
    // Six lines, from state to uptime: an idle host has no "running:" line.
    EXPECT_EQ(std::count(idle.out.begin(), idle.out.end(), '\n'), 6) << idle.out;

    ulvo::ClientOptions options;
    options.port = host.port();
    options.clientId = "long-one";
    ulvo::Client busy(options);
    ulvo::Job job = busy.submit("after 3000");
    std::string running;
    // submit may return before the host reports the script as running, so the status is asked up
    // to 20 times. The loop ends at the first answer with a "running:" line; if none comes,
    // running stays empty and the checks below fail.
    for (int i = 0; i < 20 && running.empty(); ++i) {
        const Finished status = runClient({"--port", port, "--status"});
        const std::size_t at = status.out.find("running: run ");
        if (at != std::string::npos) running = status.out.substr(at);
    }
    EXPECT_NE(running.find(" s, from 127.0.0.1:"), std::string::npos) << running;
    EXPECT_NE(running.find(" (long-one): after 3000\n"), std::string::npos) << running;

    const Finished json = runClient({"--port", port, "--status", "--json"});
    // Two connections now: the one that runs the script and the one that asks. The number after
    // "served" is left open.
    EXPECT_EQ(json.out.rfind("{\"state\":\"busy\",\"connections\":2,\"sessions\":2,\"queued\":0,\"served\":", 0), 0u)
        << json.out;
    // The run number the host tells must be the one that the library gave to the submitting
    // client, so that the two can be matched.
    EXPECT_NE(json.out.find(",\"running\":{\"run\":" + std::to_string(job.run()) + ",\"peer\":\"127.0.0.1:"),
              std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("\"client\":\"long-one\""), std::string::npos) << json.out;
    job.cancel();
}

// What the script writes shows as it is written, not with its result.
TEST(CommandLineSession, OutputShowsWhileTheScriptRuns) {
    HostProcess host(sessionHostArgs());
    Terminal terminal({"--port", std::to_string(host.port()), "puts first; after 1000; puts second"});
    const auto start = Clock::now();
    ASSERT_TRUE(terminal.waitFor("first")) << terminal.screen();
    const auto first = Clock::now();
    ASSERT_TRUE(terminal.waitFor("second")) << terminal.screen();
    // The script pauses for 1000 ms between its two lines. Had the output been held back until the
    // end, both would show together and the gap would be close to 0, so 500 ms tells the cases
    // apart and leaves room for a slow machine.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - first).count(), 500)
        << "the first line came with the end of the script";
    // Start-up, connection and first line must fit into 800 ms, less than the script's own pause
    // of 1000 ms, so the line came while the script was still running.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(first - start).count(), 800);
    EXPECT_EQ(terminal.waitForExit(), 0) << terminal.screen();
}

TEST(CommandLineSession, ProgressShowsAsABarOnATerminalOnly) {
    HostProcess host(sessionHostArgs());
    const std::string script = "qorsocketapi::progress 0.5 halfway; after 1500; set done 1";
    Terminal terminal({"--port", std::to_string(host.port()), script});
    // The bar is 20 places wide, so a progress of 0.5 fills 10 of them and shows as 50%. The 1500
    // ms in the script keep the bar on the screen long enough to be seen.
    ASSERT_TRUE(terminal.waitFor("[##########          ]  50% halfway")) << terminal.screen();
    ASSERT_TRUE(terminal.waitFor("1")) << terminal.screen();
    EXPECT_EQ(terminal.waitForExit(), 0) << terminal.screen();

    const Finished piped = runClient({"--port", std::to_string(host.port()), script});
    EXPECT_EQ(piped.out, "1\n");
    EXPECT_EQ(piped.err, "") << "no bar when stderr is no terminal";
}

// Ctrl-C cancels the job, waits for its answer, and exits with 130; the host
// is free at once.
TEST(CommandLineSession, CtrlCCancelsTheJob) {
    HostProcess host(sessionHostArgs());
    const std::string port = std::to_string(host.port());
    Terminal terminal({"--port", port, "puts started; after 10000"});
    // Output from the script proves that the host has started the job, so the Ctrl-C below meets a
    // running job and not one still on its way.
    ASSERT_TRUE(terminal.waitFor("started")) << terminal.screen();
    ASSERT_TRUE(terminal.waitFor(" running ")) << "the spinner shows on a terminal: " << terminal.screen();
    const auto start = Clock::now();
    terminal.type("\x03");
    ASSERT_TRUE(terminal.waitFor("interrupted: the job was cancelled")) << terminal.screen();
    EXPECT_EQ(terminal.waitForExit(), 130) << terminal.screen();
    // The script would go on for 10 s. Ending within 3 s shows that the client did not wait for it
    // to run out.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 3000);
    // A time-out of 2 s is much shorter than what would be left of the 10 s script, so a result
    // can come only if the cancelled job no longer holds the host.
    const Finished next = runClient({"--port", port, "--timeout", "2", "set x 1"});
    EXPECT_EQ(next.out, "1\n") << next.err;
}

TEST(CommandLineSession, CtrlCInTheShellReturnsToThePrompt) {
    HostProcess host(sessionHostArgs());
    Terminal terminal({"--port", std::to_string(host.port())});
    ASSERT_TRUE(terminal.waitFor("ulvo> ")) << terminal.screen();
    terminal.type("after 10000\n");
    ASSERT_TRUE(terminal.waitFor(" running ")) << terminal.screen();
    terminal.type("\x03");
    ASSERT_TRUE(terminal.waitFor("interrupted: the job was cancelled")) << terminal.screen();
    ASSERT_TRUE(terminal.waitFor("ulvo> ")) << terminal.screen();
    terminal.type("set x 3\n");
    // The terminal ends lines with "\r\n", so "\n3" matches a 3 at the start of a line. A plain
    // "3" would already be found in the echo of "set x 3".
    ASSERT_TRUE(terminal.waitFor("\n3")) << "the value, as tclsh shows it: " << terminal.screen();
    ASSERT_TRUE(terminal.waitFor("ulvo> ")) << terminal.screen();
    terminal.type("\x04");
    EXPECT_EQ(terminal.waitForExit(), 0) << terminal.screen();
}

// ---- What ulvo-client holds and shows ----

struct Measured {
    // Stays -1 when the client had to be killed after the limit.
    int status = -1;
    std::size_t peakBytes = 0;  // the child's peak resident size
};

// Runs ulvo-client with stdout to the file out (or /dev/null) and stderr
// dropped; its exit status and peak resident size.
Measured measureClient(const std::vector<std::string>& args, const std::string& out = "/dev/null",
                       std::chrono::milliseconds limit = 60s) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int sink = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(sink, 1);
        ::dup2(null, 2);
        execClient(args);
    }
    Measured measured;
    const auto deadline = Clock::now() + limit;
    for (;;) {
        int waitStatus = 0;
        rusage usage{};
        if (::wait4(pid, &waitStatus, WNOHANG, &usage) == pid) {
            measured.status = exitStatus(waitStatus);
            // Linux gives ru_maxrss in units of 1024 bytes.
            measured.peakBytes = static_cast<std::size_t>(usage.ru_maxrss) * 1024;
            return measured;
        }
        if (Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            ADD_FAILURE() << "ulvo-client did not finish in time";
            return measured;
        }
        std::this_thread::sleep_for(20ms);
    }
}

#ifdef QORSOCKETAPI_SANITIZED
// 32 MiB stays below the 64 MiB that --json keeps, so nothing is dropped in this build and the
// check of the dropped count is passed over as well.
constexpr std::size_t kLargeJobMiB = 32;  // slower code and the sanitizer's own memory: no figure checked
constexpr bool kPeakChecked = false;
#else
// Four times the 64 MiB that --json keeps, so a client that held all the output would stand out
// clearly in its peak size, and 192 MiB must be counted as dropped.
constexpr std::size_t kLargeJobMiB = 256;
constexpr bool kPeakChecked = true;
#endif
constexpr std::size_t kMiB = std::size_t{1} << 20;

// ulvo-client prints a job's output as it arrives and keeps none of it; with
// --json it keeps what the object needs, up to the library's 64 MiB, and the
// object says how much it dropped.
TEST(CommandLineSession, LargeOutputIsPrintedNotKept) {
    HostProcess host({"-q", "--max-output", "0"});
    // puts adds a line end to the 1048575 characters, so each round writes exactly 1 MiB and
    // kLargeJobMiB is both the number of rounds and the size in MiB.
    const std::string script = "set s [string repeat x 1048575]; for {set i 0} {$i < " +
                               std::to_string(kLargeJobMiB) + "} {incr i} {puts $s}; set done 1";
    const std::string port = std::to_string(host.port());
    const Measured printed = measureClient({"--port", port, "--timeout", "60", script});
    EXPECT_EQ(printed.status, 0);
    if (kPeakChecked) {
        // 48 MiB is less than a fifth of the 256 MiB printed, which leaves room for the program
        // itself but not for a copy of the output.
        EXPECT_LT(printed.peakBytes, 48 * kMiB) << "ulvo-client kept the output it printed";
    }

    const testing_support::TempFile json(".json", "");
    const Measured kept = measureClient({"--port", port, "--timeout", "60", "--json", script}, json.path());
    EXPECT_EQ(kept.status, 0);
    if (kPeakChecked) {
        EXPECT_LT(kept.peakBytes, 4 * 64 * kMiB) << "--json kept more output than its bound";
    }
    std::ifstream file(json.path());
    // The extra parentheses around the first iterator are needed: without them the line would
    // declare a function named text.
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // With 256 MiB this is 256 - 64 = 192 MiB, or 201326592 bytes. std::min keeps the unsigned
    // subtraction from wrapping when the job is smaller than the bound: 32 - 32 gives 0.
    const std::size_t dropped = kLargeJobMiB * kMiB - std::min(kLargeJobMiB * kMiB, std::size_t{64} << 20);
    const std::string tail = ",\"dropped\":{\"host\":0,\"client\":" + std::to_string(dropped) + "}}\n";
    if (dropped > 0) {
        // An assertion and not an expectation, because text.size() - tail.size() would wrap around
        // if the text were shorter. Only the end is compared, as the object before it holds up to
        // 64 MiB of output.
        ASSERT_GE(text.size(), tail.size());
        EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    }
}

// What ulvo-client cannot read it quotes briefly: a packet of 5 MB of digits
// is no 5 MB message.
TEST(CommandLineSession, AnUnreadablePacketIsQuotedBriefly) {
    const std::string head = "<result id='1' run='1' status='ok'><element name='n' valtype='int'>";
    // The digits are given as a 64 KiB block, and the size of head is added to the 5000000 so that
    // the element's text alone has that length, the figure the message must name. A number of that
    // many nines fits no 64-bit integer, so the packet cannot be read.
    testing_support::FakeHost host({head, std::string(64 * 1024, '9'), head.size() + 5000000,
                                    "</element><value>1</value></result>\n"});
    const Finished finished = runClient({"--port", std::to_string(host.port()), "count"});
    EXPECT_EQ(finished.status, 2);
    EXPECT_EQ(finished.err.rfind("ulvo-client: unreadable packet from the host: element 'n' is no 64-bit integer", 0),
              0u)
        << finished.err.substr(0, 300);
    // The message must both stay under 1024 bytes and tell the full length, so it may quote just a
    // small part of the digits.
    EXPECT_LT(finished.err.size(), 1024u);
    EXPECT_NE(finished.err.find("(5000000 bytes in all)"), std::string::npos) << finished.err.substr(0, 1024);
}

// The host's control characters, in output, elements, value and error
// message: visible on a terminal, as they are when piped or with --raw.
TEST(CommandLineSession, HostControlCharactersAreVisibleOnATerminal) {
    HostProcess host(sessionHostArgs());
    const std::string port = std::to_string(host.port());
    // The doubled backslashes leave the escapes to Tcl, which turns \x1b into the control
    // character. The backslash before the bracket keeps Tcl from running what follows as a
    // command. The second script fails, so both the plain and the terminal runs end with status 1.
    const std::vector<std::string> scripts = {
        "puts \"o\\x1b]0;t\\x07|\\u009b|\\u00e9\\t|\"; puts stderr \"e\\x1b\\[31m\"; "
        "qorsocketapi::result str s \"v\\x1b\"; set v \"r\\x7f\\x00\"",
        "error \"m\\x1b\\[2J\"",
    };
    std::vector<std::string> args{"--port", port};
    args.insert(args.end(), scripts.begin(), scripts.end());

    const Finished piped = runClient(args);
    EXPECT_EQ(piped.status, 1);
    // The NUL is added as a character because a string literal converted to std::string would end
    // at it. U+009B and U+00E9 appear here as their UTF-8 bytes, c2 9b and c3 a9.
    EXPECT_EQ(piped.out, std::string("o\x1b]0;t\x07|\xc2\x9b|\xc3\xa9\t|\ns (str) = v\x1b\nr\x7f") + '\0' + "\n");
    EXPECT_EQ(piped.err, "e\x1b[31m\nerror: m\x1b[2J\n");

    Terminal terminal(args);
    EXPECT_EQ(terminal.waitForExit(), 1) << terminal.screen();
    const std::string& screen = terminal.screen();
    // The terminal's own line ends are "\r\n".
    EXPECT_NE(screen.find("o^[]0;t^G|\\u009b|\xc3\xa9\t|\r\n"), std::string::npos) << screen;
    EXPECT_NE(screen.find("s (str) = v^[\r\n"), std::string::npos) << screen;
    EXPECT_NE(screen.find("r^?^@\r\n"), std::string::npos) << screen;
    EXPECT_NE(screen.find("e^[[31m\r\n"), std::string::npos) << screen;
    EXPECT_NE(screen.find("error: m^[[2J\r\n"), std::string::npos) << screen;
    // Searches the whole screen, so the client's own output, such as its spinner, may not contain
    // these bytes either.
    for (const char* control : {"\x1b", "\x07", "\xc2\x9b", "\x7f"}) {
        EXPECT_EQ(screen.find(control), std::string::npos) << "a raw control character reached the terminal";
    }

    std::vector<std::string> rawArgs{"--raw"};
    rawArgs.insert(rawArgs.end(), args.begin(), args.end());
    // The same scripts on the same kind of terminal, so --raw is the one difference that lets the
    // bytes through.
    Terminal raw(rawArgs);
    EXPECT_EQ(raw.waitForExit(), 1) << raw.screen();
    EXPECT_NE(raw.screen().find("o\x1b]0;t\x07|\xc2\x9b|"), std::string::npos) << raw.screen();
    EXPECT_NE(raw.screen().find("error: m\x1b[2J"), std::string::npos) << raw.screen();
}

}  // namespace
