/*
 * Forks and execs a program with stderr in a temporary file and stdout in a pipe or a second file,
 * and lets a test wait on its output or exit. Text in the files is awaited by rereading them,
 * while the pipe is read under poll. The running method alone reaps the child and records its
 * status; waitForExit, stop and the destructor go through it, so the pid cannot be reused before
 * that record exists.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;

// Creates an empty file in /tmp and returns its descriptor, open for writing.
int makeTempFile(const char* what, std::string* path) {
    *path = std::string("/tmp/ulvo-child-") + what + "-XXXXXX";
    const int fd = mkstemp(path->data());
    if (fd < 0) {
        path->clear();
        throw std::runtime_error("mkstemp failed");
    }
    return fd;
}

std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool waitForText(const std::string& path, const std::string& needle, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    do {
        if (readWholeFile(path).find(needle) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (Clock::now() < deadline);
    // One last read catches text that arrived during the final sleep.
    return readWholeFile(path).find(needle) != std::string::npos;
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> args, ChildOptions options) {
    if (args.empty()) throw std::runtime_error("no program to start");
    const int errFd = makeTempFile("err", &errPath_);
    int outRead = -1;
    int outWrite = -1;
    if (options.stdoutToFile) {
        try {
            outWrite = makeTempFile("out", &outPath_);
        } catch (...) {
            // The destructor does not run for a constructor that throws, so the stderr file is
            // released here.
            close(errFd);
            unlink(errPath_.c_str());
            throw;
        }
    } else {
        int outPipe[2];
        if (pipe(outPipe) != 0) {
            close(errFd);
            unlink(errPath_.c_str());
            throw std::runtime_error("pipe failed");
        }
        outRead = outPipe[0];
        outWrite = outPipe[1];
    }
    // The pointers lead into args, which must stay unchanged until the exec; the null entry ends
    // the list.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0) {
        close(errFd);
        close(outWrite);
        if (outRead >= 0) close(outRead);
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        // Removals come first, so a name in both lists ends up set.
        for (const auto& name : options.unsetEnv) unsetenv(name.c_str());
        for (const auto& [name, value] : options.setEnv) setenv(name.c_str(), value.c_str(), 1);
        if (options.stdinFromNull) {
            const int in = open("/dev/null", O_RDONLY);
            if (in < 0) _exit(126);
            dup2(in, STDIN_FILENO);
            close(in);
        }
        dup2(outWrite, STDOUT_FILENO);
        dup2(errFd, STDERR_FILENO);
        if (outRead >= 0) close(outRead);
        close(outWrite);
        close(errFd);
        if (options.searchPath) {
            execvp(argv[0], argv.data());
        } else {
            execv(argv[0], argv.data());
        }
        // A failed exec happens in the child, so it shows up as exit status 127 and not as an
        // exception. _exit skips the exit handlers and stdio buffers copied from the parent.
        _exit(127);
    }
    // While the parent held the write end, readLine would never see the end of the stream.
    close(outWrite);
    close(errFd);
    stdout_ = outRead;
}

ChildProcess::~ChildProcess() {
    if (running()) stop(SIGKILL, std::chrono::seconds(5));
    closeStdout();
    if (!outPath_.empty()) unlink(outPath_.c_str());
    if (!errPath_.empty()) unlink(errPath_.c_str());
}

std::string ChildProcess::readLine(Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string line;
    while (stdout_ >= 0 && Clock::now() < deadline) {
        pollfd waiting{stdout_, POLLIN, 0};
        // Clamped at 0 because poll takes a negative time-out as no limit.
        const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
        if (poll(&waiting, 1, static_cast<int>(left < 0 ? 0 : left)) <= 0) break;
        // Reading one byte at a time leaves what follows the newline in the pipe for the next
        // call.
        char c = 0;
        if (read(stdout_, &c, 1) != 1) break;
        if (c == '\n') return line;
        line += c;
    }
    return line;
}

void ChildProcess::closeStdout() {
    if (stdout_ >= 0) close(stdout_);
    stdout_ = -1;
}

std::string ChildProcess::out() const { return outPath_.empty() ? std::string() : readWholeFile(outPath_); }

bool ChildProcess::waitForOut(const std::string& needle, Millis timeout) const {
    return !outPath_.empty() && waitForText(outPath_, needle, timeout);
}

std::string ChildProcess::stderrText() const { return readWholeFile(errPath_); }

bool ChildProcess::waitForStderr(const std::string& needle, Millis timeout) const {
    return waitForText(errPath_, needle, timeout);
}

// WNOHANG makes this a check that does not block. A status of 0 or more means the child is already
// reaped, so waitpid is not repeated. Death by SIGKILL (9) is stored as 128 + 9 = 137.
bool ChildProcess::running() {
    if (pid_ <= 0 || exitStatus_ >= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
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
    // The child is still unreaped here, so its pid is valid for the kill. The caller gets -1 even
    // though the child then dies; a later waitForExit returns the recorded status.
    if (status < 0) {
        kill(pid_, SIGKILL);
        waitForExit(std::chrono::seconds(5));
    }
    return status;
}

}  // namespace testing_support
