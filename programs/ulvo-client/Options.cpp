#include "Options.h"

#include "LineInput.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>

namespace ulvo_cli {

// ULVO_CLIENT_VERSION is the project's version, set by the build.
const char* const kVersionLine = "ulvo-client " ULVO_CLIENT_VERSION "\n";

const char* const kUsage =
    "usage: ulvo-client [options] [SCRIPT ...]\n"
    "\n"
    "Runs each SCRIPT in a QorSocketApi host and prints its results. Without SCRIPT,\n"
    "reads scripts from the terminal (an interactive shell) or one per line from stdin;\n"
    "a line that ends in a backslash continues on the next one.\n"
    "\n"
    "  --host H[:P]     host to connect to (default 127.0.0.1); give it again for more hosts\n"
    "  --host-file F    more hosts, one HOST:PORT (or HOST) a line; '#' starts a comment\n"
    "  --port P         port of the hosts given without one (default 4444)\n"
    "  --id ID          client identifier to register, or session name (default ulvo-client-<pid>)\n"
    "  --noblock        run scripts non-blocking and poll for the result; Ctrl-C kills\n"
    "  --collect        take the result of a non-blocking command that a client left behind\n"
    "  --timeout S      longest wait for connecting and for each result, in seconds (default 10)\n"
    "  --deadline S     time limit of each script on the host, in seconds (sessions)\n"
    "  --status         print the host's status and exit (sessions)\n"
    "  --v1             speak protocol version 1.0 even to a host that offers sessions\n"
    "  -v, --verbose    print the Tcl stack of a failed script\n"
    "  --max-reply B    largest reply taken, in bytes (default 268435456); a longer one fails\n"
    "  --json           print JSON Lines: one object per script, and one for a host that fails\n"
    "  --raw            write the host's text to a terminal as it is, control characters too\n"
    "  --version        show the version\n"
    "  -h, --help       show this help\n"
    "\n"
    "With several hosts, the scripts run on all of them at once; each output line starts\n"
    "with its host, and each JSON object carries it as \"host\".\n"
    "\n"
    "A host file may hold at most 1048576 bytes in lines of at most 1024 bytes; scripts\n"
    "read from stdin at most 16777216 bytes each and 268435456 bytes in all.\n"
    "\n"
    "With a host that offers sessions, a script's output shows as it is written and its\n"
    "value (its Tcl result) follows the reported elements; Ctrl-C cancels it.\n"
    "\n"
    "On a terminal, control characters in what the host sends show visibly, as cat -v\n"
    "shows them: ESC as ^[, C1 controls as \\u009b, bytes that are no UTF-8 as \\xff;\n"
    "line feed and tab stay. Piped, or with --raw, the text is written as it is.\n"
    "\n"
    "Exit status (the worst over all hosts): 0 success, 1 a script failed on the host,\n"
    "2 connection or protocol failure or wrong usage, 130 interrupted.\n";

namespace {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;
// A host file is a short list: its limits keep a wrong file (/dev/zero, a
// log) from making the program grow without bound.
constexpr std::size_t kMaxHostFileBytes = std::size_t{1} << 20;
constexpr std::size_t kMaxHostLineBytes = 1024;

// Returns the exit status so that a caller can report the error and leave in one statement.
int usageError(const std::string& message) {
    std::fprintf(stderr, "ulvo-client: %s (ulvo-client --help lists the options)\n", message.c_str());
    return kExitUsage;
}

// A host as given: its port when it names one.
struct HostArgument {
    std::string name;
    // Empty when the text named no port; parseOptions() then uses the default port.
    std::optional<int> port;
};

// The whole text must be a decimal number in range: "80x" fails because end stops at the x, and
// "0" and "65536" fail the range test. errno is cleared first because strtol sets it on overflow
// but does not reset it on success.
std::optional<int> portNumber(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const long port = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || errno != 0 || *end != '\0' || port < 1 || port > 65535) return std::nullopt;
    return static_cast<int>(port);
}

// "HOST", "HOST:PORT", "[ADDR]" or "[ADDR]:PORT"; an address with several
// colons and no brackets is an IPv6 address without a port.
std::optional<HostArgument> parseHostArgument(const std::string& text) {
    HostArgument argument;
    std::string portText;
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find(']');
        // Refuses a bracket that is not closed and the empty "[]", where close is 1.
        if (close == std::string::npos || close == 1) return std::nullopt;
        argument.name = text.substr(1, close - 1);
        // For "[::1]:5000" close is 4, so the name is "::1" and the port text starts at index 6.
        // With "[::1]" nothing follows the bracket and the port stays empty.
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') return std::nullopt;
            portText = text.substr(close + 2);
            if (portText.empty()) return std::nullopt;
        }
    } else {
        const std::size_t colon = text.find(':');
        // Exactly one colon separates a port: "db:5000" splits into "db" and "5000", while "::1"
        // has a second colon and is taken whole as the name.
        const bool onePort = colon != std::string::npos && text.find(':', colon + 1) == std::string::npos;
        argument.name = onePort ? text.substr(0, colon) : text;
        if (onePort) {
            portText = text.substr(colon + 1);
            if (portText.empty()) return std::nullopt;
        }
    }
    // Catches an empty argument and one such as ":5000", which has a port but no name.
    if (argument.name.empty()) return std::nullopt;
    if (!portText.empty()) {
        argument.port = portNumber(portText);
        if (!argument.port) return std::nullopt;
    }
    return argument;
}

