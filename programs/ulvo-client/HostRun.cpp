/*
 * Runs scripts on one host through a ulvo::Client and prints what comes back, as text or as JSON.
 * runAll connects first, since the other steps dereference client_, then collects a result, asks
 * for the status, or runs the scripts in turn. runScript picks a session job, polling or a
 * blocking call. guarded prints the result, or turns an exception into a message, a failure kind
 * and an exit status that tells runAll whether to go on. Output passes through Printer, whose
 * writes take one mutex, so that text from several hosts does not mix within a write.
 */
#include "HostRun.h"

#include <algorithm>
#include <cstdio>

#include "ResultFormat.h"

namespace ulvo_cli {
namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// A non-blocking command that Ctrl-C ended.
struct Interrupted {
    // Not owned: it points at one of the constant texts below, which outlive the throw.
    const char* message;
};

constexpr char kKilled[] = "interrupted: sent Kill, so the host forgets the result";
constexpr char kCancelled[] = "interrupted: the job was cancelled";
// How long a session job runs before the spinner shows; how often the wait
// looks at Ctrl-C and redraws the spinner.
constexpr Millis kSpinnerDelay(500);
constexpr Millis kWaitSlice(100);

// The kinds of failure, the "kind" of a failure's JSON object.
constexpr char kConnection[] = "connection";  // cannot connect, or the connection was lost
constexpr char kRefused[] = "refused";        // the host answered with an error reply
constexpr char kProtocol[] = "protocol";      // a reply that cannot be read
constexpr char kTimeout[] = "timeout";        // no reply in time (a busy host among them)
constexpr char kInterrupted[] = "interrupted";
constexpr char kUnsendable[] = "usage";  // what the client cannot send: a bad --id, a script the protocol cannot carry

// The start of the bytes a ProtocolError quotes, as a JSON string, and how many there were.
std::string received(const ulvo::ProtocolError& error) {
    // The size is added only when raw() holds less than arrived, so a short reply is quoted
    // without it.
    std::string text = jsonString(error.raw());
    if (error.rawSize() > error.raw().size()) text += " ... (" + std::to_string(error.rawSize()) + " bytes in all)";
    return text;
}

}  // namespace

// Shared by all Printer objects. It guards the writes and the state of outText_ and errText_, and
// it is not recursive, so a method must release it before it calls put or write.
std::mutex Printer::mutex_;

std::string Printer::visible(std::FILE* stream, const std::string& text) const {
    return escapes(stream) ? visibleText(text) : text;
}

// For output that arrives in pieces. Each stream has its own escaping state, kept from one piece
// to the next until endText finishes it.
void Printer::text(std::FILE* stream, const std::string& text) const {
    std::string escaped;
    if (escapes(stream)) {
        std::lock_guard<std::mutex> lock(mutex_);
        escaped = (stream == stdout ? outText_ : errText_).next(text);
    }
    put(stream, escapes(stream) ? escaped : text);
}

// Without a prefix the text goes out as it is, so a line may arrive in several pieces. With one,
// write turns each piece into whole lines.
void Printer::put(std::FILE* stream, const std::string& shown) const {
    const std::string& prefix = stream == stdout ? outPrefix_ : errPrefix_;
    // Must come before the lock below, as write takes the same mutex.
    if (!prefix.empty()) return write(stream, prefix, shown);
    std::lock_guard<std::mutex> lock(mutex_);
    if (stream != stdout) std::fflush(stdout);
    std::fwrite(shown.data(), 1, shown.size(), stream);
    std::fflush(stream);
}

// Flushes what the escaping of both streams still holds back. Call it before printing a result or
// a failure, or that rest would appear after it.
void Printer::endText() const {
    std::string out;
    std::string err;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        out = outText_.finish();
        err = errText_.finish();
    }
    // The lock is released by now, since put takes it again.
    if (!out.empty()) put(stdout, out);
    if (!err.empty()) put(stderr, err);
}

