// exit-paths-host MODE: a C++ host that opens the server on loopback, serves
// until a remote script calls `leave_host`, then leaves the process the way
// MODE says, with the server still open and clients still sending:
//
//   return    returns from main
//   exit      calls exit(0) on the interpreter's thread
//   exitproc  Tcl_Exit(0) with an exit procedure that calls exit(0), so
//             that Tcl's exit handlers (the module's among them) never run
//
// Prints "listening on 127.0.0.1:PORT" once it serves.
#include <tcl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "QorSocketApi_SocketApiUtils.h"

using QorSocketApi::SocketApiUtils;

namespace {

bool leave = false;

int leaveCommand(ClientData, Tcl_Interp*, int, Tcl_Obj* const[]) {
    leave = true;
    return TCL_OK;
}

[[noreturn]] void exitWithoutHandlers(ClientData) { std::exit(0); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || (std::strcmp(argv[1], "return") != 0 && std::strcmp(argv[1], "exit") != 0 &&
                      std::strcmp(argv[1], "exitproc") != 0)) {
        std::fprintf(stderr, "usage: exit-paths-host return|exit|exitproc\n");
        return 2;
    }
    Tcl_FindExecutable(argv[0]);
    Tcl_Interp* interp = Tcl_CreateInterp();
    Tcl_CreateObjCommand(interp, "leave_host", leaveCommand, nullptr, nullptr);
    SocketApiUtils::SetApiServerPort(0);
    if (SocketApiUtils::open_ulvo_api_server(interp, 0, "127.0.0.1") != 0) return 1;
    std::printf("listening on 127.0.0.1:%d\n", SocketApiUtils::GetBoundPort());
    std::fflush(stdout);
    while (!leave) Tcl_DoOneEvent(TCL_ALL_EVENTS);
    if (std::strcmp(argv[1], "exit") == 0) std::exit(0);
    if (std::strcmp(argv[1], "exitproc") == 0) {
        Tcl_SetExitProc(exitWithoutHandlers);
        Tcl_Exit(0);
    }
    return 0;
}