// What the options collect before the endpoints are known.
struct Parsed {
    // Not owned: the store functions write client settings straight through it.
    Options* options;
    std::vector<HostArgument> hosts;
    // Read only after all arguments are parsed, so --port also applies to hosts given before it.
    int defaultPort = 4444;
    std::string problem;  // set by an option whose value is wrong, beyond what it wants
};

// An option that takes a value: what the value must be, and how it is stored
// (false when the value is not such a thing).
struct ValueOption {
    const char* name;
    const char* wants;
    // On false the caller prints parsed.problem if it is set, and otherwise a message made from
    // wants.
    bool (*store)(const std::string& value, Parsed& parsed);
};

bool storeHost(const std::string& value, Parsed& parsed) {
    const std::optional<HostArgument> argument = parseHostArgument(value);
    if (argument) parsed.hosts.push_back(*argument);
    return argument.has_value();
}

// The next line of a host file, or nothing at its end or past a limit (which
// sets parsed.problem).
std::optional<std::string> nextOrProblem(BoundedLines& lines, Parsed& parsed) {
    try {
        return lines.next();
    } catch (const InputTooLong& tooLong) {
        // The caller sees nothing both here and at the end of the file; parsed.problem is what
        // tells the two apart.
        parsed.problem = tooLong.what();
        return std::nullopt;
    }
}

bool storeHostFile(const std::string& value, Parsed& parsed) {
    if (value.empty()) return false;
    std::ifstream file(value);
    if (!file) {
        parsed.problem = "--host-file: cannot read " + value;
        return false;
    }
    BoundedLines lines(file, "--host-file: " + value, kMaxHostLineBytes, kMaxHostFileBytes);
    for (std::optional<std::string> next = nextOrProblem(lines, parsed); next; next = nextOrProblem(lines, parsed)) {
        std::string line = *next;
        // Blank and comment lines are counted too, so the number in an error matches the line in
        // the file.
        const std::size_t number = lines.lineNumber();
        const std::size_t hash = line.find('#');
        // The comment is cut before trimming, so the blanks in front of the '#' go as well. For "
        // db:5000  # main", first is 2 and the last kept index is 8, which gives the 7 characters
        // "db:5000".
        if (hash != std::string::npos) line.erase(hash);
        const std::size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos) continue;
        line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
        const std::optional<HostArgument> argument = parseHostArgument(line);
        if (!argument) {
            parsed.problem = "--host-file: " + value + ":" + std::to_string(number) + ": not HOST:PORT: " + line;
            return false;
        }
        parsed.hosts.push_back(*argument);
    }
    // The loop also ends when a limit is passed, and then problem is set and the option fails. It
    // was empty before this call, because the first failing option ends the parsing.
    return parsed.problem.empty();
}

bool storePort(const std::string& value, Parsed& parsed) {
    const std::optional<int> port = portNumber(value);
    if (port) parsed.defaultPort = *port;
    return port.has_value();
}

bool storeId(const std::string& value, Parsed& parsed) {
    parsed.options->client.clientId = value;
    return !value.empty();
}

bool storeTimeout(const std::string& value, Parsed& parsed) {
    char* end = nullptr;
    const double seconds = std::strtod(value.c_str(), &end);
    // Written as !(seconds > 0) so that NaN, which strtod accepts, is refused too; the upper bound
    // refuses infinity and keeps the conversion to milliseconds in range.
    if (value.empty() || *end != '\0' || !(seconds > 0) || seconds > 1e6) return false;
    // Rounded up so that a tiny positive value does not become a zero timeout: 0.0004 s is 0.4 ms
    // and is stored as 1 ms.
    parsed.options->client.timeout = std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000)));
    return true;
}

