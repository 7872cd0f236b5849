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

std::optional<std::string> LineInput::readLine(const char* prompt) {
#ifdef ULVO_HAVE_LIBEDIT
    if (interactive_) {
        char* line = ::readline(prompt);
        if (line == nullptr) return std::nullopt;
        std::string text(line);
        std::free(line);
        return text;
    }
#endif
    if (interactive_) {
        std::fputs(prompt, stdout);
        std::fflush(stdout);
    }
    std::string line;
    if (!std::getline(std::cin, line)) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::optional<std::string> LineInput::readScript() {
    for (;;) {
        std::optional<std::string> line = readLine(kPrompt);
        if (!line) return std::nullopt;
        std::string script = *line;
        while (!script.empty() && script.back() == '\\') {
            std::optional<std::string> more = readLine(kContinuationPrompt);
            if (!more) break;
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
