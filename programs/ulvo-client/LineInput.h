// Where ulvo-client reads scripts from when none are given on its command
// line: a terminal (prompt, line editing and history when built with
// libedit) or a pipe (one script per line); and the bounded line reader that
// every file it reads goes through.
#pragma once

#include <cstddef>
#include <istream>
#include <optional>
#include <stdexcept>
#include <string>

namespace ulvo_cli {

// Input over its limits; what() is one line that says which limit.
class InputTooLong : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Lines of a stream, each at most maxLine bytes and all of them together at
// most maxTotal, so that no input (/dev/zero, say) makes the program grow
// without bound. name says in errors where the lines come from.
class BoundedLines {
public:
    BoundedLines(std::istream& in, std::string name, std::size_t maxLine, std::size_t maxTotal)
        : in_(in), name_(std::move(name)), maxLine_(maxLine), maxTotal_(maxTotal) {}

    // The next line without its "\n" (and a "\r" before it), or nothing at
    // the end of the stream. Throws InputTooLong past a limit.
    std::optional<std::string> next();
    // The number of the line that next() returned last.
    std::size_t lineNumber() const { return line_; }

private:
    std::istream& in_;
    std::string name_;
    std::size_t maxLine_;
    std::size_t maxTotal_;
    std::size_t total_ = 0;
    std::size_t line_ = 0;
};

// The limits of the scripts that ulvo-client reads: a script (with its
// continuation lines) and all the input read.
constexpr std::size_t kMaxScriptBytes = std::size_t{16} << 20;
constexpr std::size_t kMaxScriptInputBytes = std::size_t{256} << 20;

class LineInput {
public:
    // interactive: show prompts and, with libedit, edit lines and keep a history.
    explicit LineInput(bool interactive);

    // The next script, or nothing at the end of input. A line that ends in a
    // backslash continues on the next one; the backslash and the line end stay
    // in the script, as Tcl reads them (a word separator). Blank lines are
    // skipped. Throws InputTooLong for a script over kMaxScriptBytes or input
    // over kMaxScriptInputBytes.
    std::optional<std::string> readScript();

private:
    std::optional<std::string> readLine(const char* prompt);

    bool interactive_;
    BoundedLines lines_;
};

}  // namespace ulvo_cli
