// ulvo-client as a user meets it: run as a child process against a real
// ulvo-host, its exit status, stdout and stderr; the interactive shell and
// Ctrl-C through a pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "HostProcess.h"
#include "UlvoClient.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::HostProcess;
using testing_support::testFile;

std::string clientPath() {
    const std::string host = ULVO_HOST_PATH;
    return host.substr(0, host.rfind('/')) + "/ulvo-client";
}

std::vector<std::string> hostArgs() {
    return {"-q", testFile("../examples/demo.tcl"), testFile("clients/scripts/client_commands.tcl")};
}

struct Finished {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

int exitStatus(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return -1;
}

[[noreturn]] void execClient(const std::vector<std::string>& args) {
    std::vector<std::string> all{clientPath()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
}

// Runs ulvo-client with args and input on stdin; kills it after limit.
Finished runClient(const std::vector<std::string>& args, const std::string& input = "",
                   std::chrono::milliseconds limit = 20s) {
    int in[2], out[2], err[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        for (const int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
        execClient(args);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    ::signal(SIGPIPE, SIG_IGN);
    [[maybe_unused]] const ssize_t written = ::write(in[1], input.data(), input.size());
    ::close(in[1]);

    Finished finished;
    const auto deadline = Clock::now() + limit;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&finished.out, &finished.err};
    int open = 2;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            ::kill(pid, SIGKILL);
            ADD_FAILURE() << "ulvo-client did not finish in time";
            break;
        }
        if (::poll(fds, 2, static_cast<int>(left)) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char chunk[4096];
            const ssize_t got = ::read(fds[i].fd, chunk, sizeof chunk);
            if (got > 0) {
                sinks[i]->append(chunk, static_cast<std::size_t>(got));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (const pollfd& fd : fds) {
        if (fd.fd >= 0) ::close(fd.fd);
    }
    int waitStatus = 0;
    ::waitpid(pid, &waitStatus, 0);
    finished.status = exitStatus(waitStatus);
    return finished;
}

const char kReportAllText[] =
    "name (str) = demo_top\n"
    "negative (int) = -42\n"
    "zero (int) = 0\n"
    "cells (list) =\n"
    "  inv_x1\n"
    "  \n"
    "  two words\n"
    "none (list) =\n";

const char kReportAllJson[] =
    "{\"command\":\"report_all\",\"elements\":[{\"name\":\"name\",\"type\":\"str\",\"value\":\"demo_top\"},"
    "{\"name\":\"negative\",\"type\":\"int\",\"value\":-42},{\"name\":\"zero\",\"type\":\"int\",\"value\":0},"
    "{\"name\":\"cells\",\"type\":\"list\",\"value\":[\"inv_x1\",\"\",\"two words\"]},"
    "{\"name\":\"none\",\"type\":\"list\",\"value\":[]}],\"error\":null}\n";

struct CliCase {
    const char* why;
    std::vector<std::string> args;  // after --port
    std::string input;
    int status;
    std::string out;
    std::string err;
};

TEST(CommandLine, RunsScriptsAndReportsByExitStatus) {
    HostProcess host(hostArgs());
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
    EXPECT_EQ(unknown.err.rfind("ulvo-client: unknown option --colour\n", 0), 0u) << unknown.err;
    EXPECT_EQ(runClient({"--timeout", "0", "x"}).status, 2);
    EXPECT_EQ(runClient({"--port", "70000", "x"}).status, 2);
}

// A busy host answers nothing: the client gives up after --timeout with a
// message that says why, and never hangs.
TEST(CommandLine, BusyHostTimesOutWithStatusTwo) {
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
}

TEST(CommandLine, NonBlockingTimeOutSendsKill) {
    HostProcess host({testFile("clients/scripts/client_commands.tcl")});  // not quiet: the Kill shows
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
        winsize size{};
        size.ws_row = 24;
        size.ws_col = 120;
        pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
        if (pid_ == 0) execClient(args);
        if (pid_ < 0) throw std::runtime_error("forkpty");
    }
    ~Terminal() {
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
    std::string screen_;
    std::size_t seen_ = 0;
};

TEST(CommandLine, InteractiveShellRunsWhatIsTyped) {
    HostProcess host(hostArgs());
    Terminal terminal({"--port", std::to_string(host.port())});
    ASSERT_TRUE(terminal.waitFor("ulvo> ")) << terminal.screen();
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
    EXPECT_EQ(terminal.waitForExit(), 0) << terminal.screen();
}

TEST(CommandLine, CtrlCWhileWaitingKillsTheCommand) {
    HostProcess host({testFile("clients/scripts/client_commands.tcl")});  // not quiet: the Kill shows
    Terminal terminal({"--port", std::to_string(host.port()), "--noblock", "--timeout", "30", "sleep_ms 5000"});
    ASSERT_TRUE(terminal.waitFor(" running ")) << "the spinner shows on a terminal: " << terminal.screen();
    terminal.type("\x03");  // Ctrl-C
    ASSERT_TRUE(terminal.waitFor("interrupted: sent Kill")) << terminal.screen();
    EXPECT_EQ(terminal.waitForExit(), 130) << terminal.screen();
    EXPECT_TRUE(host.waitForStderr("Kill command is not implemented yet.", 5s));
}

}  // namespace
