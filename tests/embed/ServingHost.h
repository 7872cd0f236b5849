// ServingHost: a host program started for a test (the embedding example, a
// stock tclsh serving the package, the installed ulvo-host), once it has
// printed "listening on 127.0.0.1:PORT".
#pragma once

#include <signal.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ChildProcess.h"

namespace embed_test {

using testing_support::ChildProcess;

// Starts a host with the variables of setEnv set and those of unsetEnv
// removed, and reads its "listening on 127.0.0.1:PORT" line; throws
// std::runtime_error (with the host's stderr) when another line comes.
struct ServingHost {
    ServingHost(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& setEnv,
                const std::vector<std::string>& unsetEnv = {})
        : process(args, testing_support::ChildOptions{setEnv, unsetEnv}) {
        firstLine = process.readLine(std::chrono::seconds(20));
        const std::string prefix = "listening on 127.0.0.1:";
        if (firstLine.rfind(prefix, 0) != 0) {
            process.stop(SIGKILL, std::chrono::seconds(5));
            throw std::runtime_error(args[0] + " did not start: '" + firstLine + "' stderr: " + process.stderrText());
        }
        port = std::stoi(firstLine.substr(prefix.size()));
    }
    ChildProcess process;
    std::string firstLine;
    int port = -1;
};

}  // namespace embed_test
