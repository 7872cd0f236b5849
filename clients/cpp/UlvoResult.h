// The result of one remote command, and the errors of the client library.
//
// A Result holds what the host reported while it evaluated a script: the
// command text, the named elements in the order in which they were reported
// (each a string, an integer or a list of strings) and, when the script
// failed, the host's error line. Results are plain values: copy them freely;
// const members may be used from several threads at once.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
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

struct Result {
    // The script as the host received it.
    std::string command;
    // The reported elements, in the order of reporting; names may repeat.
    std::vector<Element> elements;
    // The host's error text when the script failed (a Tcl error), else empty.
    std::optional<std::string> error;

    bool failed() const { return error.has_value(); }
    // The first element named name, or null.
    const Element* find(const std::string& name) const;
    // Like find, but throws std::out_of_range when there is none.
    const Element& operator[](const std::string& name) const;
    // Throws EvalError carrying this result when the script failed; returns *this otherwise.
    const Result& throwIfFailed() const;
};

// The host sent bytes that are not a reply of the protocol. raw() holds them.
class ProtocolError : public ConnectionError {
public:
    ProtocolError(const std::string& message, std::string raw)
        : ConnectionError(message), raw_(std::move(raw)) {}
    const std::string& raw() const { return raw_; }

private:
    std::string raw_;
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
