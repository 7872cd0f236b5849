// HostProcess: one fresh ulvo-host for one test scenario.
//
// Starts the host with --port 0 on loopback (plus the given arguments),
// waits for its "listening on ADDR:PORT" line and keeps its stderr (the
// module's messages) in a file that the test can read at any time. The
// destructor stops the host if the test has not.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace testing_support {

// Path of a file in the source tree's tests folder.
std::string testFile(const std::string& relative);

class HostProcess {
public:
    // Starts ulvo-host with extraArgs; adds --port 0 unless extraArgs has --port.
    explicit HostProcess(std::vector<std::string> extraArgs = {}, bool waitForListening = true);
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    int port() const { return port_; }
    pid_t pid() const { return process_.pid(); }
    // The first line the host printed on stdout ("listening on ...").
    const std::string& firstLine() const { return firstLine_; }
    // Everything the host has written to stderr so far.
    std::string stderrText() const { return process_.stderrText(); }
    // Waits until stderr holds needle; false when it has not within timeout.
    bool waitForStderr(const std::string& needle, std::chrono::milliseconds timeout) const {
        return process_.waitForStderr(needle, timeout);
    }
    // Sends signal and waits for the exit; returns the exit status, or
    // 128 + signal number when killed, or -1 when it did not exit within timeout.
    int stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
        return process_.stop(signal, timeout);
    }
    // Waits for the host to exit by itself (see stop for the result).
    int waitForExit(std::chrono::milliseconds timeout) { return process_.waitForExit(timeout); }
    bool running() { return process_.running(); }

private:
    ChildProcess process_;
    int port_ = -1;
    std::string firstLine_;
};

}  // namespace testing_support
