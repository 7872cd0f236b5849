// ulvo-client: runs Tcl scripts in a QorSocketApi host from a shell.
//
// With scripts on its command line it runs each one and prints the results;
// without, it reads scripts from a terminal (an interactive shell) or from a
// pipe (one script per line). Exit status: 0 when every script succeeded,
// 1 when a script failed on the host, 2 for a connection or protocol failure
// (and for wrong usage), 130 when Ctrl-C interrupted a non-blocking command.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "LineInput.h"
#include "ResultFormat.h"
#include "UlvoClient.h"
#include "Waiting.h"

namespace {

constexpr const char* kUsage =
    "usage: ulvo-client [options] [SCRIPT ...]\n"
    "\n"
    "Runs each SCRIPT in a QorSocketApi host and prints its results. Without SCRIPT,\n"
    "reads scripts from the terminal (an interactive shell) or one per line from stdin;\n"
    "a line that ends in a backslash continues on the next one.\n"
    "\n"
    "  --host H      host to connect to (default 127.0.0.1)\n"
    "  --port P      port to connect to (default 4444)\n"
    "  --id ID       client identifier to register (default ulvo-client-<pid>)\n"
    "  --noblock     run scripts non-blocking and poll for the result; Ctrl-C kills\n"
    "  --timeout S   longest wait for connecting and for each result, in seconds (default 10)\n"
    "  --json        print one JSON object per script\n"
    "  -h, --help    show this help\n"
    "\n"
    "Exit status: 0 success, 1 a script failed on the host, 2 connection or protocol\n"
    "failure, 130 interrupted.\n";

constexpr int kExitOk = 0;
constexpr int kExitScriptFailed = 1;
constexpr int kExitFailure = 2;
constexpr int kExitInterrupted = 130;

struct Options {
    ulvo::ClientOptions client;
    bool noblock = false;
    bool json = false;
    std::vector<std::string> scripts;
};

// A non-blocking command that Ctrl-C ended.
struct Interrupted {};

int usageError(const std::string& message) {
    std::fprintf(stderr, "ulvo-client: %s\n%s", message.c_str(), kUsage);
    return kExitFailure;
}

// Returns -1 when the options are good, otherwise the exit status.
int parseOptions(int argc, char** argv, Options* options) {
    bool scriptsOnly = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (scriptsOnly || arg.empty() || arg[0] != '-' || arg == "-") {
            options->scripts.push_back(arg);
            continue;
        }
        if (arg == "--") {
            scriptsOnly = true;
            continue;
        }
        std::string value;
        bool hasValue = false;
        const std::size_t equals = arg.find('=');
        if (arg.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = arg.substr(equals + 1);
            arg = arg.substr(0, equals);
            hasValue = true;
        }
        auto needValue = [&]() -> bool {
            if (hasValue) return true;
            if (i + 1 >= argc) return false;
            value = argv[++i];
            return true;
        };
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return kExitOk;
        } else if (arg == "--noblock") {
            options->noblock = true;
        } else if (arg == "--json") {
            options->json = true;
        } else if (arg == "--host") {
            if (!needValue() || value.empty()) return usageError("--host needs a host name or address");
            options->client.host = value;
        } else if (arg == "--port") {
            char* end = nullptr;
            errno = 0;
            const long port = needValue() ? std::strtol(value.c_str(), &end, 10) : -1;
            if (errno != 0 || end == value.c_str() || *end != '\0' || port < 1 || port > 65535) {
                return usageError("--port needs a number from 1 to 65535");
            }
            options->client.port = static_cast<int>(port);
        } else if (arg == "--id") {
            if (!needValue() || value.empty()) return usageError("--id needs an identifier");
            options->client.clientId = value;
        } else if (arg == "--timeout") {
            char* end = nullptr;
            const double seconds = needValue() ? std::strtod(value.c_str(), &end) : -1;
            if (end == value.c_str() || *end != '\0' || !(seconds > 0) || seconds > 1e6) {
                return usageError("--timeout needs a number of seconds greater than 0");
            }
            options->client.timeout = std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000)));
        } else {
            return usageError("unknown option " + arg);
        }
    }
    return -1;
}

