// The host under valgrind's memcheck through one scenario that takes every
// road a request can: the handshake, blocking and non-blocking commands with
// results, a failing script, malformed and over-long packets, a reset and a
// half packet left at end of stream. The host then stops normally, and
// memcheck must report no memory error and no definite leak.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "RawConnection.h"
#include "RobustnessSupport.h"

namespace {

using namespace robustness;
using ulvo::RawConnection;

// This goes to memcheck as its error exit code, so a status of 99 from stop() means that memcheck
// reported errors; without errors the host's own status comes through.
constexpr int kMemcheckFailed = 99;

// ulvo-host started under memcheck; stopped with SIGTERM by stop().
class MemcheckedHost {
public:
    // A start that fails at the pipe, the fork or the exec throws nothing: port_ stays -1, and the
    // test checks port() before it goes on.
    MemcheckedHost() {
        char logTemplate[] = "/tmp/ulvo-memcheck-XXXXXX";
        const int logFd = mkstemp(logTemplate);
        // Only the unique name is needed; valgrind opens the log itself by its path.
        if (logFd >= 0) ::close(logFd);
        logPath_ = logTemplate;
        int out[2];
        if (pipe(out) != 0) return;
        std::vector<std::string> args{VALGRIND_PATH,
                                      "--quiet",
                                      "--leak-check=full",
                                      "--errors-for-leak-kinds=definite",
                                      "--show-leak-kinds=definite",
                                      "--error-exitcode=" + std::to_string(kMemcheckFailed),
                                      "--log-file=" + logPath_,
                                      ULVO_HOST_PATH,
                                      "--port",
                                      "0",
                                      "--max-packet",
                                      "4096",
                                      "-q"};
        std::vector<char*> argv;
        // These pointers lead into the strings of args, so args must stay alive and unchanged
        // until the exec.
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            execv(argv[0], argv.data());
            // Reached only when the exec failed; _exit keeps the forked copy from running the test
            // program's exit handlers and flushing its buffers a second time.
            _exit(127);
        }
        ::close(out[1]);
        // With the parent's copy of the write end closed, a child that dies early gives end of
        // stream here at once instead of using up the 120 s.
        const std::string line = readLine(out[0], 120s);
        ::close(out[0]);
        const std::size_t colon = line.rfind(':');
        if (line.rfind("listening on ", 0) == 0 && colon != std::string::npos) port_ = std::stoi(line.substr(colon + 1));
    }
    ~MemcheckedHost() {
        // A child that stop() has reaped is left alone, since its pid may belong to another
        // process by now.
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        unlink(logPath_.c_str());
    }
    MemcheckedHost(const MemcheckedHost&) = delete;
    MemcheckedHost& operator=(const MemcheckedHost&) = delete;

    int port() const { return port_; }

    // Stops the host with SIGTERM; returns its exit status, or -1.
    int stop(Millis timeout) {
        // Needs a child that has started, which a port above 0 proves.
        kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                // A death by signal never looks like a clean exit: SIGKILL, 9, gives 137.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        // exited_ is still false, so the destructor kills and reaps the child.
        return -1;
    }

    std::string log() const {
        std::ifstream in(logPath_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    // Reads single bytes up to the line end, which is dropped; on timeout or end of stream it
    // returns what has come so far. Polling in steps of 100 ms lets the deadline be checked while
    // nothing arrives.
    static std::string readLine(int fd, Millis timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string line;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd waiting{fd, POLLIN, 0};
            if (poll(&waiting, 1, 100) <= 0) continue;
            char c = 0;
            if (read(fd, &c, 1) != 1) break;
            if (c == '\n') return line;
            line += c;
        }
        return line;
    }

    pid_t pid_ = -1;
    int port_ = -1;
    bool exited_ = false;
    std::string logPath_;
};

// Each Query is answered with an acknowledgement while the command runs, so the first other reply
// is the result. After 2000 polls the last acknowledgement is returned, and the caller's
// comparison fails.
std::string awaitResult(RawConnection& poller) {
    std::string reply;
    for (int poll = 0; poll < 2000; ++poll) {
        poller.send(request("Query"));
        reply = poller.readUntil("</result>\r\n", 60s);
        if (reply != acknowledgement("Query")) break;
        std::this_thread::sleep_for(5ms);
    }
    return reply;
}

TEST(Robustness, MemcheckFindsNoLeakAndNoError) {
    MemcheckedHost host;
    ASSERT_GT(host.port(), 0) << "the host did not start under valgrind:\n" << host.log();
    const Millis slow = 60s;  // memcheck runs the host many times slower

    RawConnection client(kLoopback, host.port(), slow);
    registerClient(client);
    client.send(request("qorsocketapi::result str s hello; qorsocketapi::result list l {a b c}"));
    EXPECT_NE(client.readUntil("</result>\r\n", slow).find("<element valtype='str'>c</element>"), std::string::npos);
    client.send(request("error boom"));
    EXPECT_EQ(client.readUntil("</result>\r\n", slow),
              onWire("<result type='res' command='error boom'>\n<errMsg>boom</errMsg>\n</result>\n"));
    // The reply is read only to take it off the connection, so that the next read starts at the
    // next reply.
    client.send(request("set x [string repeat y 100000]"));
    client.readUntil("</result>\r\n", slow);

    // The 50 ms wait keeps the command running for a while after its acknowledgement.
    const std::string background = "after 50; qorsocketapi::result int n 7";
    client.send(noblockRequest(background));
    EXPECT_EQ(client.readUntil("</result>\r\n", slow), acknowledgement(background));
    EXPECT_EQ(awaitResult(client),
              onWire("<result type='res' command='" + background +
                     "'>\n<element name='n' valtype='int'>7</element>\n</result>\n"));

    client.send("</command>");
    EXPECT_EQ(client.readUntil("\r\n", slow), notACommand());
    {
        RawConnection tooLong(kLoopback, host.port(), slow);
        // These 8201 bytes pass the limit of 4096 given at the start, with no end tag to complete
        // the request.
        tooLong.send("<command>" + std::string(8192, 'z'));
        EXPECT_EQ(tooLong.readUntil("\r\n", slow),
                  errorReply("", "Request is too long: a request may hold at most 4096 bytes."));
        EXPECT_TRUE(tooLong.waitForClose(slow));
    }
    {
        RawConnection resetting(kLoopback, host.port(), slow);
        resetting.send(request("string repeat z 200000"));
        resetting.reset();
    }
    {
        RawConnection half(kLoopback, host.port(), slow);
        half.send("<command>set never");
    }
    // The host has served everything before the last round trip returns.
    EXPECT_EQ(roundTrip(client, "set done 1").size(), emptyResult("set done 1").size());
    client.close();

    // Memcheck searches for leaks when the host exits, so the host has to end by itself; the log
    // must be read before the destructor removes it.
    const int status = host.stop(120s);
    EXPECT_EQ(status, 0) << "memcheck log:\n" << host.log();
}

}  // namespace