// Puts prefix before each line and ends the last line if it is open: with the prefix "h: ", "a\nb"
// becomes "h: a\nh: b\n". Empty text writes nothing.
void Printer::write(std::FILE* stream, const std::string& prefix, const std::string& text) {
    // Nothing to add to such text, so it is written without a copy.
    if (prefix.empty() && !text.empty() && text.back() == '\n') {
        std::lock_guard<std::mutex> lock(mutex_);
        std::fflush(stdout);
        std::fwrite(text.data(), 1, text.size(), stream);
        std::fflush(stream);
        return;
    }
    std::string lines;
    std::size_t from = 0;
    while (from < text.size()) {
        const std::size_t end = text.find('\n', from);
        const std::size_t next = end == std::string::npos ? text.size() : end + 1;
        lines += prefix;
        lines.append(text, from, next - from);
        if (end == std::string::npos) lines += '\n';
        from = next;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // stdout first, so that a terminal shows the lines in the order they were made.
    std::fflush(stdout);
    // One call for all the lines, made under the lock, keeps them together when other threads
    // print too.
    std::fwrite(lines.data(), 1, lines.size(), stream);
    std::fflush(stream);
}


HostRun::HostRun(const Options& options, const Endpoint& endpoint, const Printer& printer,
                 std::optional<std::string> jsonHost, InterruptWatch* interrupts, bool spinner)
    : options_(options),
      endpoint_(endpoint),
      printer_(printer),
      jsonHost_(std::move(jsonHost)),
      interrupts_(interrupts),
      spinner_(spinner) {}

// Returns false after reporting the failure, and client_ is then empty, so no other step may
// follow.
bool HostRun::connect() {
    ulvo::ClientOptions clientOptions = options_.client;
    clientOptions.host = endpoint_.host;
    clientOptions.port = endpoint_.port;
    const std::string where = endpoint_.label();
    const std::optional<std::string> noCommand;
    try {
        client_.emplace(clientOptions);
        return true;
    } catch (const ulvo::ProtocolError& error) {
        fail(kProtocol, where + " does not speak the protocol: " + error.what() + "; received: " + received(error),
             noCommand);
    } catch (const ulvo::TimeoutError& error) {
        fail(kTimeout, "handshake with " + where + " failed: " + error.what(), noCommand);
    } catch (const ulvo::RefusedError& error) {
        fail(kRefused, error.what(), noCommand);
    } catch (const ulvo::ConnectionError& error) {
        fail(kConnection, error.what(), noCommand);
    } catch (const std::logic_error& error) {  // std::invalid_argument: a bad --id
        fail(kUnsendable, error.what(), noCommand);
    }
    return false;
}

// Reports on stderr, and with JSON also as an object on stdout. command is empty when the failure
// belongs to no script.
void HostRun::fail(const char* kind, const std::string& text, const std::optional<std::string>& command) const {
    printer_.endText();
    printer_.err("ulvo-client: " + text);
    if (options_.json) printer_.out(formatFailureJson(endpoint_.label(), command, kind, text));
}

// Submits script, then polls until its result, the time-out or Ctrl-C.
ulvo::Result HostRun::runNonBlocking(const std::string& script) {
    ulvo::Client& client = *client_;
    client.submit(script);
    // Ctrl-C is caught only while the client waits here.
    std::optional<InterruptWatch> ownInterrupts;
    // A watch given to the constructor is used if there is one; otherwise a local one lives until
    // this call returns.
    InterruptWatch* interrupts = interrupts_;
    if (interrupts == nullptr) interrupts = &ownInterrupts.emplace();
    std::optional<Spinner> spinner;
    if (spinner_) spinner.emplace();
    const auto deadline = Clock::now() + waitLimit();
    // Doubles after each empty poll up to 100 ms: 5, 10, 20, 40, 80, 100. Quick scripts return
    // fast and long ones cause little traffic.
    Millis pause(5);
    for (;;) {
        // Polled before the deadline is checked, so a result that is ready at the last moment
        // still counts.
        if (std::optional<ulvo::Result> result = client.poll()) return std::move(*result);
        const auto now = Clock::now();
        if (now >= deadline) {
            spinner.reset();
            client.kill();
            throw ulvo::TimeoutError("no result within the time-out; sent Kill, so the host forgets the result "
                                     "(the script itself runs to its end)");
        }
        if (spinner) spinner->update();
        // Never sleeps past the deadline: with a pause of 80 ms and 30 ms left it waits 30 ms. The
        // minimum of 1 ms covers a remainder that truncates to zero.
        const Millis wait = std::max(Millis(1), std::min(pause, std::chrono::duration_cast<Millis>(deadline - now)));
        if (interrupts->sleepUnlessInterrupted(wait)) {
            spinner.reset();
            client.kill();
            throw Interrupted{kKilled};
        }
        pause = std::min(pause * 2, Millis(100));
    }
}

std::chrono::milliseconds HostRun::waitLimit() const {
    // A host without sessions cannot stop a script at its deadline: the wait ends there instead.
    const std::optional<ulvo::Seconds>& deadline = options_.client.deadline;
    if (client_->sessions() || !deadline) return options_.client.timeout;
    // The shorter limit wins: a time-out of 30 s and a deadline of 2 s give 2000 ms. Rounding up
    // and the minimum of 1 ms keep a tiny or zero deadline from becoming no wait.
    return std::min(options_.client.timeout,
                    std::max(Millis(1), std::chrono::duration_cast<Millis>(std::chrono::ceil<Millis>(*deadline))));
}

void HostRun::printOutput(const ulvo::OutputChunk& chunk) {
    // back() below needs at least one character.
    if (chunk.text.empty()) return;
    const bool toStdout = chunk.stream == ulvo::OutputStream::Stdout;
    // Only stdout counts, because print writes the result there and must know whether the cursor
    // is still inside a line.
    if (toStdout) openLine_ = chunk.text.back() != '\n';
    if (toStdout) {
        printer_.text(stdout, chunk.text);
    } else {
        printer_.text(stderr, chunk.text);
    }
}

// Polls the job in short slices, so that Ctrl-C and the spinner are served
// while it runs; after waitLimit(), or on Ctrl-C, cancels it.
ulvo::Result HostRun::runJob(const std::string& script) {
    ulvo::Client& client = *client_;
    std::optional<Spinner> spinner;
    if (spinner_) spinner.emplace(kSpinnerDelay);
    std::optional<ulvo::Progress> progress;
    ulvo::RunOptions how;
    // With JSON the output is not streamed, so that stdout carries only the JSON object.
    if (!options_.json) {
        how.onOutput = [&](const ulvo::OutputChunk& chunk) {
            // Otherwise the output would land on the spinner's line.
            if (spinner) spinner->clear();
            printOutput(chunk);
        };
    }
    // Keeps only the latest report; the loop below draws it after the next slice.
    how.onProgress = [&](const ulvo::Progress& report) { progress = report; };
    std::optional<InterruptWatch> ownInterrupts;
    InterruptWatch* interrupts = interrupts_;
    if (interrupts == nullptr) interrupts = &ownInterrupts.emplace();
    // Declared after the spinner, progress and the watch, so it is destroyed before them: the
    // callbacks hold references to these locals.
    ulvo::Job job = client.submit(script, how);
    const auto deadline = Clock::now() + waitLimit();
    for (;;) {
        if (std::optional<ulvo::Result> result = job.waitFor(kWaitSlice)) return std::move(*result);
        // A zero wait only asks whether Ctrl-C came; waitFor has already spent the slice.
        const bool interrupted = interrupts->sleepUnlessInterrupted(Millis(0));
        if (interrupted || Clock::now() >= deadline) {
            // Output may still arrive during the wait below, and the callback then finds no
            // spinner to clear.
            if (spinner) spinner.reset();
            // The host answers a cancel at once; the job ends at its next command.
            job.cancel();
            try {
                // The result is dropped even if the job finished: the caller hears of the
                // interruption or the time-out. This wait has the full time-out again, so a limit
                // of 30 s can take about 60 s in all.
                job.wait(options_.client.timeout);
            } catch (const ulvo::TimeoutError&) {
                client.kill();  // its answer, should it come, is dropped
            }
            if (interrupted) throw Interrupted{kCancelled};
            throw ulvo::TimeoutError("no result within the time-out; the job was cancelled");
        }
        if (spinner && progress) {
            spinner->update(progress->fraction, progress->text);
        } else if (spinner) {
            spinner->update();
        }
    }
}

void HostRun::print(const ulvo::Result& result) {
    printer_.endText();
    const bool session = client_->sessions();
    if (options_.json) {
        std::string json = session ? formatSessionJson(result) : formatJson(result);
        // substr(1) drops the opening brace, so that {"a":1} becomes {"host":"h","a":1}.
        if (jsonHost_) json = "{\"host\":" + jsonString(*jsonHost_) + "," + json.substr(1);
        printer_.out(json);
        return;
    }
    std::string text = formatReadable(result);
    if (session && !result.value.empty()) text += result.value + "\n";
    // Streamed output such as "abc" without a line end would otherwise run into the first line of
    // the result.
    if (openLine_ && !text.empty()) text.insert(0, "\n");
    openLine_ = false;
    printer_.out(text);
    if (!result.error) return;
    // Verbose mode prints the stack when there is one, otherwise just the message.
    const ulvo::TclError* error = result.tclError ? &*result.tclError : nullptr;
    // The stack starts with the message.
    printer_.err("error: " + (options_.verbose && error && !error->info.empty() ? error->info : *result.error));
}

// Calls run and maps each way it can end to an Outcome. The second field, lost, says that the
// connection is of no more use and stops runAll; a time-out leaves it false, so the next script
// still runs.
template <class Run>
Outcome HostRun::guarded(const std::optional<std::string>& command, Run run) {
    try {
        const ulvo::Result result = run();
        print(result);
        return {result.failed() ? kExitScriptFailed : kExitOk, false};
    } catch (const Interrupted& interrupted) {
        fail(kInterrupted, interrupted.message, command);
        return {kExitInterrupted, false};
    } catch (const ulvo::ProtocolError& error) {
        fail(kProtocol, std::string(error.what()) + "; received: " + received(error), command);
        return {kExitFailure, true};
    } catch (const ulvo::TimeoutError& error) {
        fail(kTimeout, error.what(), command);
        return {kExitFailure, false};
    } catch (const ulvo::RefusedError& error) {
        fail(kRefused, error.what(), command);
        // A refusal may leave the connection open, so the client is asked.
        return {kExitFailure, !client_->connected()};
    } catch (const ulvo::ConnectionError& error) {
        fail(kConnection, std::string("connection lost: ") + error.what(), command);
        return {kExitFailure, true};
    } catch (const std::logic_error& error) {  // StateError, std::invalid_argument
        fail(kUnsendable, error.what(), command);
        return {kExitFailure, false};
    }
}

Outcome HostRun::runScript(const std::string& script) {
    return guarded(script, [&] {
        // In a session noblock has no effect, as a job is always awaited in slices.
        if (client_->sessions()) return runJob(script);
        return options_.noblock ? runNonBlocking(script) : client_->run(script, waitLimit());
    });
}

Outcome HostRun::collect() {
    // No script is known here, so the failure names none and the wait is the plain time-out, not
    // waitLimit().
    return guarded(std::nullopt, [&] { return client_->collect(options_.client.timeout); });
}

// Does not go through guarded, which handles only a ulvo::Result.
Outcome HostRun::status() {
    const std::optional<std::string> noCommand;
    if (!client_->sessions()) {
        fail(kRefused, endpoint_.label() + " offers no sessions, so it tells no status", noCommand);
        return {kExitFailure, false};
    }
    try {
        const ulvo::HostStatus status = client_->status();
        if (!options_.json) {
            printer_.out(formatStatus(status));
        } else {
            std::string json = formatStatusJson(status);
            if (jsonHost_) json = "{\"host\":" + jsonString(*jsonHost_) + "," + json.substr(1);
            printer_.out(json);
        }
        return {kExitOk, false};
    } catch (const ulvo::ConnectionError& error) {
        fail(kConnection, std::string("status: ") + error.what(), noCommand);
        return {kExitFailure, true};
    }
}

int HostRun::runAll(const std::vector<std::string>& scripts) {
    if (!connect()) return kExitFailure;
    // Collecting comes before status, and either one leaves the scripts unrun.
    if (options_.collect) return collect().status;
    if (options_.status) return status().status;
    int status = kExitOk;
    for (const std::string& script : scripts) {
        const Outcome outcome = runScript(script);
        // The largest exit status is kept, so a later script that succeeds does not hide an
        // earlier failure.
        status = std::max(status, outcome.status);
        if (outcome.lost || outcome.status == kExitInterrupted) break;
        // Ctrl-C during a blocking command of version 1.0, with several hosts.
        if (interrupts_ != nullptr && interrupts_->sleepUnlessInterrupted(Millis(0))) {
            // The last script has already reported its outcome, so this failure names no command.
            fail(kInterrupted, "interrupted", std::nullopt);
            return kExitInterrupted;
        }
    }
    return status;
}

}  // namespace ulvo_cli
