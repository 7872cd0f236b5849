// ulvo-host: a ready-made host for the QorSocketApi module.
//
// Embeds a Tcl interpreter with the module's package, sources the scripts
// named on the command line (the host's own commands), opens the remote
// server and serves clients until SIGINT or SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "EpollNotifier.h"
#include "StderrSink.h"
#include "QorSocketApi_SocketApiUtils.h"
#include "host/MessageReporter.h"

using QorSocketApi::Message;
using QorSocketApi::MessageReporter;
using QorSocketApi::MessageSeverity;
using QorSocketApi::SocketApiUtils;

namespace {

constexpr const char* kUsage =
    "usage: ulvo-host [options] [SCRIPT.tcl ...]\n"
    "\n"
    "Sources each SCRIPT in order, then serves remote clients until SIGINT or SIGTERM.\n"
    "\n"
    "  --port N            port to listen on (default 4444; 0 picks a free port)\n"
    "  --listen ADDR       address to listen on (default 127.0.0.1; '*' for every interface)\n"
    "  --allow LIST        other machines whose clients may connect: addresses and CIDR\n"
    "                      blocks, comma-separated, or 'any'; needed unless ADDR is loopback\n"
    "  --allow-user USER   a user (name or uid) whose clients on this machine may connect,\n"
    "                      besides this process's own user; repeatable\n"
    "  --max-packet BYTES  longest request accepted (default 1048576)\n"
    "  --max-connections N most clients connected at once (default 256)\n"
    "  --send-timeout SECS close a client that takes no reply bytes for SECS (default 300)\n"
    "  --notifier NAME     how the event loop waits: epoll (default) or tcl (Tcl's own)\n"
    "  -q, --quiet         hide status messages\n"
    "  -v, --verbose       show debug messages\n"
    "  -h, --help          show this help\n";

struct Options {
    int port = 4444;
    std::string listen = "127.0.0.1";
    long maxPacket = 0;
    int maxConnections = 0;
    long sendTimeout = 0;
    bool quiet = false;
    bool verbose = false;
    bool epollNotifier = true;
    bool allowGiven = false;
    std::string allow;
    std::vector<std::string> allowUsers;
    std::vector<std::string> scripts;
};

int usageError(const std::string& message) {
    std::fprintf(stderr, "ulvo-host: %s\n%s", message.c_str(), kUsage);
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

// True when every address that text names is a loopback address.
bool isLoopbackListen(const std::string& text) {
    if (text == "*") return false;
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(text.c_str(), nullptr, &hints, &found) != 0) return false;
    bool loopback = found != nullptr;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET) {
            const in_addr& address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
            loopback = loopback && (ntohl(address.s_addr) >> 24) == 127;
        } else {
            const in6_addr& address = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr;
            loopback = loopback && (IN6_IS_ADDR_LOOPBACK(&address) ||
                                    (IN6_IS_ADDR_V4MAPPED(&address) && address.s6_addr[12] == 127));
        }
    }
    freeaddrinfo(found);
    return loopback;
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
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) return nullptr;
            (void)name;
            return argv[++i];
        };
        long number = 0;
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "-q" || arg == "--quiet") {
            options->quiet = true;
        } else if (arg == "-v" || arg == "--verbose") {
            options->verbose = true;
        } else if (arg == "--port") {
            const char* text = value("--port");
            if (text == nullptr || !parseNumber(text, 0, 65535, &number)) return usageError("--port needs a port number");
            options->port = static_cast<int>(number);
        } else if (arg == "--listen") {
            const char* text = value("--listen");
            if (text == nullptr || *text == '\0') return usageError("--listen needs an address");
            options->listen = text;
        } else if (arg == "--allow") {
            const char* text = value("--allow");
            if (text == nullptr || *text == '\0') return usageError("--allow needs a list of addresses, or any");
            options->allow = text;
            options->allowGiven = true;
        } else if (arg == "--allow-user") {
            const char* text = value("--allow-user");
            if (text == nullptr || *text == '\0') return usageError("--allow-user needs a user name or uid");
            options->allowUsers.push_back(text);
        } else if (arg == "--max-packet") {
            const char* text = value("--max-packet");
            if (text == nullptr || !parseNumber(text, 16, 1L << 30, &number)) {
                return usageError("--max-packet needs a size in bytes (16 to 1073741824)");
            }
            options->maxPacket = number;
        } else if (arg == "--max-connections") {
            const char* text = value("--max-connections");
            if (text == nullptr || !parseNumber(text, 1, 100000, &number)) {
                return usageError("--max-connections needs a count");
            }
            options->maxConnections = static_cast<int>(number);
        } else if (arg == "--send-timeout") {
            const char* text = value("--send-timeout");
            if (text == nullptr || !parseNumber(text, 1, 86400, &number)) {
                return usageError("--send-timeout needs a number of seconds (1 to 86400)");
            }
            options->sendTimeout = number;
        } else if (arg == "--notifier") {
            const char* text = value("--notifier");
            const std::string name = text != nullptr ? text : "";
            if (name != "epoll" && name != "tcl") return usageError("--notifier needs epoll or tcl");
            options->epollNotifier = name == "epoll";
        } else if (!arg.empty() && arg[0] == '-') {
            return usageError("unknown option " + arg);
        } else {
            options->scripts.push_back(arg);
        }
    }
    return applyAccessOptions(*options);
}

