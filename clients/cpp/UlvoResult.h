// The result of one remote command, and the errors of the client library.
//
// A Result holds what the host reported while it evaluated a script: the
// command text, the named elements in the order in which they were reported
// (each a string, an integer or a list of strings) and, when the script
// failed, the host's error line. From a host that speaks sessions it holds
// more: the script's Tcl result (value), what it wrote to stdout and stderr,
// how the job ended (status), the error's code, stack and line, and the job's
// run number. Results are plain values: copy them freely; const members may
// be used from several threads at once.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "RawConnection.h"  // ConnectionError, TimeoutError

namespace ulvo {

// The value types a host can report ("valtype" on the wire).
enum class ValueType { String, Integer, List };

// "str", "int" or "list": the wire name of a value type.
const char* valueTypeName(ValueType type);

// One reported result: a name and a typed value.
struct Element {
    std::string name;
    std::variant<std::string, long long, std::vector<std::string>> value;

    ValueType type() const { return static_cast<ValueType>(value.index()); }
    // The value; throws std::bad_variant_access when it has another type.
    const std::string& asString() const { return std::get<std::string>(value); }
    long long asInteger() const { return std::get<long long>(value); }
    const std::vector<std::string>& asList() const { return std::get<std::vector<std::string>>(value); }

    bool operator==(const Element& other) const { return name == other.name && value == other.value; }
};

// The two streams of a script's output.
enum class OutputStream { Stdout, Stderr };

// "stdout" or "stderr".
const char* outputStreamName(OutputStream stream);

// One piece of a script's output, as the host sent it.
struct OutputChunk {
    OutputStream stream = OutputStream::Stdout;
    std::string text;

    bool operator==(const OutputChunk& other) const { return stream == other.stream && text == other.text; }
};

// How a job ended. A host of version 1.0 tells only Ok and Error.
enum class JobStatus { Ok, Error, Cancelled, Timeout };

// "ok", "error", "cancelled" or "timeout": the wire name of a status.
const char* jobStatusName(JobStatus status);

// Why a script failed, as Tcl tells it. From a host of version 1.0 only the
// message is known (code and info empty, line 0).
struct TclError {
    std::string message;
    // The error code list (-errorcode), "NONE" for a plain [error]; a
    // cancelled job has "QORSOCKETAPI CANCELLED", one that ran out of time
    // "QORSOCKETAPI TIMEOUT".
    std::string code;
    // The stack (-errorinfo); empty for a job cancelled before it started.
    std::string info;
    // The line of the script where it failed (-errorline); 0 when not known.
    int line = 0;
};

struct Result {
    // The script as the host received it.
    std::string command;
    // The reported elements, in the order of reporting; names may repeat.
    std::vector<Element> elements;
    // The host's error text when the script failed (a Tcl error, or a job that
    // was cancelled or ran out of time), else empty.
    std::optional<std::string> error;
    // Sessions only (empty from a host of version 1.0):
    // the script's Tcl result, when it succeeded;
    std::string value;
    // what it wrote to stdout and stderr, in the order written;
    std::vector<OutputChunk> output;
    // the bytes of output the host dropped beyond its output limit;
    unsigned long long droppedOutput = 0;
    // the bytes of output this client did not keep: with no output callback,
    // what came beyond ClientOptions::maxKeptOutputBytes (with a callback,
    // output is handed on and never kept, so nothing counts here);
    unsigned long long clientDroppedOutput = 0;
    // the job's run number, unique in the host (0 from version 1.0).
    long long run = 0;
    // How it ended.
    JobStatus status = JobStatus::Ok;
    // Set whenever error is: the message again, with the code, stack and line.
    std::optional<TclError> tclError;

    bool failed() const { return error.has_value(); }
    // The first element named name, or null.
    const Element* find(const std::string& name) const;
    // Like find, but throws std::out_of_range when there is none.
    const Element& operator[](const std::string& name) const;
    // Throws EvalError carrying this result when the script failed; returns *this otherwise.
    const Result& throwIfFailed() const;
};

// How much of the host's bytes an error quotes at most: a hostile or broken
// host can send megabytes where a few bytes were due.
constexpr std::size_t kQuotedBytes = 256;

// The first kQuotedBytes of text (cut where a UTF-8 character starts), with
// " ... (N bytes in all)" after them when text is longer: host text for a message.
std::string quotedText(std::string_view text);

// The host sent bytes that are not a reply of the protocol. raw() holds the
// first kQuotedBytes of them, rawSize() tells how many there were.
class ProtocolError : public ConnectionError {
public:
    ProtocolError(const std::string& message, std::string_view raw);
    const std::string& raw() const { return raw_; }
    std::size_t rawSize() const { return rawSize_; }

private:
    std::string raw_;
    std::size_t rawSize_;
};

// The host answered with an error reply (a refused handshake step or an
// unreadable request); message() is the host's text.
class RefusedError : public ConnectionError {
public:
    RefusedError(const std::string& what, std::string message)
        : ConnectionError(what), message_(std::move(message)) {}
    const std::string& message() const { return message_; }

private:
    std::string message_;
};

// A command that the host did not acknowledge because it is busy with another
// one (it sends no reply at all then), or a call the client refused because
// its own command is still in progress.
class BusyError : public TimeoutError {
public:
    using TimeoutError::TimeoutError;
};

// A script that failed on the host, thrown by Result::throwIfFailed and
// Client::runChecked. result() holds whatever the script reported before it failed.
class EvalError : public std::runtime_error {
public:
    explicit EvalError(Result result);
    const Result& result() const { return result_; }

private:
    Result result_;
};

// A call that makes no sense in the client's state (poll() with no command
// in progress, say); nothing was sent.
class StateError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

}  // namespace ulvo
