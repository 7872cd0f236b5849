// ChildProcess: one program started for a test, with its stdout read line
// by line and its stderr kept in a file that the test can read at any time.
// The destructor kills the program if the test has not stopped it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace embed_test {

class ChildProcess {
public:
    using Millis = std::chrono::milliseconds;

    // Starts args[0] with args, with the variables of setEnv set and those of
    // unsetEnv removed from this process's environment.
    ChildProcess(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& setEnv,
                 const std::vector<std::string>& unsetEnv = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The next line of stdout without its "\n" ("" at a time-out or end of stream).
    std::string readLine(Millis timeout);
    // Everything written to stderr so far.
    std::string stderrText() const;
    // Waits until stderr holds needle; false when it has not within timeout.
    bool waitForStderr(const std::string& needle, Millis timeout) const;
    // Sends signal and waits for the exit; see waitForExit for the result.
    int stop(int signal, Millis timeout);
    // The exit status, 128 + the signal number when killed, or -1 when the
    // program has not exited within timeout.
    int waitForExit(Millis timeout);
    bool running();

private:
    pid_t pid_ = -1;
    int stdout_ = -1;
    int exitStatus_ = -1;
    std::string stderrPath_;
};

// Starts a host and reads its "listening on 127.0.0.1:PORT" line; throws
// std::runtime_error (with the host's stderr) when another line comes.
struct ServingHost {
    ServingHost(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& setEnv,
                const std::vector<std::string>& unsetEnv = {});
    ChildProcess process;
    std::string firstLine;
    int port = -1;
};

}  // namespace embed_test
