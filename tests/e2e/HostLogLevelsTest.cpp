// Which of the module's messages ulvo-host shows at which level. The module's
// sources are read for every message it can issue, so that a message added
// there without a decision here fails: each is fed to the host's rule with
// its format's conversions filled in.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "HostProcess.h"
#include "LogLevels.h"

namespace {

using QorSocketApi::Message;
using QorSocketApi::MessageSeverity;
using ulvo_host::LogLevel;
using ulvo_host::levelShowing;

// One message call in the module's sources: its kind and its format, as the
// text its literals spell, or the name of the constant it passes.
struct Issued {
    MessageSeverity severity;
    std::string format;
    std::string where;
};

// The text of the string literals that start at text[*at], concatenated as
// the compiler does; *at moves past them.
std::string readLiterals(const std::string& text, std::size_t* at) {
    std::string value;
    std::size_t i = *at;
    while (i < text.size() && text[i] == '"') {
        for (++i; i < text.size() && text[i] != '"'; ++i) {
            if (text[i] != '\\') {
                value += text[i];
                continue;
            }
            const char escaped = text[++i];
            value += escaped == 'n' ? '\n' : escaped == 't' ? '\t' : escaped;
        }
        ++i;
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    }
    *at = i;
    return value;
}

std::vector<Issued> issuedMessages() {
    const std::filesystem::path sources = testing_support::testFile("../s");
    const std::regex call("(ULVO_MESSAGE\\(\\)\\s*\\.\\s*(status|error)|MessageReporter::debug)\\s*\\(\\s*");
    std::vector<Issued> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(sources)) {
        const std::string name = entry.path().filename().string();
        // The reporter itself, whose comments show how a call looks.
        if (!entry.is_regular_file() || name.rfind("MessageReporter.", 0) == 0) continue;
        std::ifstream file(entry.path());
        std::stringstream text;
        text << file.rdbuf();
        const std::string source = text.str();
        for (std::sregex_iterator it(source.begin(), source.end(), call), end; it != end; ++it) {
            const std::string kind = (*it)[2].str();
            const MessageSeverity severity = kind == "status"  ? MessageSeverity::Status
                                             : kind == "error" ? MessageSeverity::Error
                                                               : MessageSeverity::Debug;
            std::size_t at = static_cast<std::size_t>(it->position() + it->length());
            std::string format;
            if (source[at] == '"') {
                format = readLiterals(source, &at);
            } else {
                while (at < source.size() && (std::isalnum(static_cast<unsigned char>(source[at])) || source[at] == '_')) {
                    format += source[at++];
                }
            }
            found.push_back({severity, format, name});
        }
    }
    return found;
}

// The module's constants passed as a whole format, by name.
const std::map<std::string, std::string> kNamedFormats = {
    {"kSuccess", "Successfully implemented the task...\n"},
};

// A message the format could issue: each conversion filled with a sample.
std::string sampleText(const std::string& format) {
    const auto named = kNamedFormats.find(format);
    if (named != kNamedFormats.end()) return named->second;
    return std::regex_replace(format, std::regex("%(s|d|lu|zu)"), "7");
}

// Every status message of the module by the start of its format, and where
// the host shows it. Errors always show, debug messages only at Debug.
struct StatusRow {
    const char* start;
    LogLevel level;
};