// SIGINT and SIGTERM are taken by a thread of their own (sigwait), which can
// stop a running evaluation from outside the interpreter's thread; it wakes
// the event loop through this pipe. A second signal exits at once.
int signalPipe[2] = {-1, -1};
std::atomic<bool> stopRequested{false};

void onSignalPipe(ClientData, int) {
    char buffer[16];
    while (read(signalPipe[0], buffer, sizeof buffer) > 0) {
    }
}

void watchSignals(sigset_t signals) {
    for (;;) {
        int signal = 0;
        if (sigwait(&signals, &signal) != 0) continue;
        if (stopRequested.exchange(true)) _exit(0);
        SocketApiUtils::CancelEvaluation();
        const char byte = 1;
        const ssize_t ignored = write(signalPipe[1], &byte, 1);
        (void)ignored;
    }
}

// Blocks the stop signals in this thread (and so in every thread made after
// it) before any thread exists.
bool blockStopSignals(sigset_t* signals) {
    sigemptyset(signals);
    sigaddset(signals, SIGINT);
    sigaddset(signals, SIGTERM);
    signal(SIGPIPE, SIG_IGN);
    return pthread_sigmask(SIG_BLOCK, signals, nullptr) == 0;
}

bool installSignals(const sigset_t& signals) {
    if (pipe(signalPipe) != 0) return false;
    for (int fd : signalPipe) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK | O_CLOEXEC);
    Tcl_CreateFileHandler(signalPipe[0], TCL_READABLE, onSignalPipe, nullptr);
    std::thread(watchSignals, signals).detach();
    return true;
}

// Many clients at once need many descriptors: take what the system allows.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

// How long replies under way may take to reach their clients at shutdown.
constexpr int kFinishRepliesMs = 5000;

}  // namespace

int main(int argc, char** argv) {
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
    sigset_t stopSignals;
    if (!blockStopSignals(&stopSignals)) {
        std::fprintf(stderr, "ulvo-host: cannot set up signal handling\n");
        return 2;
    }
    raiseDescriptorLimit();
    ulvo_host::installStderrSink();

    if (options.quiet) MessageReporter::setStatusEnabled(false);
    MessageReporter::setDebugEnabled(options.verbose);
    if (options.maxPacket > 0) SocketApiUtils::SetMaxPacketSize(static_cast<std::size_t>(options.maxPacket));
    if (options.maxConnections > 0) SocketApiUtils::SetMaxConnections(options.maxConnections);
    if (options.sendTimeout > 0) SocketApiUtils::SetSendTimeout(static_cast<int>(options.sendTimeout * 1000));

    Tcl_FindExecutable(argv[0]);
    Tcl_Interp* interp = Tcl_CreateInterp();
    if (Tcl_Init(interp) != TCL_OK || Qorsocketapi_Init(interp) != TCL_OK) {
        std::fprintf(stderr, "ulvo-host: cannot set up Tcl: %s\n", Tcl_GetStringResult(interp));
        return 2;
    }
    for (const std::string& script : options.scripts) {
        if (Tcl_EvalFile(interp, script.c_str()) != TCL_OK) {
            const char* info = Tcl_GetVar2(interp, "errorInfo", nullptr, TCL_GLOBAL_ONLY);
            std::fprintf(stderr, "ulvo-host: error in %s:\n%s\n", script.c_str(),
                         info != nullptr ? info : Tcl_GetStringResult(interp));
            return 2;
        }
    }
    if (!installSignals(stopSignals)) {
        std::fprintf(stderr, "ulvo-host: cannot set up signal handling\n");
        return 2;
    }

    const bool everyInterface = options.listen == "*";
    SocketApiUtils::SetApiServerPort(options.port);
    if (SocketApiUtils::open_ulvo_api_server(interp, options.port,
                                             everyInterface ? nullptr : options.listen.c_str()) != 0) {
        return 1;
    }
    if (options.allow == "any") {
        std::fprintf(stderr,
                     "ulvo-host: warning: %s: anyone who can reach port %d can run commands in this process.\n",
                     everyInterface ? "listening on every interface" : "--allow any", SocketApiUtils::GetBoundPort());
    }
    std::printf("listening on %s:%d\n", options.listen.c_str(), SocketApiUtils::GetBoundPort());
    std::fflush(stdout);

    while (!stopRequested) Tcl_DoOneEvent(TCL_ALL_EVENTS);

    SocketApiUtils::close_ulvo_api_server();
    if (!SocketApiUtils::FinishReplies(kFinishRepliesMs)) {
        std::fprintf(stderr, "ulvo-host: replies still under way at exit were cut short\n");
    }
    Tcl_DeleteInterp(interp);
    Tcl_Finalize();
    return 0;
}
