#include "host/TclStubs.h"

#include <tclInt.h>

#ifdef USE_TCL_STUBS
#include <atomic>
#include <mutex>
#endif

namespace QorSocketApi {

#ifdef USE_TCL_STUBS

namespace {

// Set, with release ordering, once Tcl_InitStubs has filled in the tables;
// they are never written again, so a reader that sees it set may use them.
std::atomic<bool> stubsReady{false};
// Serialises the one Tcl_InitStubs call.
std::mutex stubsMutex;

constexpr char kNoInternalStubs[] =
    "the Tcl library of this interpreter provides no internal stub table, which qorsocketapi needs";

}  // namespace

bool ensureTclStubs(Tcl_Interp* interp) {
    if (stubsReady.load(std::memory_order_acquire)) return true;
    if (interp == nullptr) return false;
    std::lock_guard<std::mutex> lock(stubsMutex);
    if (stubsReady.load(std::memory_order_relaxed)) return true;
    // Leaves Tcl's own message in interp when its Tcl is older or foreign.
    if (Tcl_InitStubs(interp, "8.6", 0) == nullptr) return false;
    if (tclIntStubsPtr == nullptr) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj(kNoInternalStubs, -1));
        return false;
    }
    stubsReady.store(true, std::memory_order_release);
    return true;
}

#else

bool ensureTclStubs(Tcl_Interp* /*interp*/) { return true; }

#endif

void resetScriptCancellation(Tcl_Interp* interp) {
    TclResetCancellation(interp, 1);
    // Flags 0: clear, recursively, what the cancel set on the children.
    TclSetSlaveCancelFlags(interp, 0, 1);
}

}  // namespace QorSocketApi
