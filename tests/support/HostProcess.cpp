/*
 * Starts the host through ChildProcess and learns its port from the first line it prints. Stdout
 * is closed after that line, whether or not it was the expected one.
 */
#include "HostProcess.h"

#include <signal.h>

#include <stdexcept>

namespace testing_support {
namespace {

// ulvo-host with extraArgs; --port 0 unless extraArgs names a port.
std::vector<std::string> hostArgs(const std::vector<std::string>& extraArgs) {
    std::vector<std::string> args{ULVO_HOST_PATH};
    bool hasPort = false;
    // Only an argument that is exactly "--port" counts.
    for (const auto& arg : extraArgs) hasPort = hasPort || arg == "--port";
    if (!hasPort) {
        args.push_back("--port");
        args.push_back("0");
    }
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    return args;
}

}  // namespace

std::string testFile(const std::string& relative) { return std::string(QORSOCKETAPI_TESTS_DIR) + "/" + relative; }

HostProcess::HostProcess(std::vector<std::string> extraArgs, bool waitForListening)
    : process_(hostArgs(extraArgs)) {
    firstLine_ = process_.readLine(std::chrono::seconds(20));
    process_.closeStdout();
    // Without the wait, the line goes unchecked and port_ stays -1.
    if (!waitForListening) return;
    const std::size_t colon = firstLine_.rfind(':');
    if (firstLine_.rfind("listening on ", 0) != 0 || colon == std::string::npos) {
        process_.stop(SIGKILL);
        throw std::runtime_error("ulvo-host did not start: '" + firstLine_ + "' stderr: " + stderrText());
    }
    port_ = std::stoi(firstLine_.substr(colon + 1));
}

}  // namespace testing_support
