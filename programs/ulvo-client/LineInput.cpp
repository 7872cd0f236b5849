/*
 * Splits input into lines under byte limits and joins lines into scripts. readScript() asks
 * readLine() for a line, appends continuation lines, skips a blank result and, on a libedit
 * terminal, records the script in the history. Without libedit or a terminal the text comes from
 * BoundedLines, which keeps its byte and line counts across calls; a line from libedit does not
 * pass through it.
 */
#include "LineInput.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#ifdef ULVO_HAVE_LIBEDIT
#include <editline/readline.h>
#endif

namespace ulvo_cli {
namespace {

constexpr const char* kPrompt = "ulvo> ";
constexpr const char* kContinuationPrompt = "...> ";

bool isBlank(const std::string& text) { return text.find_first_not_of(" \t\r") == std::string::npos; }

}  // namespace

std::optional<std::string> BoundedLines::next() {
    std::string line;
    std::streambuf* source = in_.rdbuf();
    for (;;) {
        const int c = source->sbumpc();
        if (c == std::char_traits<char>::eof()) {
            // Bytes after the last line end still form a line; the stream is over only when
            // nothing was collected.
            if (line.empty()) return std::nullopt;
            break;
        }
        if (++total_ > maxTotal_) {
            throw InputTooLong(name_ + ": more than " + std::to_string(maxTotal_) + " bytes of input");
        }
        if (c == '\n') break;
        // Tested after the line end and before the append, so a line of exactly maxLine_ bytes
        // still passes.
        if (line.size() == maxLine_) {
            throw InputTooLong(name_ + ": line " + std::to_string(line_ + 1) + " is longer than " +
                               std::to_string(maxLine_) + " bytes");
        }
        line += static_cast<char>(c);
    }
    ++line_;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

LineInput::LineInput(bool interactive)
    : interactive_(interactive), lines_(std::cin, "stdin", kMaxScriptBytes, kMaxScriptInputBytes) {}

std::optional<std::string> LineInput::readLine(const char* prompt) {
#ifdef ULVO_HAVE_LIBEDIT
    if (interactive_) {
        char* line = ::readline(prompt);
        if (line == nullptr) return std::nullopt;
        std::string text(line);
        // readline() hands over a malloc'ed buffer, so it is freed here once copied.
        std::free(line);
        return text;
    }
#endif
    if (interactive_) {
        std::fputs(prompt, stdout);
        std::fflush(stdout);
    }
    return lines_.next();
}

std::optional<std::string> LineInput::readScript() {
    for (;;) {
        std::optional<std::string> line = readLine(kPrompt);
        if (!line) return std::nullopt;
        std::string script = *line;
        while (!script.empty() && script.back() == '\\') {
            std::optional<std::string> more = readLine(kContinuationPrompt);
            // Input that ends after a backslash still yields the script read so far, backslash
            // included.
            if (!more) break;
            if (script.size() + 1 + more->size() > kMaxScriptBytes) {
                throw InputTooLong("stdin: a script that ends at line " + std::to_string(lines_.lineNumber()) +
                                   " is longer than " + std::to_string(kMaxScriptBytes) + " bytes");
            }
            script += "\n" + *more;
        }
        if (isBlank(script)) continue;
#ifdef ULVO_HAVE_LIBEDIT
        if (interactive_) ::add_history(script.c_str());
#endif
        return script;
    }
}

}  // namespace ulvo_cli
