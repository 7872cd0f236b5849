// ulvo-host: a ready-made host for the QorSocketApi module.
//
// Embeds a Tcl interpreter with the module's package, sources the scripts
// named on the command line (the host's own commands), opens the remote
// server and serves clients until SIGINT, SIGTERM or SIGHUP (see Signals.h).
#include <arpa/inet.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "EpollNotifier.h"
#include "Signals.h"
#include "StderrSink.h"
#include "QorSocketApi_SocketApiUtils.h"
#include "host/MessageReporter.h"

using QorSocketApi::MessageReporter;
using QorSocketApi::SocketApiUtils;

namespace {

constexpr const char* kUsage =
    "usage: ulvo-host [options] [SCRIPT.tcl ...]\n"
    "\n"
    "Sources each SCRIPT in order, then serves remote clients until SIGINT, SIGTERM or SIGHUP.\n"
    "\n"
    "  --port N            port to listen on (default 4444; 0 picks a free port)\n"
    "  --listen ADDR       address to listen on (default 127.0.0.1; '*' for every interface)\n"
    "  --allow LIST        other machines whose clients may connect: addresses and CIDR\n"
    "                      blocks, comma-separated, or 'any'; needed unless ADDR is loopback\n"
    "  --allow-user USER   a user (name or uid) whose clients on this machine may connect,\n"
    "                      besides this process's own user; repeatable\n"
    "  --max-packet BYTES  longest request accepted (default 1048576)\n"
    "  --max-reply BYTES   largest result reply sent (default 0: no limit)\n"
    "  --max-connections N most clients connected at once (default 256)\n"
    "  --send-timeout SECS close a client that takes no reply bytes for SECS (default 300)\n"
    "  --notifier NAME     how the event loop waits: epoll (default) or tcl (Tcl's own,\n"
    "                      which allows descriptors below 1024 only)\n"
    "  --serve-events MS   while a non-blocking command runs, serve the host's own events\n"
    "                      every MS milliseconds (default 20; 0: never)\n"
    "  --max-output BYTES  a session job's output kept at most (default 67108864; 0: no limit)\n"
    "  --no-sessions       answer the session handshake as a host without sessions\n"
    "  -q, --quiet         hide status messages\n"
    "  -v, --verbose       show every request's messages too; twice: debug messages too\n"
    "  --debug             the same as -v -v\n"
    "  --version           show the version\n"
    "  -h, --help          show this help\n"
    "\n"
    "By default the log shows errors, the server's start and stop, and one line for each\n"
    "connection accepted, refused (with the reason) or closed.\n";

// A number option's value of 0 means the option was not given, unless 0 is
// in its range (--port, --max-reply), where the default is what 0 means;
// -1 means not given for --serve-events and --max-output, whose 0 is no
// default.
struct Options {
    long port = 4444;
    std::string listen = "127.0.0.1";
    long maxPacket = 0;
    long maxReply = 0;
    long maxConnections = 0;
    long sendTimeout = 0;
    long serveEvents = -1;
    long maxOutput = -1;
    bool sessions = true;
    bool quiet = false;
    int verbosity = 0;  // how many times -v was given; --debug counts twice
    bool epollNotifier = true;
    bool allowGiven = false;
    std::string allow;
    std::vector<std::string> allowUsers;
    std::vector<std::string> scripts;
};

struct NumberOption {
    const char* name;
    long Options::*field;
    long low;
    long high;
    const char* needs;  // for the error line: "--port needs ..."
};

const NumberOption kNumberOptions[] = {
    {"--port", &Options::port, 0, 65535, "a port number (0 to 65535)"},
    {"--max-packet", &Options::maxPacket, 16, 1L << 30, "a size in bytes (16 to 1073741824)"},
    {"--max-reply", &Options::maxReply, 0, LONG_MAX, "a size in bytes (0 for no limit)"},
    {"--max-connections", &Options::maxConnections, 1, 100000, "a count (1 to 100000)"},
    {"--send-timeout", &Options::sendTimeout, 1, 86400, "a number of seconds (1 to 86400)"},
    {"--serve-events", &Options::serveEvents, 0, 60000, "a number of milliseconds (0 to 60000)"},
    {"--max-output", &Options::maxOutput, 0, LONG_MAX, "a size in bytes (0 for no limit)"},
};

// One line, and the status for a command line the host cannot start with.
int usageError(const std::string& message) {
    std::fprintf(stderr, "ulvo-host: %s; see ulvo-host --help\n", message.c_str());
    return 2;
}

bool parseNumber(const char* text, long low, long high, long* value) {
    char* end = nullptr;
    errno = 0;
    const long parsed = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || parsed < low || parsed > high) return false;
    *value = parsed;
    return true;
}

