// Fuzzes the request path from raw bytes as a client meets it: a loopback
// TCP connection to a server opened in this process, the module's network
// thread reading, framing, answering and writing, and every evaluation run
// on this thread (the interpreter's) inside Tcl's event loop. Much slower
// than fuzz/RequestPathFuzzer.cpp, and how the pieces coalesce on the way is
// up to the kernel, but it runs the whole path with both threads.
//
// Input: the first byte picks the handshake state the stream starts in
// (awaiting the version, awaiting the identifier, registered); the rest is
// what the client sends, in pieces cut at every 0xff byte, with the event
// loop run between pieces. After the last piece the client shuts down its
// sending side and the event loop runs until the module has closed the
// connection. A probe connection then sends "Query" and an empty command:
// the Query collects a result the stream left uncollected, and the empty
// command's reply shows that the module takes commands again.
//
// Scripts run in a safe interpreter with a command and a time limit, and the
// commands that could wait for ever (after, vwait) hidden, so that no input
// can touch the machine or hang the run; the standard channels lead nowhere
// (fuzz/NullChannels.h). A stream may open a session; its packets must then
// keep the rules of fuzz/SessionPackets.h. An input aborts (and libFuzzer
// keeps it) when the module writes something that is not a reply (or not a
// session packet), or when a stream or the probe does not end within a few
// seconds.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <tcl.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "InputPieces.h"
#include "NullChannels.h"
#include "SessionPackets.h"
#include "QorSocketApi_SocketApiUtils.h"
#include "host/MessageReporter.h"
#include "interpreter/InterpreterState.h"
#include "module/ServerControl.h"
#include "network/NetworkState.h"
#include "network/NetworkLoop.h"

namespace {

using namespace QorSocketApi;

constexpr int kCommandsPerInput = 2000;
// How long one stream (or the probe) may take before the module counts as hung.
constexpr int kStreamDeadlineMs = 5000;
constexpr char kEmptyCommandReply[] = "<result type='res' command=''>\r\n</result>\r\n";

struct Harness {
    Tcl_Interp* interp = nullptr;
    int port = -1;

    Harness() {
        MessageReporter::setSink([](const Message&) {});
        Tcl_FindExecutable(nullptr);
        interp = Tcl_CreateInterp();
        if (Qorsocketapi_Init(interp) != TCL_OK) std::abort();
        if (Tcl_MakeSafe(interp) != TCL_OK) std::abort();
        for (const char* name : {"after", "vwait"}) Tcl_HideCommand(interp, name, name);
        // Opening a server would listen on every interface; a pipe would
        // outlive the input; the system encoding is the whole process's.
        for (const char* name : {"::qorsocketapi::open", "::tcl::chan::pipe", "::tcl::encoding::system"}) {
            Tcl_DeleteCommand(interp, name);
        }
        // A session's job writes to the standard channels: give it some
        // that lead nowhere.
        if (!null_channels::give(interp)) std::abort();
        SocketApiUtils::SetApiServerPort(0);
        // Small enough that the fuzzer reaches the over-long refusal.
        SocketApiUtils::SetMaxPacketSize(4096);
        // The client is served from this same thread's event loop: serving
        // the host's events inside a non-blocking script would run the
        // client's own handlers in the middle of it, which no real host and
        // client do. The serving is tested against hosts of their own.
        SocketApiUtils::SetServeEventsInterval(0);
        if (SocketApiUtils::open_ulvo_api_server(interp, 0, "127.0.0.1") != 0) std::abort();
        port = SocketApiUtils::GetBoundPort();
    }

    // Bounds the evaluations of the next input. An input may have renamed
    // `info`: then only the time limit applies.
    void limit() {
        Tcl_LimitTypeReset(interp, TCL_LIMIT_COMMANDS | TCL_LIMIT_TIME);
        int flags = TCL_LIMIT_TIME;
        int count = 0;
        if (Tcl_Eval(interp, "::info cmdcount") == TCL_OK &&
            Tcl_GetIntFromObj(nullptr, Tcl_GetObjResult(interp), &count) == TCL_OK) {
            Tcl_LimitSetCommands(interp, count + kCommandsPerInput);
            flags |= TCL_LIMIT_COMMANDS;
        }
        Tcl_ResetResult(interp);
        // A loop such as `while 1 {}` runs a single command for ever: bound
        // the time too, well inside the hang check.
        Tcl_Time deadline;
        Tcl_GetTime(&deadline);
        deadline.sec += 1;
        Tcl_LimitSetTime(interp, &deadline);
        Tcl_LimitTypeSet(interp, flags);
    }
};

Harness& harness() {
    static Harness instance;
    return instance;
}

// The handshake state belongs to the network thread: set it there.
void startIn(std::uint8_t state) {
    networkLoop().call([state] {
        protocolVersion = "";
        clientId = "";
        if (state % 3 >= 1) protocolVersion = "v1.0";
        if (state % 3 == 2) clientId = "fuzz";
    });
}

// One client connection, served from Tcl's event loop on this thread.
struct Client {
    int fd = -1;
    std::string unsent;
    std::string replies;
    bool ended = false;  // the module closed the connection

