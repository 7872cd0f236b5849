// ChildProcess: one program started for a test, with every wait bounded.
//
// Its stderr is kept whole in a file that the test can read at any time.
// Its stdout is either a pipe read line by line (readLine: for a program
// that announces itself with a first line) or, with stdoutToFile, a file
// kept whole like stderr (out, waitForOut: for a test that looks at all a
// program printed). The destructor kills the program if the test has not
// stopped it, and removes the files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

struct ChildOptions {
    // Variables set in, and removed from, this process's environment for the child.
    std::vector<std::pair<std::string, std::string>> setEnv;
    std::vector<std::string> unsetEnv;
    // stdout goes to a file kept whole instead of a pipe read with readLine.
    bool stdoutToFile = false;
    // stdin is /dev/null instead of this process's stdin.
    bool stdinFromNull = false;
    // args[0] is looked up on PATH when it has no slash.
    bool searchPath = false;
};

class ChildProcess {
public:
    using Millis = std::chrono::milliseconds;

    // Starts args[0] with args; throws std::runtime_error when it cannot.
    explicit ChildProcess(std::vector<std::string> args, ChildOptions options = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The next line of stdout without its "\n" ("" at a time-out or end of
    // stream); only without stdoutToFile.
    std::string readLine(Millis timeout);
    // Closes this end of the stdout pipe (the child's later writes to it fail).
    void closeStdout();
    // Everything written to stdout so far; only with stdoutToFile.
    std::string out() const;
    // Waits until stdout holds needle; false when it has not within timeout.
    bool waitForOut(const std::string& needle, Millis timeout) const;

    // Everything written to stderr so far.
    std::string stderrText() const;
    // Waits until stderr holds needle; false when it has not within timeout.
    bool waitForStderr(const std::string& needle, Millis timeout) const;

    // Sends signal and waits for the exit; see waitForExit for the result. A
    // child that has not exited within timeout is killed.
    int stop(int signal, Millis timeout = std::chrono::seconds(15));
    // The exit status, 128 + the signal number when killed, or -1 when the
    // program has not exited within timeout.
    int waitForExit(Millis timeout);
    bool running();

private:
    pid_t pid_ = -1;
    int stdout_ = -1;
    int exitStatus_ = -1;
    std::string outPath_;
    std::string errPath_;
};

}  // namespace testing_support
