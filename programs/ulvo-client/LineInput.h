// Where ulvo-client reads scripts from when none are given on its command
// line: a terminal (prompt, line editing and history when built with
// libedit) or a pipe (one script per line).
#pragma once

#include <optional>
#include <string>

namespace ulvo_cli {

class LineInput {
public:
    // interactive: show prompts and, with libedit, edit lines and keep a history.
    explicit LineInput(bool interactive) : interactive_(interactive) {}

    // The next script, or nothing at the end of input. A line that ends in a
    // backslash continues on the next one; the backslash and the line end stay
    // in the script, as Tcl reads them (a word separator). Blank lines are skipped.
    std::optional<std::string> readScript();

private:
    std::optional<std::string> readLine(const char* prompt);

    bool interactive_;
};

}  // namespace ulvo_cli
