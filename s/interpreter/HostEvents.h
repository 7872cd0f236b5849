// The host's own events inside a remote non-blocking script: while such a
// script evaluates, the module serves the host's window, timer, idle and file
// events at the script's command boundaries every few milliseconds, as if the
// script called `update` there, so that the host's window redraws and its
// timers fire. Interpreter's thread.
#pragma once

#include <tcl.h>

#include <cstdint>

namespace QorSocketApi {

// Counts the turns of this thread's event loop (every Tcl_DoOneEvent, the
// host's and the script's own), from the first call on this thread.
void countEventLoopTurns();
// Stops counting (the module is going away, or the thread ends).
void stopCountingEventLoopTurns();
// How many turns this thread's event loop has made.
std::uint64_t eventLoopTurns();

// Serves the events the host has now, as `update` would, keeping the
// interpreter's result and error state as they were, and with result
// reporting paused, so that nothing a host handler does joins or breaks the
// remote command's reply. Returns false when interp has been deleted
// meanwhile (the remote script is then to end).
bool serveHostEventsNow(Tcl_Interp* interp);

}  // namespace QorSocketApi
