// How ulvo-host ends, and what may hold it: `exit` from a remote script
// exits at once with its status; SIGTERM lets a reply under way finish and
// stops a script that waits for ever, then exits 0; and status messages to
// a stderr that nobody reads never block serving or shutting down.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "ThreadingSupport.h"

namespace {

using namespace threading_test;

// ---- exit ----

struct ExitCase {
    const char* name;
    Mode mode;
    const char* command;
};

void PrintTo(const ExitCase& c, std::ostream* out) { *out << c.name; }

class RemoteExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(RemoteExit, EndsTheHostAtOnceWithItsStatus) {
    HostProcess host({"-q"});
    ulvo::RawConnection client = registeredConnection(host);
    const ExitCase& c = GetParam();
    client.send(c.mode == Mode::Blocking ? blocking(c.command) : noblock(c.command));
    EXPECT_EQ(host.waitForExit(5s), 3) << host.stderrText();
    EXPECT_TRUE(client.waitForClose(kReplyTimeout));
}

INSTANTIATE_TEST_SUITE_P(Threading, RemoteExit,
                         ::testing::Values(ExitCase{"Blocking", Mode::Blocking, "exit 3"},
                                           ExitCase{"NonBlocking", Mode::NonBlocking, "exit 3"},
                                           ExitCase{"NonBlockingAfterWaiting", Mode::NonBlocking,
                                                    "after 100 {set ::w 1}; vwait ::w; exit 3"}),
                         CaseName());

// ---- SIGTERM ----

// A 20 MB reply that the client has begun to read slowly when SIGTERM
// comes: the client still receives all of it, and the host exits 0.
TEST(Threading, SigtermLetsAReplyUnderWayFinish) {
    constexpr std::size_t kBytes = 20u << 20;
    HostProcess host({"-q"});
    ulvo::RawConnection reader = registeredConnection(host);
    const std::string command = "qorsocketapi::result str big [string repeat y " + std::to_string(kBytes) + "]";
    const std::string expected = resultReply(command, strElement("big", std::string(kBytes, 'y')));
    reader.send(blocking(command));

    const auto deadline = Clock::now() + 30s;
    while (reader.buffered().size() < (1u << 20) && Clock::now() < deadline) {
        reader.receive(kReplyTimeout);
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_GE(reader.buffered().size(), 1u << 20) << "the reply has begun";
    ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);

    const std::string got = readUpTo(reader, expected.size(), 30s);
    EXPECT_EQ(got.size(), expected.size()) << "the reply was cut short";
    EXPECT_TRUE(got == expected) << "the reply came back changed";
    EXPECT_EQ(host.waitForExit(15s), 0) << host.stderrText();
}

// Blocking commands handed over behind a script that SIGTERM stops are not
// run: each is answered with an error reply that says so, never with what
// would read as a command that ran and reported nothing.
TEST(Threading, SigtermAnswersTheCommandsItSkips) {
    HostProcess host({"-q"});
    ulvo::RawConnection running = registeredConnection(host);
    ulvo::RawConnection behind = connectTo(host);
    const std::string spin = "while 1 {update}";
    const std::string skipped = "qorsocketapi::result str ran yes";
    running.send(blocking(spin));
    ASSERT_EQ(behind.readFor(200ms), "");
    behind.send(blocking(skipped));
    ASSERT_EQ(behind.readFor(200ms), "") << "it waits behind the running script";
    ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);

    const std::string stopped = resultReply(spin, errorLine("eval unwound"));
    const std::string notRun = resultReply(skipped, errorLine("The command was cancelled before it ran."));
    EXPECT_EQ(running.readExactly(stopped.size(), kReplyTimeout), stopped);
    EXPECT_EQ(behind.readExactly(notRun.size(), kReplyTimeout), notRun);
    EXPECT_EQ(host.waitForExit(15s), 0) << host.stderrText();
}

// A script in `vwait forever` when SIGTERM comes: it is stopped and the
// host exits 0.
class SigtermDuringVwaitForever : public ::testing::TestWithParam<Mode> {};

