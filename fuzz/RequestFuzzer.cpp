// Fuzzes the request path from raw bytes: framing, the XML reader, the
// handshake decision, execution and reply building, as one client stream.
//
// Input: the first byte picks the handshake state the stream starts in
// (awaiting the version, awaiting the identifier, registered); the rest is
// what the client sends, in pieces cut at every 0xff byte so that packets
// also arrive split and joined. The stream goes through a socket pair whose
// one end is a Tcl channel handed to acceptConnection, exactly as the
// listening socket would hand it over; the Tcl event loop is pumped until
// the connection has closed at end of file.
//
// Scripts run in a safe interpreter with a command limit, and the commands
// that could wait for ever (after, vwait) hidden, so that no input can
// touch the machine or hang the run.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <tcl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "QorSocketApi_SocketApiUtils.h"
#include "host/MessageReporter.h"
#include "server/ApiServer.h"
#include "server/Connections.h"
#include "server/ModuleState.h"

namespace {

using namespace QorSocketApi;

constexpr int kCommandsPerInput = 2000;
constexpr auto kInputDeadline = std::chrono::seconds(5);

struct Harness {
    Tcl_Interp* interp = nullptr;
    std::shared_ptr<ApiServer> server;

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
        SocketApiUtils::SetApiServerPort(0);
        // Small enough that the fuzzer reaches the over-long refusal.
        SocketApiUtils::SetMaxPacketSize(4096);
        server = std::make_shared<ApiServer>(interp, 0);
    }

    void limitCommands() {
        if (Tcl_Eval(interp, "info cmdcount") != TCL_OK) std::abort();
        int count = 0;
        Tcl_GetIntFromObj(nullptr, Tcl_GetObjResult(interp), &count);
        Tcl_LimitTypeSet(interp, TCL_LIMIT_COMMANDS);
        Tcl_LimitSetCommands(interp, count + kCommandsPerInput);
        Tcl_ResetResult(interp);
        // A loop such as `while 1 {}` runs a single command for ever: bound
        // the time too, well inside the hang check.
        Tcl_Time deadline;
        Tcl_GetTime(&deadline);
        deadline.sec += 1;
        Tcl_LimitSetTime(interp, &deadline);
        Tcl_LimitTypeSet(interp, TCL_LIMIT_COMMANDS | TCL_LIMIT_TIME);
    }
};

Harness& harness() {
    static Harness instance;
    return instance;
}

void startIn(std::uint8_t state) {
    protocolVersion = "";
    clientId = "";
    if (state % 3 >= 1) protocolVersion = "v1.0";
    if (state % 3 == 2) clientId = "fuzz";
}

// Drains what the module wrote; every reply starts with "<result".
void drainReplies(int fd, std::string& replies) {
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) return;
        replies.append(buffer, static_cast<std::size_t>(got));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Harness& h = harness();
    if (size == 0) return 0;
    startIn(data[0]);
    h.limitCommands();

    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) std::abort();
    const int client = ends[0];
    fcntl(client, F_SETFL, fcntl(client, F_GETFL) | O_NONBLOCK);
    Tcl_Channel channel =
        Tcl_MakeFileChannel(reinterpret_cast<ClientData>(static_cast<std::intptr_t>(ends[1])), TCL_READABLE | TCL_WRITABLE);
    const int before = openConnections;
    char address[] = "127.0.0.1";
    acceptConnection(h.server.get(), channel, address, 0);

    const std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::size_t piece = 0;
    bool shut = false;
    std::string replies;
    const auto deadline = std::chrono::steady_clock::now() + kInputDeadline;
    while (openConnections > before) {
        if (std::chrono::steady_clock::now() > deadline) {
            // The connection neither finished nor closed: the module hangs.
            std::abort();
        }
        bool progress = false;
        if (piece < stream.size()) {
            std::size_t end = stream.find('\xff', piece);
            if (end == std::string::npos) end = stream.size();
            const ssize_t put = write(client, stream.data() + piece, end - piece);
            if (put > 0) {
                piece += static_cast<std::size_t>(put);
                progress = true;
            }
            if (piece == end && end < stream.size()) ++piece;  // the cut itself is not sent
        } else if (!shut) {
            shutdown(client, SHUT_WR);
            shut = true;
            progress = true;
        }
        while (Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT) != 0) progress = true;
        const std::size_t had = replies.size();
        drainReplies(client, replies);
        if (!progress && replies.size() == had) {
            // Nothing moved: a worker is evaluating; give it a moment.
            pollfd wait{client, POLLIN, 0};
            poll(&wait, 1, 1);
        }
    }
    if (!replies.empty() && replies.rfind("<result ", 0) != 0) std::abort();
    // A worker started by this input ends before the next input starts.
    if (!SocketApiUtils::WaitForWorker(5000)) std::abort();
    evaluating = false;
    close(client);
    return 0;
}