using AddressList = std::unique_ptr<addrinfo, void (*)(addrinfo*)>;

// The addresses text names for listening; empty with *error set when it names none.
AddressList resolveListen(const std::string& text, std::string* error) {
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int status = getaddrinfo(text.c_str(), nullptr, &hints, &found);
    if (status != 0) {
        *error = gai_strerror(status);
        found = nullptr;
    }
    return AddressList(found, freeaddrinfo);
}

// True when every address that text names is a loopback address.
bool isLoopbackListen(const std::string& text) {
    if (text == "*") return false;
    std::string error;
    const AddressList found = resolveListen(text, &error);
    bool loopback = found != nullptr;
    for (const addrinfo* entry = found.get(); entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET) {
            const in_addr& address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
            loopback = loopback && (ntohl(address.s_addr) >> 24) == 127;
        } else {
            const in6_addr& address = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr;
            loopback = loopback && (IN6_IS_ADDR_LOOPBACK(&address) ||
                                    (IN6_IS_ADDR_V4MAPPED(&address) && address.s6_addr[12] == 127));
        }
    }
    return loopback;
}

// Why the host cannot listen on text, or "" when it can try: text names no
// address (checked first), or only addresses that belong to no interface of
// this machine (checked once who may connect is settled). Other failures (a
// busy port, a refused family) are the module's to report when it opens the
// server.
std::string listenProblem(const std::string& text, bool resolveOnly) {
    if (text == "*") return "";
    std::string error;
    const AddressList found = resolveListen(text, &error);
    if (!found) {
        struct stat info {};
        if (stat(text.c_str(), &info) == 0) return "--listen needs an address before the scripts, not the file " + text;
        return "--listen " + text + " is not an address: " + error;
    }
    if (resolveOnly) return "";
    int lastError = 0;
    for (const addrinfo* entry = found.get(); entry != nullptr; entry = entry->ai_next) {
        const int fd = ::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol);
        if (fd < 0) return "";
        // Port 0 in the hints' result: the check takes no port the server wants.
        const bool bound = ::bind(fd, entry->ai_addr, entry->ai_addrlen) == 0;
        lastError = errno;
        ::close(fd);
        if (bound || lastError != EADDRNOTAVAIL) return "";
    }
    return "--listen " + text + " is not an address of this machine: " + std::strerror(lastError);
}

// The value of the option at argv[*i], taken: null when the option is the
// last word or the next word is another option.
const char* optionValue(int argc, char** argv, int* i) {
    if (*i + 1 >= argc) return nullptr;
    const char* next = argv[*i + 1];
    if (next[0] == '-' && next[1] != '\0') return nullptr;
    return argv[++*i];
}

// The entries of a comma-separated list; empty ones are kept, so that the
// module names them as errors.
std::vector<std::string> commaList(const std::string& text) {
    std::vector<std::string> entries;
    std::size_t start = 0;
    for (std::size_t comma = text.find(','); comma != std::string::npos; comma = text.find(',', start)) {
        entries.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    entries.push_back(text.substr(start));
    return entries;
}

// Hands who may connect to the module. Without --allow no client from
// another machine is let in, and a host that other machines can reach
// refuses to start: it would be open to them only by mistake.
int applyAccessOptions(const Options& options) {
    if (!options.allowGiven && !isLoopbackListen(options.listen)) {
        std::fprintf(stderr,
                     "ulvo-host: --listen %s can be reached from other machines: say which may connect with "
                     "--allow LIST (or --allow any)\n",
                     options.listen.c_str());
        return 2;
    }
    std::string reason;
    if (SocketApiUtils::SetAllowedNetworks(options.allowGiven ? commaList(options.allow)
                                                              : std::vector<std::string>{},
                                           &reason) != 0) {
        std::fprintf(stderr, "ulvo-host: --allow: %s\n", reason.c_str());
        return 2;
    }
    if (SocketApiUtils::SetAllowedUsers(options.allowUsers, &reason) != 0) {
        std::fprintf(stderr, "ulvo-host: --allow-user: %s\n", reason.c_str());
        return 2;
    }
    return -1;
}

// Returns -1 when the options are good, otherwise the exit status.
int parseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const NumberOption* number = nullptr;
        for (const NumberOption& candidate : kNumberOptions) {
            if (arg == candidate.name) number = &candidate;
        }
        if (number != nullptr) {
            const char* text = optionValue(argc, argv, &i);
            if (text == nullptr || !parseNumber(text, number->low, number->high, &(options->*number->field))) {
                return usageError(arg + " needs " + number->needs);
            }
        } else if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--version") {
            std::fputs("ulvo-host " ULVO_HOST_VERSION "\n", stdout);
            return 0;
        } else if (arg == "--no-sessions") {
            options->sessions = false;
        } else if (arg == "-q" || arg == "--quiet") {
            options->quiet = true;
        } else if (arg == "-v" || arg == "--verbose") {
            ++options->verbosity;
        } else if (arg == "--debug") {
            options->verbosity += 2;
        } else if (arg == "--listen" || arg == "--allow" || arg == "--allow-user" || arg == "--notifier") {
            const char* text = optionValue(argc, argv, &i);
            const std::string value = text != nullptr ? text : "";
            if (arg == "--listen") {
                if (value.empty()) return usageError("--listen needs an address");
                options->listen = value;
            } else if (arg == "--allow") {
                if (value.empty()) return usageError("--allow needs a list of addresses, or any");
                options->allow = value;
                options->allowGiven = true;
            } else if (arg == "--allow-user") {
                if (value.empty()) return usageError("--allow-user needs a user name or uid");
                options->allowUsers.push_back(value);
            } else {
                if (value != "epoll" && value != "tcl") return usageError("--notifier needs epoll or tcl");
                options->epollNotifier = value == "epoll";
            }
        } else if (!arg.empty() && arg[0] == '-') {
            return usageError("unknown option " + arg);
        } else {
            options->scripts.push_back(arg);
        }
    }
    std::string problem = listenProblem(options->listen, true);
    if (problem.empty()) {
        const int status = applyAccessOptions(*options);
        if (status >= 0) return status;
        problem = listenProblem(options->listen, false);
    }
    if (problem.empty()) return -1;
    std::fprintf(stderr, "ulvo-host: %s\n", problem.c_str());
    return 2;
}