TEST_P(SigtermDuringVwaitForever, EndsTheHost) {
    HostProcess host({"-v"});  // -v: it waits on the requests' messages
    ulvo::RawConnection client = registeredConnection(host);
    const std::string command = "qorsocketapi::result str waiting 1; vwait forever";
    if (GetParam() == Mode::Blocking) {
        client.send(blocking(command));
    } else {
        ASSERT_EQ(exchange(client, noblock(command), acknowledgement(command)), acknowledgement(command));
    }
    ASSERT_TRUE(host.waitForStderr(kReportedMessage, kReplyTimeout)) << "the script has begun";
    EXPECT_EQ(host.stop(SIGTERM, 8s), 0) << host.stderrText();
}

INSTANTIATE_TEST_SUITE_P(Threading, SigtermDuringVwaitForever, ::testing::Values(Mode::Blocking, Mode::NonBlocking),
                         [](const ::testing::TestParamInfo<Mode>& row) {
                             return row.param == Mode::Blocking ? std::string("Blocking") : std::string("NonBlocking");
                         });

// ---- stderr that nobody reads ----

// ulvo-host with status messages on, its stderr a pipe that the test holds
// open and never reads, so the pipe fills after about 64 KB of messages.
class HostWithUndrainedStderr {
public:
    HostWithUndrainedStderr() {
        int out[2];
        int err[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe failed");
        if (pipe(err) != 0) {
            closeBoth(out);
            throw std::runtime_error("pipe failed");
        }
        std::vector<std::string> args{ULVO_HOST_PATH, "--port", "0"};
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            const int in = open("/dev/null", O_RDONLY);
            if (in < 0) _exit(126);
            dup2(in, STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        stdout_ = out[0];
        stderr_ = err[0];
        if (pid_ < 0) throw std::runtime_error("fork failed");
        const std::string line = readLine(20s);
        const std::string prefix = "listening on 127.0.0.1:";
        if (line.rfind(prefix, 0) != 0) throw std::runtime_error("ulvo-host did not start: '" + line + "'");
        port_ = std::stoi(line.substr(prefix.size()));
    }
    ~HostWithUndrainedStderr() {
        if (pid_ > 0 && status_ < 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (stdout_ >= 0) close(stdout_);
        if (stderr_ >= 0) close(stderr_);
    }
    HostWithUndrainedStderr(const HostWithUndrainedStderr&) = delete;
    HostWithUndrainedStderr& operator=(const HostWithUndrainedStderr&) = delete;

    int port() const { return port_; }
    // Sends signal and returns the exit status (128 + signal number when
    // killed), or -1 when the host has not exited within timeout.
    int stop(int signal, Millis timeout) {
        ::kill(pid_, signal);
        const auto deadline = Clock::now() + timeout;
        do {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return status_;
            }
            std::this_thread::sleep_for(10ms);
        } while (Clock::now() < deadline);
        return -1;
    }

private:
    static void closeBoth(int fds[2]) {
        close(fds[0]);
        close(fds[1]);
    }
    std::string readLine(Millis timeout) {
        const auto deadline = Clock::now() + timeout;
        std::string line;
        while (Clock::now() < deadline) {
            pollfd waiting{stdout_, POLLIN, 0};
            if (poll(&waiting, 1, 100) <= 0) continue;
            char c = 0;
            if (read(stdout_, &c, 1) != 1 || c == '\n') break;
            line += c;
        }
        return line;
    }

    pid_t pid_ = -1;
    int stdout_ = -1;
    int stderr_ = -1;
    int status_ = -1;
    int port_ = -1;
};

// Each command's text is logged, so the second one fills the pipe; every
// one is answered all the same, and SIGTERM still ends the host.
TEST(Threading, StderrThatNobodyReadsNeverHoldsTheHost) {
    HostWithUndrainedStderr host;
    ulvo::RawConnection client = session::registeredConnection(host.port(), "threading");
    for (int i = 0; i < 6; ++i) {
        const std::string text(60000, static_cast<char>('a' + i));
        const std::string command = "set text" + std::to_string(i) + " {" + text + "}";
        client.send(blocking(command));
        const std::string got = readUpTo(client, resultReply(command).size(), kReplyTimeout);
        ASSERT_EQ(got.size(), resultReply(command).size()) << "command " << i << " was not answered in full";
        ASSERT_TRUE(got == resultReply(command)) << "command " << i << " was answered wrongly";
    }
    EXPECT_EQ(host.stop(SIGTERM, 10s), 0);
}

}  // namespace