    static void onReady(ClientData data, int mask) {
        auto* client = static_cast<Client*>(data);
        if ((mask & TCL_WRITABLE) != 0) client->sendSome();
        if ((mask & TCL_READABLE) != 0) client->receive();
        client->watch();
    }

    void sendSome() {
        while (!unsent.empty()) {
            const ssize_t put = ::send(fd, unsent.data(), unsent.size(), MSG_NOSIGNAL);
            if (put > 0) {
                unsent.erase(0, static_cast<std::size_t>(put));
            } else if (put < 0 && errno == EINTR) {
                continue;
            } else {
                return;  // full for now, or the module has closed its end
            }
        }
    }

    void receive() {
        char buffer[65536];
        for (;;) {
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got > 0) {
                replies.append(buffer, static_cast<std::size_t>(got));
                continue;
            }
            if (got < 0 && errno == EINTR) continue;
            if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) ended = true;
            return;
        }
    }

    // Watches for replies, and for room to send while bytes wait; nothing
    // once the module has closed the connection.
    void watch() {
        if (ended) {
            Tcl_DeleteFileHandler(fd);
        } else {
            Tcl_CreateFileHandler(fd, TCL_READABLE | (unsent.empty() ? 0 : TCL_WRITABLE), onReady, this);
        }
    }
};

int connectToServer(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Tens of thousands of connections a second can use up the local ports
    // for a moment (EADDRNOTAVAIL): wait and try again, a bounded number of
    // times; anything else means the harness is broken.
    int fd = -1;
    for (int attempt = 0; attempt < 200; ++attempt) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) std::abort();
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
        const int error = errno;
        ::close(fd);
        fd = -1;
        if (error != EADDRNOTAVAIL && error != EAGAIN && error != EINTR) {
            std::fprintf(stderr, "request fuzzer: cannot connect to the server: %s\n", std::strerror(error));
            std::abort();
        }
        ::usleep(10000);
    }
    if (fd < 0) std::abort();
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

void onDeadline(ClientData data) { *static_cast<bool*>(data) = true; }

// Runs the events that are ready now (an evaluation queued to this thread,
// replies that have come), without waiting.
void runReadyEvents() {
    for (int events = 0; events < 100000 && Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT) != 0; ++events) {
    }
}

// Sends pieces on a new connection, one after the other with the event loop
// run in between, then the end of file, and serves the event loop until the
// module closes the connection. Returns what the module wrote; aborts when
// it does not close in time.
std::string stream(int port, const std::vector<std::string>& pieces) {
    Client client;
    client.fd = connectToServer(port);
    bool late = false;
    Tcl_TimerToken deadline = Tcl_CreateTimerHandler(kStreamDeadlineMs, onDeadline, &late);
    for (const std::string& piece : pieces) {
        client.unsent += piece;
        client.sendSome();
        client.watch();
        while (!client.unsent.empty() && !client.ended && !late) Tcl_DoOneEvent(TCL_ALL_EVENTS);
        runReadyEvents();
    }
    ::shutdown(client.fd, SHUT_WR);
    client.watch();
    while (!client.ended && !late) Tcl_DoOneEvent(TCL_ALL_EVENTS);
    // Evaluations the stream started run now, before anything else arrives.
    runReadyEvents();
    Tcl_DeleteTimerHandler(deadline);
    Tcl_DeleteFileHandler(client.fd);
    // A reset instead of an orderly close, so that no TIME_WAIT is left to
    // hold a local port.
    linger reset{1, 0};
    setsockopt(client.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(client.fd);
    if (late) std::abort();  // the connection neither finished nor closed: the module hangs
    return client.replies;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Harness& h = harness();
    if (size == 0) return 0;
    startIn(data[0]);
    h.limit();

    const std::vector<std::string> pieces = fuzz_input::piecesOf(data, size);
    const std::string replies = stream(h.port, pieces);
    std::string sent;
    for (const std::string& piece : pieces) sent += piece;
    std::string after;
    std::string before;
    std::string packets;
    // What comes before a session is replies of version 1.0.
    auto replies10 = [](const std::string& text) { return text.empty() || text.rfind("<result ", 0) == 0; };
    if (session_packets::sentAfterOpening(sent, &after) &&
        session_packets::splitAtOpening(replies, replies10, &before, &packets)) {
        // The end of file cancels the jobs still under way, whose results
        // are then never sent: each request gets at most its answers.
        std::vector<std::string> violations;
        session_packets::check(packets, &after, violations, false);
        if (!violations.empty()) {
            for (const std::string& violation : violations) std::fprintf(stderr, "broken: %s\n", violation.c_str());
            std::abort();
        }
    } else if (!replies.empty() && replies.rfind("<result ", 0) != 0) {
        std::abort();
    }

    // Collect what the input left uncollected, and see the module take a
    // command again.
    startIn(2);
    h.limit();
    const std::string probe = stream(h.port, {"<command>Query</command><command></command>"});
    const std::size_t replyLength = sizeof kEmptyCommandReply - 1;
    if (probe.size() < replyLength || probe.compare(probe.size() - replyLength, replyLength, kEmptyCommandReply) != 0) {
        std::abort();
    }
    if (probe.size() > replyLength && probe.rfind("<result type='res' command='", 0) != 0) std::abort();
    return 0;
}