// How many descriptors the host may have open. Many clients at once need
// many: with the epoll notifier the host takes what the system allows. Tcl's
// own notifier keeps watched descriptors in fd_sets and aborts the process on
// a file event for one numbered FD_SETSIZE or above; with it the host stays
// below that, so that opening one more fails with "too many open files"
// instead.
void setDescriptorLimit(bool epollNotifier) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const rlim_t wanted = epollNotifier ? limit.rlim_max : std::min<rlim_t>(limit.rlim_cur, FD_SETSIZE);
    if (wanted == limit.rlim_cur) return;
    limit.rlim_cur = wanted;
    setrlimit(RLIMIT_NOFILE, &limit);
}

// Writes the whole of text to fd (the host's own copy of its stdout).
void writeOut(int fd, const std::string& text) {
    std::size_t done = 0;
    while (fd >= 0 && done < text.size()) {
        const ssize_t count = ::write(fd, text.data() + done, text.size() - done);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return;
        done += static_cast<std::size_t>(count);
    }
}

// The Tcl error info of the last failed evaluation.
std::string errorInfo(Tcl_Interp* interp) {
    const char* info = Tcl_GetVar2(interp, "errorInfo", nullptr, TCL_GLOBAL_ONLY);
    return info != nullptr ? info : Tcl_GetStringResult(interp);
}

// Sources the startup scripts in order; a stop signal cancels the one that
// runs. Returns -1 when all ran, otherwise the exit status.
int sourceScripts(Tcl_Interp* interp, const std::vector<std::string>& scripts) {
    int status = -1;
    ulvo_host::setCancelTarget(interp);
    for (const std::string& script : scripts) {
        if (ulvo_host::stopRequested()) break;
        if (Tcl_EvalFile(interp, script.c_str()) != TCL_OK && !ulvo_host::stopRequested()) {
            ulvo_host::writeHostLine("ulvo-host: error in " + script + ":\n" + errorInfo(interp) + "\n");
            status = 2;
            break;
        }
    }
    ulvo_host::setCancelTarget(nullptr);
    return status;
}

// Opens the server on the address of --listen ('*': every interface) and
// says why when it cannot. Returns false then.
bool openServer(Tcl_Interp* interp, const Options& options) {
    std::string reason;
    const char* address = options.listen == "*" ? nullptr : options.listen.c_str();
    if (SocketApiUtils::open_ulvo_api_server(interp, static_cast<int>(options.port), address, &reason) == 0) {
        return true;
    }
    ulvo_host::writeHostLine("ulvo-host: cannot open the server on port " + std::to_string(options.port) + ": " +
                             reason + "\n");
    return false;
}

// Ends Tcl's part of the process: exit handlers run and channels flush.
void finishTcl(Tcl_Interp* interp) {
    Tcl_DeleteInterp(interp);
    Tcl_Finalize();
}

// How long replies under way may take to reach their clients at shutdown.
constexpr int kFinishRepliesMs = 5000;

}  // namespace

