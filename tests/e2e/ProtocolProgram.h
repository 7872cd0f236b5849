// ChildProgram: one program run as a child process with its stdout and
// stderr kept whole in files, for the scenarios that look at a program's
// own output and exit status (ulvo-host's options, a stock tclsh loading
// the package). Every wait is bounded; the destructor kills a child that
// is still running (see tests/support/ChildProcess.h).
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "TempFile.h"

namespace protocol {

class ChildProgram : public testing_support::ChildProcess {
public:
    // Starts argv[0] (looked up on PATH when it has no slash) with stdin
    // from /dev/null.
    explicit ChildProgram(std::vector<std::string> argv)
        : ChildProcess(std::move(argv), programOptions()) {}

    std::string err() const { return stderrText(); }
    bool waitForErr(const std::string& needle, Millis timeout) const { return waitForStderr(needle, timeout); }

private:
    static testing_support::ChildOptions programOptions() {
        testing_support::ChildOptions options;
        options.stdoutToFile = true;
        options.stdinFromNull = true;
        options.searchPath = true;
        return options;
    }
};

using testing_support::TempFile;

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
