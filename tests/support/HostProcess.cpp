#include "HostProcess.h"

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

std::string readLine(int fd, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string line;
    while (Clock::now() < deadline) {
        pollfd waiting{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (poll(&waiting, 1, static_cast<int>(left < 0 ? 0 : left)) <= 0) break;
        char c = 0;
        if (read(fd, &c, 1) != 1) break;
        if (c == '\n') return line;
        line += c;
    }
    return line;
}

}  // namespace

std::string testFile(const std::string& relative) { return std::string(QORSOCKETAPI_TESTS_DIR) + "/" + relative; }

HostProcess::HostProcess(std::vector<std::string> extraArgs, bool waitForListening) {
    char pathTemplate[] = "/tmp/ulvo-host-stderr-XXXXXX";
    const int errFd = mkstemp(pathTemplate);
    if (errFd < 0) throw std::runtime_error("mkstemp failed");
    stderrPath_ = pathTemplate;
    int outPipe[2];
    if (pipe(outPipe) != 0) throw std::runtime_error("pipe failed");

    std::vector<std::string> args{ULVO_HOST_PATH};
    bool hasPort = false;
    for (const auto& arg : extraArgs) hasPort = hasPort || arg == "--port";
    if (!hasPort) {
        args.push_back("--port");
        args.push_back("0");
    }
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errFd, STDERR_FILENO);
        close(outPipe[0]);
        close(outPipe[1]);
        close(errFd);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(outPipe[1]);
    close(errFd);
    if (waitForListening) {
        firstLine_ = readLine(outPipe[0], std::chrono::seconds(20));
        const std::size_t colon = firstLine_.rfind(':');
        if (firstLine_.rfind("listening on ", 0) != 0 || colon == std::string::npos) {
            close(outPipe[0]);
            stop(SIGKILL);
            throw std::runtime_error("ulvo-host did not start: '" + firstLine_ + "' stderr: " + stderrText());
        }
        port_ = std::stoi(firstLine_.substr(colon + 1));
    } else {
        firstLine_ = readLine(outPipe[0], std::chrono::seconds(20));
    }
    close(outPipe[0]);
}

HostProcess::~HostProcess() {
    if (running()) stop(SIGKILL);
    if (!stderrPath_.empty()) unlink(stderrPath_.c_str());
}

std::string HostProcess::stderrText() const {
    std::ifstream in(stderrPath_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool HostProcess::waitForStderr(const std::string& needle, std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    do {
        if (stderrText().find(needle) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (Clock::now() < deadline);
    return stderrText().find(needle) != std::string::npos;
}

bool HostProcess::running() {
    if (pid_ <= 0 || exitStatus_ >= 0) return false;
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

int HostProcess::waitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (running()) {
        if (Clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return exitStatus_;
}

int HostProcess::stop(int signal, std::chrono::milliseconds timeout) {
    if (running()) kill(pid_, signal);
    const int status = waitForExit(timeout);
    if (status < 0) {
        kill(pid_, SIGKILL);
        waitForExit(std::chrono::seconds(5));
    }
    return status;
}

}  // namespace testing_support