int main(int argc, char** argv) {
    // Before anything opens a descriptor: what the host opens must never be
    // taken for stdin, stdout or stderr.
    ulvo_host::keepStandardDescriptors();
    // Large replies allocate megabytes per request; returning them to the
    // system after each one costs a page fault per page on the next.
#ifdef __GLIBC__
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
#endif
    Options options;
    const int status = parseOptions(argc, argv, &options);
    if (status >= 0) return status;
    // Tcl sets up the main thread's notifier in Tcl_FindExecutable, so the
    // replacement goes in before any other Tcl call.
    if (options.epollNotifier) ulvo_host::installEpollNotifier();
    if (!ulvo_host::blockStopSignals()) {
        std::fprintf(stderr, "ulvo-host: cannot set up signal handling\n");
        return 2;
    }
    setDescriptorLimit(options.epollNotifier);
    // The listening line goes to the stdout the host was started with, even
    // when a script closes or reopens stdout.
    const int out = ulvo_host::ownCopyOf(STDOUT_FILENO);
    const ulvo_host::LogLevel shown = static_cast<ulvo_host::LogLevel>(std::min(options.verbosity, 2));
    ulvo_host::installStderrSink(shown);

    if (options.quiet) MessageReporter::setStatusEnabled(false);
    MessageReporter::setDebugEnabled(shown >= ulvo_host::LogLevel::Debug);
    if (options.maxPacket > 0) SocketApiUtils::SetMaxPacketSize(static_cast<std::size_t>(options.maxPacket));
    SocketApiUtils::SetMaxReplySize(static_cast<std::size_t>(options.maxReply));
    if (options.maxConnections > 0) SocketApiUtils::SetMaxConnections(static_cast<int>(options.maxConnections));
    if (options.sendTimeout > 0) SocketApiUtils::SetSendTimeout(static_cast<int>(options.sendTimeout * 1000));
    if (options.serveEvents >= 0) SocketApiUtils::SetServeEventsInterval(static_cast<int>(options.serveEvents));
    if (options.maxOutput >= 0) SocketApiUtils::SetMaxOutputSize(static_cast<std::size_t>(options.maxOutput));
    SocketApiUtils::SetSessionsEnabled(options.sessions);
    if (shown >= ulvo_host::LogLevel::Verbose) {
        // The settings as the module holds them, read back.
        ulvo_host::writeHostLine("ulvo-host: largest reply sent: " + std::to_string(SocketApiUtils::GetMaxReplySize()) +
                                 " bytes (0: no limit)\n");
        ulvo_host::writeHostLine("ulvo-host: host events served every " +
                                 std::to_string(SocketApiUtils::GetServeEventsInterval()) +
                                 " ms while a non-blocking command runs (0: never)\n");
    }

    Tcl_FindExecutable(argv[0]);
    Tcl_Interp* interp = Tcl_CreateInterp();
    if (Tcl_Init(interp) != TCL_OK || Qorsocketapi_Init(interp) != TCL_OK) {
        ulvo_host::writeHostLine(std::string("ulvo-host: cannot set up Tcl: ") + Tcl_GetStringResult(interp) + "\n");
        return 2;
    }
    if (!ulvo_host::startSignalWatcher()) {
        ulvo_host::writeHostLine("ulvo-host: cannot set up signal handling\n");
        return 2;
    }
    const int scriptStatus = sourceScripts(interp, options.scripts);
    if (scriptStatus >= 0) return scriptStatus;
    if (ulvo_host::stopRequested()) {
        finishTcl(interp);
        return 0;
    }

    SocketApiUtils::SetApiServerPort(static_cast<int>(options.port));
    if (!openServer(interp, options)) return 1;
    const bool everyInterface = options.listen == "*";
    if (options.allow == "any") {
        ulvo_host::writeHostLine(std::string("ulvo-host: warning: ") +
                                 (everyInterface ? "listening on every interface" : "--allow any") +
                                 ": anyone who can reach port " + std::to_string(SocketApiUtils::GetBoundPort()) +
                                 " can run commands in this process.\n");
    }
    writeOut(out, "listening on " + options.listen + ":" + std::to_string(SocketApiUtils::GetBoundPort()) + "\n");

    while (!ulvo_host::stopRequested()) Tcl_DoOneEvent(TCL_ALL_EVENTS);

    SocketApiUtils::close_ulvo_api_server();
    if (!SocketApiUtils::FinishReplies(kFinishRepliesMs)) {
        ulvo_host::writeHostLine("ulvo-host: replies still under way at exit were cut short\n");
    }
    finishTcl(interp);
    return 0;
}
