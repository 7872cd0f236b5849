#include "interpreter/HostEvents.h"

#include <mutex>

#include "interpreter/InterpreterState.h"
#include "interpreter/ThreadReporting.h"

namespace QorSocketApi {
namespace {

// Interpreter's thread: each thread counts its own turns.
thread_local std::uint64_t turns = 0;
thread_local bool counting = false;

// An event source whose only work is to count: Tcl calls its set-up at the
// start of every Tcl_DoOneEvent of the thread.
void onEventLoopTurn(ClientData, int) { ++turns; }
void checkNothing(ClientData, int) {}

// Events served at most in one window, so that a host handler that queues
// itself again at once cannot keep the remote script from going on.
constexpr int kMostEventsPerWindow = 1000;

// While set, this thread's reports and a host handler's output stay the
// host's: they never join the remote command's reply or its job.
void setReportingPaused(bool paused) {
    ThreadReporting& own = ownReporting();
    std::lock_guard<std::mutex> lock(resultMutex);
    own.paused = paused;
}

}  // namespace

void countEventLoopTurns() {
    if (counting) return;
    Tcl_CreateEventSource(onEventLoopTurn, checkNothing, nullptr);
    counting = true;
}

void stopCountingEventLoopTurns() {
    if (!counting) return;
    Tcl_DeleteEventSource(onEventLoopTurn, checkNothing, nullptr);
    counting = false;
}

std::uint64_t eventLoopTurns() { return turns; }

bool serveHostEventsNow(Tcl_Interp* interp) {
    Tcl_Preserve(interp);
    Tcl_InterpState saved = Tcl_SaveInterpState(interp, TCL_OK);
    setReportingPaused(true);
    for (int served = 0; served < kMostEventsPerWindow; ++served) {
        if (Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT) == 0) break;
        if (Tcl_InterpDeleted(interp)) break;
    }
    setReportingPaused(false);
    const bool alive = !Tcl_InterpDeleted(interp);
    if (alive) {
        Tcl_RestoreInterpState(interp, saved);
    } else {
        Tcl_DiscardInterpState(saved);
    }
    Tcl_Release(interp);
    return alive;
}

}  // namespace QorSocketApi