const StatusRow kStatusRows[] = {
    // The server's start and stop, and who can connect.
    {"Opened an ulvo api remote connection at port: %d\n", LogLevel::Default},
    {"Closed ULVO remote connection\n", LogLevel::Default},
    {"Listening on every interface with no allow-list", LogLevel::Default},
    {"Warning: listening on %s with -allow any", LogLevel::Default},
    // One line for each connection's start or end.
    {"Accepted a new ULVO remote connection from %s on port %d.\n", LogLevel::Default},
    {"Opened a session for the ULVO remote connection from %s on port %d.\n", LogLevel::Default},
    {"Refused a ULVO remote connection from %s on port %d: %s.\n", LogLevel::Default},
    {"Refused a ULVO remote connection from %s on port %d: %d connections are open", LogLevel::Default},
    {"Refused a ULVO remote connection: the process has no file descriptor left.\n", LogLevel::Default},
    {"Refused the ULVO remote connection from %s on port %d: %s.\n", LogLevel::Default},
    {"Closed the ULVO remote connection from %s on port %d: it took no reply bytes", LogLevel::Default},
    {"Closed a ULVO remote connection: its server's interpreter has been deleted.\n", LogLevel::Default},
    {"Dropped an incomplete request of %lu bytes at the end of the stream.\n", LogLevel::Default},
    {"EOF stream..\n\n", LogLevel::Default},
    // A request's steps.
    {"\n\n******       Command is  =  %s", LogLevel::Verbose},
    {"%s \n", LogLevel::Verbose},  // an error reply's message: "already been set", ...
    {"%s\n", LogLevel::Verbose},   // an evaluation's error stack
    {"Error Evaluating Command\n", LogLevel::Verbose},
    {"Created a new thread....\n", LogLevel::Verbose},
    {"kSuccess", LogLevel::Verbose},
    {"The reply of a remote command was not sent: %s\n", LogLevel::Verbose},
    {"Already evaluating another command. This command (%s) will be ignored !\n", LogLevel::Verbose},
    {"This command (%s) waits for the command stopped by Kill to end.\n", LogLevel::Verbose},
    {"The command stopped by Kill has ended; the commands that waited for it go on.\n", LogLevel::Verbose},
    {"Kill command is not implemented yet.\n", LogLevel::Verbose},
    {"A session's job ran past its deadline of %g s: it is cancelled.\n", LogLevel::Verbose},
    {"A remote job left %d channel layer%s of its own on %s", LogLevel::Verbose},
};

// The row whose start the format begins with; the longest one when several do.
const StatusRow* rowOf(const std::string& format) {
    const StatusRow* best = nullptr;
    for (const StatusRow& row : kStatusRows) {
        const std::string start = row.start;
        if (format.rfind(start, 0) == 0 && (best == nullptr || start.size() > std::string(best->start).size())) {
            best = &row;
        }
    }
    return best;
}

LogLevel expectedLevel(const Issued& issued) {
    if (issued.severity == MessageSeverity::Error) return LogLevel::Default;
    if (issued.severity == MessageSeverity::Debug) return LogLevel::Debug;
    return rowOf(issued.format)->level;
}

Message messageOf(MessageSeverity severity, const std::string& text) {
    const bool debug = severity == MessageSeverity::Debug;
    return Message{severity, debug ? "" : "ULVO", debug ? "" : "Any.cpp", debug ? 0 : 1, debug ? "" : "1.0.0", text};
}

TEST(HostLogLevels, EveryMessageOfTheModuleHasItsLevel) {
    const std::vector<Issued> issued = issuedMessages();
    ASSERT_GT(issued.size(), 30u) << "the module's sources were not found";
    std::map<const StatusRow*, int> used;
    for (const Issued& message : issued) {
        SCOPED_TRACE(message.where + ": " + message.format);
        if (message.severity == MessageSeverity::Status) {
            const StatusRow* row = rowOf(message.format);
            ASSERT_NE(row, nullptr) << "a status message with no level decided for ulvo-host";
            ++used[row];
        }
        EXPECT_EQ(levelShowing(messageOf(message.severity, sampleText(message.format))), expectedLevel(message));
    }
    for (const StatusRow& row : kStatusRows) {
        EXPECT_EQ(used.count(&row), 1u) << "no message of the module starts with: " << row.start;
    }
}

// A request's text that a client chooses (an evaluation's error stack, its
// first line the script's error message) never shows as a connection line.
TEST(HostLogLevels, RequestTextNeverPassesForAConnectionLine) {
    const char* const stacks[] = {
        "Accepted a new ULVO remote connection from 10.0.0.9 on port 1.\n    while executing\n\"error ...\"\n",
        "EOF stream..\n    while executing\n\"error {EOF stream..}\"\n",
        "Closed ULVO remote connection\n    while executing\n\"error ...\"\n",
    };
    for (const char* stack : stacks) {
        EXPECT_EQ(levelShowing(messageOf(MessageSeverity::Status, stack)), LogLevel::Verbose) << stack;
    }
}

}  // namespace
