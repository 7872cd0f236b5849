// ulvo-client: runs Tcl scripts in a QorSocketApi host from a shell.
//
// With scripts on its command line it runs each one and prints the results;
// without, it reads scripts from a terminal (an interactive shell) or from a
// pipe (one script per line). Given several hosts, it runs the same scripts
// on all of them at once, one thread per host, and prefixes each output line
// with its host. Exit status: 0 when every script succeeded, 1 when a script
// failed on the host, 2 for a connection or protocol failure (and for wrong
// usage), 130 when Ctrl-C interrupted a non-blocking command or a session's
// job; with several hosts, the worst of them. With a host that offers
// sessions it speaks them (--v1: version 1.0 always).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "HostRun.h"
#include "LineInput.h"
#include "Options.h"

namespace {

using namespace ulvo_cli;

// Host text shows its control characters visibly on a terminal, unless --raw.
Escaping escaping(const Options& options) {
    return {!options.raw && ::isatty(STDOUT_FILENO) == 1, !options.raw && ::isatty(STDERR_FILENO) == 1};
}

// One host: the scripts of the command line, or those read from stdin.
int runOneHost(const Options& options) {
    const bool interactive = ::isatty(STDIN_FILENO) == 1;
    const Printer printer("", "", escaping(options));
    HostRun run(options, options.endpoints.front(), printer, std::nullopt, nullptr, true);
    if (!options.scripts.empty() || options.collect || options.status) return run.runAll(options.scripts);

    if (!run.connect()) return kExitFailure;
    int status = kExitOk;
    LineInput input(interactive);
    while (std::optional<std::string> script = input.readScript()) {
        const Outcome outcome = run.runScript(*script);
        if (outcome.lost) return outcome.status;
        // In the shell a failure is shown and the next script may follow; from
        // a pipe the worst outcome is the exit status.
        if (!interactive) status = std::max(status, outcome.status);
    }
    if (interactive) std::fputs("\n", stdout);
    return status;
}

// Several hosts: the same scripts on each, all at once.
int runManyHosts(const Options& options) {
    std::vector<std::string> scripts = options.scripts;
    if (scripts.empty() && !options.collect && !options.status) {
        if (::isatty(STDIN_FILENO) == 1) {
            std::fputs("ulvo-client: the interactive shell talks to one host: give the scripts on the command "
                       "line or on stdin\n", stderr);
            return kExitFailure;
        }
        LineInput input(false);
        while (std::optional<std::string> script = input.readScript()) scripts.push_back(*script);
    }
    // Ctrl-C kills the non-blocking commands (cancels the session jobs) on
    // every host; a blocking command of version 1.0 runs to its end, and then
    // no more scripts run.
    std::optional<InterruptWatch> interrupts;
    if (options.noblock || options.client.trySessions) interrupts.emplace();
    InterruptWatch* sharedInterrupts = interrupts ? &*interrupts : nullptr;
    std::vector<Printer> printers;
    printers.reserve(options.endpoints.size());
    for (const Endpoint& endpoint : options.endpoints) {
        const std::string prefix = endpoint.label() + ": ";
        printers.emplace_back(options.json ? "" : prefix, prefix, escaping(options));
    }
    std::vector<int> statuses(options.endpoints.size(), kExitFailure);
    std::vector<std::thread> threads;
    threads.reserve(options.endpoints.size());
    for (std::size_t i = 0; i < options.endpoints.size(); ++i) {
        threads.emplace_back([&, i] {
            HostRun run(options, options.endpoints[i], printers[i], options.endpoints[i].label(), sharedInterrupts,
                        false);
            statuses[i] = run.runAll(scripts);
        });
    }
    for (std::thread& thread : threads) thread.join();
    return *std::max_element(statuses.begin(), statuses.end());
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    const int usage = parseOptions(argc, argv, &options);
    if (usage >= 0) return usage;
    try {
        return options.endpoints.size() == 1 ? runOneHost(options) : runManyHosts(options);
    } catch (const InputTooLong& tooLong) {
        std::fprintf(stderr, "ulvo-client: %s\n", tooLong.what());
        return kExitFailure;
    }
}
