/*
 * Forks and execs a program whose stdout comes back through a pipe and whose stderr goes to a
 * temporary file. running() is the one place that reaps the child and stores its exit status;
 * waitForExit() polls it, and stop() and the destructor build on both. ServingHost starts such a
 * child and takes the port from its first stdout line.
 */
#include "ChildProcess.h"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace embed_test {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& args,
                           const std::vector<std::pair<std::string, std::string>>& setEnv,
                           const std::vector<std::string>& unsetEnv) {
    char pathTemplate[] = "/tmp/embed-test-stderr-XXXXXX";
    const int errFd = mkstemp(pathTemplate);
    if (errFd < 0) throw std::runtime_error("mkstemp failed");
    stderrPath_ = pathTemplate;
    int outPipe[2];
    if (pipe(outPipe) != 0) {
        close(errFd);
        throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> argStorage = args;
    std::vector<char*> argv;
    // argv points into argStorage, a writable copy, because execv takes non-const char pointers;
    // argStorage must stay unchanged until the exec.
    for (auto& arg : argStorage) argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        for (const auto& name : unsetEnv) unsetenv(name.c_str());
        // Runs after the removals, so a name in both lists ends up set.
        for (const auto& [name, value] : setEnv) setenv(name.c_str(), value.c_str(), 1);
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errFd, STDERR_FILENO);
        close(outPipe[0]);
        close(outPipe[1]);
        close(errFd);
        execv(argv[0], argv.data());
        // Reached only when execv fails; _exit skips the exit handlers and stdio buffers inherited
        // from the parent.
        _exit(127);
    }
    // While the parent held this write end, readLine would never see end of stream.
    close(outPipe[1]);
    close(errFd);
    stdout_ = outPipe[0];
}

ChildProcess::~ChildProcess() {
    if (running()) stop(SIGKILL, std::chrono::seconds(5));
    if (stdout_ >= 0) close(stdout_);
    if (!stderrPath_.empty()) unlink(stderrPath_.c_str());
}

std::string ChildProcess::readLine(Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string line;
    while (Clock::now() < deadline) {
        pollfd waiting{stdout_, POLLIN, 0};
        const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
        if (poll(&waiting, 1, static_cast<int>(left < 0 ? 0 : left)) <= 0) break;
        char c = 0;
        // One byte at a time, so nothing after the newline is consumed and the next call starts on
        // the next line.
        if (read(stdout_, &c, 1) != 1) break;
        if (c == '\n') return line;
        line += c;
    }
    return line;
}

std::string ChildProcess::stderrText() const {
    std::ifstream in(stderrPath_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool ChildProcess::waitForStderr(const std::string& needle, Millis timeout) const {
    const auto deadline = Clock::now() + timeout;
    while (stderrText().find(needle) == std::string::npos) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool ChildProcess::running() {
    // A reaped child must not be waited for again: its pid may already belong to another process.
    if (pid_ <= 0 || exitStatus_ >= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // Never negative, so -1 can mean "not exited yet"; death by SIGKILL (9) gives 137.
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

int ChildProcess::waitForExit(Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    while (running()) {
        if (Clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return exitStatus_;
}

int ChildProcess::stop(int signal, Millis timeout) {
    if (running()) kill(pid_, signal);
    const int status = waitForExit(timeout);
    if (status < 0) {
        kill(pid_, SIGKILL);
        waitForExit(std::chrono::seconds(5));
    }
    // Still -1 if the time-out forced the SIGKILL, so callers can tell that signal did not end the
    // program in time.
    return status;
}

ServingHost::ServingHost(const std::vector<std::string>& args,
                         const std::vector<std::pair<std::string, std::string>>& setEnv,
                         const std::vector<std::string>& unsetEnv)
    : process(args, setEnv, unsetEnv) {
    firstLine = process.readLine(std::chrono::seconds(20));
    const std::string prefix = "listening on 127.0.0.1:";
    if (firstLine.rfind(prefix, 0) != 0) {
        // Ending the host first means the stderr text in the exception holds all it wrote.
        process.stop(SIGKILL, std::chrono::seconds(5));
        throw std::runtime_error(args[0] + " did not start: '" + firstLine + "' stderr: " + process.stderrText());
    }
    port = std::stoi(firstLine.substr(prefix.size()));
}

}  // namespace embed_test
