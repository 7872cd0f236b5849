// Running scripts on one host for ulvo-client: the connection, each script's
// outcome and its output. Several HostRuns may work at once, one per thread,
// each on a host of its own.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Options.h"
#include "TerminalText.h"
#include "UlvoClient.h"
#include "Waiting.h"

namespace ulvo_cli {

constexpr int kExitOk = 0;
constexpr int kExitScriptFailed = 1;
constexpr int kExitFailure = 2;
constexpr int kExitInterrupted = 130;

// Which of stdout and stderr show host text with its control characters
// made visible (TerminalText.h): those that are terminals, unless --raw.
struct Escaping {
    bool out = false;
    bool err = false;
};

// Where one host's output goes: stdout and stderr, whole lines at a time, each
// line prefixed by the host's label when several hosts run at once (JSON on
// stdout carries its host as a field instead), so that their output never
// mixes within a line. Everything printed here may hold host text: on a
// stream that escaping names, control characters show visibly. Safe from
// several threads.
class Printer {
public:
    Printer(std::string outPrefix, std::string errPrefix, Escaping escaping)
        : outPrefix_(std::move(outPrefix)), errPrefix_(std::move(errPrefix)), escaping_(escaping) {}
    void out(const std::string& text) const { write(stdout, outPrefix_, visible(stdout, text)); }
    // "ulvo-client: " is added by the caller where it belongs.
    void err(const std::string& text) const { write(stderr, errPrefix_, visible(stderr, text)); }
    // A script's output on stream (stdout or stderr) as it is, when there is no
    // prefix; with one, in whole lines like out() and err().
    void text(std::FILE* stream, const std::string& text) const;
    // The end of a script's output: a character cut at its end shows now.
    void endText() const;

private:
    static void write(std::FILE* stream, const std::string& prefix, const std::string& text);
    // Output as text() writes it, already escaped where it must be.
    void put(std::FILE* stream, const std::string& shown) const;
    std::string visible(std::FILE* stream, const std::string& text) const;
    bool escapes(std::FILE* stream) const { return stream == stdout ? escaping_.out : escaping_.err; }

    std::string outPrefix_;
    std::string errPrefix_;
    Escaping escaping_;
    static std::mutex mutex_;
    // The script's output streams as they are escaped; guarded by mutex_.
    mutable StreamEscaper outText_;
    mutable StreamEscaper errText_;
};

// What running one script came to; lost means the connection cannot go on.
struct Outcome {
    int status;
    bool lost;
};

class HostRun {
public:
    // jsonHost: the "host" field of each JSON object, or none. interrupts:
    // the watch that runs at once share (only one may live), or null for one
    // of the run's own while it waits for a non-blocking result. spinner: show
    // it while a non-blocking command runs.
    HostRun(const Options& options, const Endpoint& endpoint, const Printer& printer,
            std::optional<std::string> jsonHost, InterruptWatch* interrupts, bool spinner);

    // Connects and does the handshake; on failure prints why (with --json,
    // as an object too) and returns false.
    bool connect();
    Outcome runScript(const std::string& script);
    // Takes the result that the host holds (--collect).
    Outcome collect();
    // Prints the host's status (--status).
    Outcome status();
    // Every script in order (or the collection); the worst exit status.
    int runAll(const std::vector<std::string>& scripts);

private:
    ulvo::Result runNonBlocking(const std::string& script);
    // Runs script as a session job: its output printed as it comes, Ctrl-C cancels it.
    ulvo::Result runJob(const std::string& script);
    // Prints a piece of the script's output on its stream.
    void printOutput(const ulvo::OutputChunk& chunk);
    // The longest wait for a result.
    std::chrono::milliseconds waitLimit() const;
    void print(const ulvo::Result& result);
    // Prints a failure: one line on stderr and, with --json, its object.
    // command: the script that was running, if any.
    void fail(const char* kind, const std::string& text, const std::optional<std::string>& command) const;
    // run() and its result, or the failure it throws while command runs.
    template <class Run>
    Outcome guarded(const std::optional<std::string>& command, Run run);

    const Options& options_;
    Endpoint endpoint_;
    const Printer& printer_;
    std::optional<std::string> jsonHost_;
    InterruptWatch* interrupts_;
    bool spinner_;
    std::optional<ulvo::Client> client_;
    // The last output printed on stdout did not end its line.
    bool openLine_ = false;
};

}  // namespace ulvo_cli