bool storeMaxReply(const std::string& value, Parsed& parsed) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long bytes = std::strtoull(value.c_str(), &end, 10);
    // strtoull accepts a leading minus and wraps the value round to a large unsigned one, so the
    // sign is refused by itself. The bounds are the ones that the --max-reply entry of
    // kValueOptions spells out.
    if (value.empty() || value[0] == '-' || errno != 0 || *end != '\0' || bytes < 1024 ||
        bytes > (std::size_t{1} << 40)) {
        return false;
    }
    parsed.options->client.maxReplyBytes = static_cast<std::size_t>(bytes);
    return true;
}

bool storeDeadline(const std::string& value, Parsed& parsed) {
    char* end = nullptr;
    const double seconds = std::strtod(value.c_str(), &end);
    // As in storeTimeout(), the negated comparison also refuses NaN. The value is kept as
    // fractional seconds, without rounding.
    if (value.empty() || *end != '\0' || !(seconds >= 1e-6) || seconds > 31536000) return false;
    parsed.options->client.deadline = ulvo::Seconds(seconds);
    return true;
}

// A new option with a value needs only an entry here and a store function, besides its line in
// kUsage. Names are compared whole, so "--host" does not match "--host-file" and abbreviations are
// unknown options.
const ValueOption kValueOptions[] = {
    {"--host", "a host name or address, optionally with :PORT", storeHost},
    {"--host-file", "a file of HOST:PORT lines", storeHostFile},
    {"--port", "a number from 1 to 65535", storePort},
    {"--id", "an identifier", storeId},
    {"--timeout", "a number of seconds greater than 0", storeTimeout},
    {"--deadline", "a number of seconds greater than 0, at most 31536000", storeDeadline},
    {"--max-reply", "a number of bytes from 1024 to 1099511627776", storeMaxReply},
};

}  // namespace

std::string Endpoint::label() const {
    // A colon in the host marks an IPv6 address, which gets brackets to keep its colons apart from
    // the port's: "::1" with port 4444 gives "[::1]:4444", a form that parseHostArgument() reads
    // back.
    const std::string name = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return name + ":" + std::to_string(port);
}

int parseOptions(int argc, char** argv, Options* options) {
    Parsed parsed{options, {}, 4444, {}};
    bool scriptsOnly = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (scriptsOnly || arg.empty() || arg[0] != '-' || arg == "-") {
            options->scripts.push_back(arg);
            continue;
        }
        if (arg == "--") {
            scriptsOnly = true;
            continue;
        }
        std::optional<std::string> value;
        const std::size_t equals = arg.find('=');
        if (arg.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = arg.substr(equals + 1);
            arg = arg.substr(0, equals);
        }
        if (arg == "-h" || arg == "--help" || arg == "--version") {
            if (value) return usageError(arg + " takes no value");
            std::fputs(arg == "--version" ? kVersionLine : kUsage, stdout);
            return kExitOk;
        }
        bool* flag = arg == "--noblock"                      ? &options->noblock
                     : arg == "--json"                       ? &options->json
                     : arg == "--collect"                    ? &options->collect
                     : arg == "--v1"                         ? &options->v1
                     : arg == "--status"                     ? &options->status
                     : arg == "--raw"                        ? &options->raw
                     : arg == "-v" || arg == "--verbose"     ? &options->verbose
                                                             : nullptr;
        if (flag != nullptr) {
            if (value) return usageError(arg + " takes no value");
            *flag = true;
            continue;
        }
        const ValueOption* option = nullptr;
        for (const ValueOption& candidate : kValueOptions) {
            if (arg == candidate.name) option = &candidate;
        }
        if (option == nullptr) return usageError("unknown option " + arg);
        if (!value) {
            if (i + 1 >= argc) return usageError(arg + " needs a value: " + option->wants);
            value = argv[++i];
        }
        if (!option->store(*value, parsed)) {
            return usageError(parsed.problem.empty() ? arg + " needs " + option->wants : parsed.problem);
        }
    }
    if (options->collect && !options->scripts.empty()) {
        return usageError("--collect takes no SCRIPT: it prints the result the host holds");
    }
    if (options->collect && options->noblock) return usageError("--collect and --noblock do not go together");
    if (options->status && (!options->scripts.empty() || options->collect)) {
        return usageError("--status takes no SCRIPT and no --collect: it prints the host's status");
    }
    // Collecting is the Query of version 1.0, which a session has not.
    options->client.trySessions = !options->v1 && !options->collect;
    if (parsed.hosts.empty()) parsed.hosts.push_back({"127.0.0.1", std::nullopt});
    for (const HostArgument& argument : parsed.hosts) {
        options->endpoints.push_back({argument.name, argument.port.value_or(parsed.defaultPort)});
    }
    return -1;
}

}  // namespace ulvo_cli
