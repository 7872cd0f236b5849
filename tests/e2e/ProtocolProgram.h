// ChildProgram: one program run as a child process with its stdout and
// stderr kept whole in files, for the scenarios that look at a program's
// own output and exit status (ulvo-host's options, a stock tclsh loading
// the package). Every wait is bounded; the destructor kills a child that
// is still running.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace protocol {

class ChildProgram {
public:
    using Millis = std::chrono::milliseconds;

    // Starts argv[0] (looked up on PATH when it has no slash) with stdin
    // from /dev/null.
    explicit ChildProgram(std::vector<std::string> argv) {
        outPath_ = makeTempFile("out");
        errPath_ = makeTempFile("err");
        std::vector<char*> args;
        for (auto& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            const int in = open("/dev/null", O_RDONLY);
            const int out = open(outPath_.c_str(), O_WRONLY | O_TRUNC);
            const int err = open(errPath_.c_str(), O_WRONLY | O_TRUNC);
            if (in < 0 || out < 0 || err < 0) _exit(126);
            dup2(in, STDIN_FILENO);
            dup2(out, STDOUT_FILENO);
            dup2(err, STDERR_FILENO);
            execvp(args[0], args.data());
            _exit(127);
        }
    }
    ~ChildProgram() {
        if (running()) {
            kill(pid_, SIGKILL);
            waitForExit(std::chrono::seconds(5));
        }
        unlink(outPath_.c_str());
        unlink(errPath_.c_str());
    }
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    pid_t pid() const { return pid_; }
    std::string out() const { return readFile(outPath_); }
    std::string err() const { return readFile(errPath_); }

    // Waits until stdout holds needle; false when it has not within timeout.
    bool waitForOut(const std::string& needle, Millis timeout) const { return waitFor(outPath_, needle, timeout); }
    bool waitForErr(const std::string& needle, Millis timeout) const { return waitFor(errPath_, needle, timeout); }

    // The exit status, 128 + the signal number when killed, or -1 when the
    // child has not exited within timeout.
    int waitForExit(Millis timeout) {
        const auto deadline = Clock::now() + timeout;
        while (running()) {
            if (Clock::now() >= deadline) return -1;
            std::this_thread::sleep_for(Millis(5));
        }
        return status_;
    }
    int stop(int signal, Millis timeout = std::chrono::seconds(15)) {
        if (running()) kill(pid_, signal);
        return waitForExit(timeout);
    }

private:
    using Clock = std::chrono::steady_clock;

    static std::string makeTempFile(const char* what) {
        std::string path = std::string("/tmp/ulvo-child-") + what + "-XXXXXX";
        const int fd = mkstemp(path.data());
        if (fd < 0) throw std::runtime_error("mkstemp failed");
        close(fd);
        return path;
    }
    static std::string readFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static bool waitFor(const std::string& path, const std::string& needle, Millis timeout) {
        const auto deadline = Clock::now() + timeout;
        while (readFile(path).find(needle) == std::string::npos) {
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(Millis(10));
        }
        return true;
    }
    bool running() {
        if (pid_ <= 0 || status_ >= 0) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return false;
        }
        return true;
    }

    pid_t pid_ = -1;
    int status_ = -1;
    std::string outPath_;
    std::string errPath_;
};

// A file of the given text in /tmp, removed with the object.
class TempFile {
public:
    TempFile(const std::string& suffix, const std::string& text) {
        path_ = "/tmp/ulvo-test-XXXXXX" + suffix;
        const int fd = mkstemps(path_.data(), static_cast<int>(suffix.size()));
        if (fd < 0) throw std::runtime_error("mkstemps failed");
        const ssize_t written = write(fd, text.data(), text.size());
        close(fd);
        if (written != static_cast<ssize_t>(text.size())) throw std::runtime_error("cannot write " + path_);
    }
    ~TempFile() { unlink(path_.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

struct ProgramRun {
    int status;  // as ChildProgram::waitForExit gives it
    std::string out;
    std::string err;
};

// Runs argv to its end, waiting at most timeout.
inline ProgramRun runProgram(std::vector<std::string> argv, std::chrono::milliseconds timeout) {
    ChildProgram child(std::move(argv));
    const int status = child.waitForExit(timeout);
    return {status, child.out(), child.err()};
}

}  // namespace protocol