// Submits script, then polls until its result, the time-out or Ctrl-C.
ulvo::Result runNonBlocking(ulvo::Client& client, const std::string& script, std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    client.submit(script);
    ulvo_cli::InterruptWatch interrupts;
    ulvo_cli::Spinner spinner;
    const auto deadline = Clock::now() + timeout;
    std::chrono::milliseconds pause(5);
    for (;;) {
        if (std::optional<ulvo::Result> result = client.poll()) return std::move(*result);
        const auto now = Clock::now();
        if (now >= deadline) {
            spinner.clear();
            client.kill();
            throw ulvo::TimeoutError("no result within the time-out; sent Kill, so the host forgets the result "
                                     "(the script itself runs to its end)");
        }
        spinner.update();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        if (interrupts.sleepUnlessInterrupted(std::max(std::chrono::milliseconds(1), std::min(pause, left)))) {
            spinner.clear();
            client.kill();
            throw Interrupted{};
        }
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
}

void printResult(const ulvo::Result& result, bool json) {
    const std::string text = json ? ulvo_cli::formatJson(result) : ulvo_cli::formatReadable(result);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    if (!json && result.error) std::fprintf(stderr, "error: %s\n", result.error->c_str());
}

// What running one script came to; lost means the connection cannot go on.
struct Outcome {
    int status;
    bool lost;
};

Outcome runScript(ulvo::Client& client, const std::string& script, const Options& options) {
    try {
        const ulvo::Result result = options.noblock ? runNonBlocking(client, script, options.client.timeout)
                                                    : client.run(script);
        printResult(result, options.json);
        return {result.failed() ? kExitScriptFailed : kExitOk, false};
    } catch (const Interrupted&) {
        std::fputs("ulvo-client: interrupted: sent Kill, so the host forgets the result\n", stderr);
        return {kExitInterrupted, false};
    } catch (const ulvo::ProtocolError& error) {
        std::fprintf(stderr, "ulvo-client: %s; received: %s\n", error.what(),
                     ulvo_cli::jsonString(error.raw()).c_str());
        return {kExitFailure, true};
    } catch (const ulvo::TimeoutError& error) {
        std::fprintf(stderr, "ulvo-client: %s\n", error.what());
        return {kExitFailure, false};
    } catch (const ulvo::RefusedError& error) {
        std::fprintf(stderr, "ulvo-client: %s\n", error.what());
        return {kExitFailure, false};
    } catch (const ulvo::ConnectionError& error) {
        std::fprintf(stderr, "ulvo-client: connection lost: %s\n", error.what());
        return {kExitFailure, true};
    } catch (const std::logic_error& error) {  // StateError, std::invalid_argument
        std::fprintf(stderr, "ulvo-client: %s\n", error.what());
        return {kExitFailure, false};
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    const int usage = parseOptions(argc, argv, &options);
    if (usage >= 0) return usage;

    std::optional<ulvo::Client> client;
    try {
        client.emplace(options.client);
    } catch (const ulvo::ProtocolError& error) {
        std::fprintf(stderr, "ulvo-client: %s:%d does not speak the protocol: %s; received: %s\n",
                     options.client.host.c_str(), options.client.port, error.what(),
                     ulvo_cli::jsonString(error.raw()).c_str());
        return kExitFailure;
    } catch (const ulvo::TimeoutError& error) {
        std::fprintf(stderr, "ulvo-client: handshake with %s:%d failed: %s\n", options.client.host.c_str(),
                     options.client.port, error.what());
        return kExitFailure;
    } catch (const ulvo::RefusedError& error) {
        std::fprintf(stderr, "ulvo-client: handshake with %s:%d failed: %s\n", options.client.host.c_str(),
                     options.client.port, error.what());
        return kExitFailure;
    } catch (const std::exception& error) {  // ConnectionError, std::invalid_argument (a bad --id)
        std::fprintf(stderr, "ulvo-client: %s\n", error.what());
        return kExitFailure;
    }

    int status = kExitOk;
    if (!options.scripts.empty()) {
        for (const std::string& script : options.scripts) {
            const Outcome outcome = runScript(*client, script, options);
            status = std::max(status, outcome.status);
            if (outcome.lost || outcome.status == kExitInterrupted) return outcome.status;
        }
        return status;
    }

    const bool interactive = ::isatty(STDIN_FILENO) == 1;
    ulvo_cli::LineInput input(interactive);
    while (std::optional<std::string> script = input.readScript()) {
        const Outcome outcome = runScript(*client, *script, options);
        if (outcome.lost) return outcome.status;
        // In the shell a failure is shown and the next script may follow; from
        // a pipe the worst outcome is the exit status.
        if (!interactive) status = std::max(status, outcome.status);
    }
    if (interactive) std::fputs("\n", stdout);
    return status;
}
