// embed-host: a minimal C++ host of the QorSocketApi module.
//
// Embeds a Tcl interpreter, adds commands of its own (board_info, which
// reports typed results to the remote client that ran it, and board_scan,
// which tells a client in a session what it does as it goes), opens the
// remote server on loopback and serves clients until SIGTERM or SIGINT.
//
//   embed-host [PORT]      PORT 0 lets the system choose a free port
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "QorSocketApi_SocketApiUtils.h"
#include "host/MessageReporter.h"

using QorSocketApi::HostString;
using QorSocketApi::Message;
using QorSocketApi::MessageReporter;
using QorSocketApi::MessageSeverity;
using QorSocketApi::SocketApiUtils;

namespace {

// board_info ?NAME? -- the host's own command. It reports a string, an
// integer and a list; the last report is also the command's Tcl result.
int boardInfoCommand(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    if (objc > 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "?name?");
        return TCL_ERROR;
    }
    const char* name = objc == 2 ? Tcl_GetString(objv[1]) : "demo_board";
    SocketApiUtils::QorResultOk(interp, HostString("board"), HostString(name));
    SocketApiUtils::QorResultOk(interp, HostString("pins"), 64);
    SocketApiUtils::QorResultOk(interp, HostString("nets"), {"clk", "rst_n", "sda", "scl"});
    return TCL_OK;
}

// board_scan -- scans the board's nets: a line of output and a progress
// report per net, which a client in a session sees as they come (outside a
// session both calls do nothing), then the count as the result.
int boardScanCommand(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    if (objc != 1) {
        Tcl_WrongNumArgs(interp, 1, objv, nullptr);
        return TCL_ERROR;
    }
    const char* const nets[] = {"clk", "rst_n", "sda", "scl"};
    const int count = static_cast<int>(sizeof nets / sizeof nets[0]);
    for (int i = 0; i < count; ++i) {
        SocketApiUtils::QorOutput(HostString("net ") + nets[i] + " ok\n");
        SocketApiUtils::QorProgress(static_cast<double>(i + 1) / count, HostString(nets[i]));
    }
    SocketApiUtils::QorResultOk(interp, HostString("nets"), count);
    return TCL_OK;
}

// Host work of its own on the interpreter: a timer counts ticks in the Tcl
// variable ::host_ticks. Remote scripts run on this same thread, between the
// host's own events, so the tick needs no care of its own.
constexpr int kTickMilliseconds = 100;
Tcl_TimerToken tickTimer = nullptr;
Tcl_WideInt ticks = 0;

void onTick(ClientData interpData) {
    auto* interp = static_cast<Tcl_Interp*>(interpData);
    Tcl_SetVar2Ex(interp, "host_ticks", nullptr, Tcl_NewWideIntObj(++ticks), TCL_GLOBAL_ONLY);
    tickTimer = Tcl_CreateTimerHandler(kTickMilliseconds, onTick, interp);
}

// SIGTERM and SIGINT wake the event loop through this pipe.
int signalPipe[2] = {-1, -1};
volatile sig_atomic_t stopRequested = 0;

void onSignal(int) {
    stopRequested = 1;
    const char byte = 1;
    const ssize_t ignored = write(signalPipe[1], &byte, 1);
    (void)ignored;
}

void onSignalPipe(ClientData, int) {
    char buffer[16];
    while (read(signalPipe[0], buffer, sizeof buffer) > 0) {
    }
}

bool installSignals() {
    if (pipe(signalPipe) != 0) return false;
    for (int fd : signalPipe) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);  // a client that vanishes must not end the host
    Tcl_CreateFileHandler(signalPipe[0], TCL_READABLE, onSignalPipe, nullptr);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int port = argc > 1 ? std::atoi(argv[1]) : 4444;

    // The module's messages: to stderr, with this host's name in front.
    // Debug messages only when EMBED_HOST_DEBUG is set.
    MessageReporter::setSink([](const Message& message) {
        const char* severity = message.severity == MessageSeverity::Error   ? "error"
                               : message.severity == MessageSeverity::Debug ? "debug"
                                                                            : "status";
        std::fprintf(stderr, "embed-host %s: %s", severity, message.text.c_str());
    });
    MessageReporter::setDebugEnabled(std::getenv("EMBED_HOST_DEBUG") != nullptr);
    // Limits: requests up to 64 KiB, at most 16 clients at once.
    SocketApiUtils::SetMaxPacketSize(64 * 1024);
    SocketApiUtils::SetMaxConnections(16);

    Tcl_FindExecutable(argv[0]);
    Tcl_Interp* interp = Tcl_CreateInterp();
    // Qorsocketapi_Init is optional: it gives remote scripts the package's
    // commands, qorsocketapi::result among them.
    if (Tcl_Init(interp) != TCL_OK || Qorsocketapi_Init(interp) != TCL_OK) {
        std::fprintf(stderr, "embed-host: cannot set up Tcl: %s\n", Tcl_GetStringResult(interp));
        return 2;
    }
    Tcl_CreateObjCommand(interp, "board_info", boardInfoCommand, nullptr, nullptr);
    Tcl_CreateObjCommand(interp, "board_scan", boardScanCommand, nullptr, nullptr);
    if (!installSignals()) {
        std::fprintf(stderr, "embed-host: cannot set up signal handling\n");
        return 2;
    }

    // On the interpreter's thread: store the port (which lets the reporting
    // calls collect results), then open the server on loopback only.
    SocketApiUtils::SetApiServerPort(port);
    if (SocketApiUtils::open_ulvo_api_server(interp, port, "127.0.0.1") != 0) return 1;
    std::printf("listening on 127.0.0.1:%d\n", SocketApiUtils::GetBoundPort());
    std::fflush(stdout);
    tickTimer = Tcl_CreateTimerHandler(kTickMilliseconds, onTick, interp);

    // The event loop, outside any evaluation: every request is served here.
    while (!stopRequested) Tcl_DoOneEvent(TCL_ALL_EVENTS);

    Tcl_DeleteTimerHandler(tickTimer);
    SocketApiUtils::close_ulvo_api_server();
    // Replies already under way get a few seconds to reach their clients.
    SocketApiUtils::FinishReplies(5000);
    Tcl_DeleteInterp(interp);
    Tcl_Finalize();
    return 0;
}
