// static-cpp-host: a C++ host whose Tcl is its own (Tcl's static archive,
// every symbol hidden) and that uses the module only through its C++ entry
// points: it never calls Qorsocketapi_Init, so the module must take Tcl's
// stub table from the interpreter it is first given.
//
//   static-cpp-host open-first|report-first
//
// open-first: open_ulvo_api_server is the first call given an interpreter;
// report-first: a reporting call is. Either way a reporting call made before
// any interpreter exists comes first, and must do without Tcl. Prints
// "boot result: R" (the interpreter's result after the reporting call) and
// then "listening on 127.0.0.1:PORT", and serves until the blocking command
// "stop_host". Its command "greet NAME" reports a str, an int and a list.
#include <tcl.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "QorSocketApi_SocketApiUtils.h"

using QorSocketApi::HostString;
using QorSocketApi::SocketApiUtils;

namespace {

bool stopRequested = false;

int greetCommand(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    if (objc != 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "name");
        return TCL_ERROR;
    }
    const std::string name = Tcl_GetString(objv[1]);
    SocketApiUtils::QorResultOk(interp, "greeting", HostString(("hello, " + name).c_str()));
    SocketApiUtils::QorResultOk(interp, "length", static_cast<int>(name.size()));
    std::vector<HostString> letters;
    for (char letter : name) letters.emplace_back(std::string(1, letter).c_str());
    SocketApiUtils::QorResultOk(interp, "letters", letters);
    return TCL_OK;
}

int stopHostCommand(ClientData, Tcl_Interp*, int, Tcl_Obj* const[]) {
    stopRequested = true;
    return TCL_OK;
}

void reportBoot(Tcl_Interp* interp) {
    SocketApiUtils::QorResultOk(interp, "boot", 42);
    std::printf("boot result: %s\n", Tcl_GetStringResult(interp));
}

}  // namespace

int main(int argc, char** argv) {
    const bool reportFirst = argc > 1 && std::strcmp(argv[1], "report-first") == 0;
    // Started, so the reporting call collects its element; with no
    // interpreter yet it must not reach for Tcl. The first command's reply
    // starts afresh, without it.
    SocketApiUtils::SetApiServerPort(0);
    SocketApiUtils::QorResultOk(nullptr, "early", HostString("before any interpreter"));

    Tcl_FindExecutable(argv[0]);
    Tcl_Interp* interp = Tcl_CreateInterp();
    if (Tcl_Init(interp) != TCL_OK) {
        std::fprintf(stderr, "static-cpp-host: %s\n", Tcl_GetStringResult(interp));
        return 2;
    }
    Tcl_CreateObjCommand(interp, "greet", greetCommand, nullptr, nullptr);
    Tcl_CreateObjCommand(interp, "stop_host", stopHostCommand, nullptr, nullptr);
    if (reportFirst) reportBoot(interp);
    if (SocketApiUtils::open_ulvo_api_server(interp, 0, "127.0.0.1") != 0) return 1;
    if (!reportFirst) reportBoot(interp);
    std::printf("listening on 127.0.0.1:%d\n", SocketApiUtils::GetBoundPort());
    std::fflush(stdout);

    while (!stopRequested) Tcl_DoOneEvent(TCL_ALL_EVENTS);

    SocketApiUtils::close_ulvo_api_server();
    if (!SocketApiUtils::FinishReplies(5000)) return 3;
    Tcl_DeleteInterp(interp);
    Tcl_Finalize();
    return 0;
}
