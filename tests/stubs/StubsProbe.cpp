// A Tcl extension built the way the module is (USE_TCL_STUBS, the stub
// archive, the module's own TclStubs helper), that calls a function of Tcl's
// internal stub table: the module's build reaches those as well as the
// public ones.
//
//   load libstubsprobe.so Stubsprobe
//   stubsprobe::resetCancellation   -> "1 0": cancelled before the reset, not after
#include <tcl.h>
#include <tclInt.h>

#include "host/TclStubs.h"

namespace {

// Cancels the evaluation in progress, then takes the cancellation back with
// TclResetCancellation (internal stub table), reporting the cancellation
// state seen before and after: a reset that did not reach Tcl leaves the
// script cancelled.
int resetCancellationCommand(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    if (objc != 1) {
        Tcl_WrongNumArgs(interp, 1, objv, nullptr);
        return TCL_ERROR;
    }
    if (Tcl_CancelEval(interp, nullptr, nullptr, 0) != TCL_OK) return TCL_ERROR;
    // The cancellation takes effect in an asynchronous handler: run it now.
    if (Tcl_AsyncReady()) Tcl_AsyncInvoke(interp, TCL_OK);
    const int before = Tcl_Canceled(interp, 0) == TCL_ERROR ? 1 : 0;
    TclResetCancellation(interp, 1);
    const int after = Tcl_Canceled(interp, 0) == TCL_ERROR ? 1 : 0;
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("%d %d", before, after));
    return TCL_OK;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int Stubsprobe_Init(Tcl_Interp* interp) {
    if (!QorSocketApi::ensureTclStubs(interp)) return TCL_ERROR;
    Tcl_CreateObjCommand(interp, "::stubsprobe::resetCancellation", resetCancellationCommand, nullptr, nullptr);
    return Tcl_PkgProvide(interp, "stubsprobe", "1.0");
}
