// Signals: how ulvo-host stops on SIGINT, SIGTERM and SIGHUP.
//
// The three stop signals are blocked in every thread of the host and taken
// by a watcher thread of its own (sigwait), which can stop a running
// evaluation from outside the interpreter's thread: the first signal asks
// the host to stop, cancels the script being evaluated (a startup script
// the host is sourcing, or a client's command) and wakes the event loop; a
// second one exits at once.
//
// A program the host starts (`exec`, `open |`) gets the stop signals
// unblocked again in its child process, before it runs: the block is the
// host's own arrangement, not something to hand on.
#pragma once

#include <tcl.h>

namespace ulvo_host {

// Blocks the stop signals in the calling thread, and so in every thread made
// after it: to be called before any other thread exists. Also ignores
// SIGPIPE (a client gone mid-reply is an error return, not the end of the
// host). False when the mask cannot be set.
bool blockStopSignals();

// Starts the watcher thread and makes it wake the calling thread's event loop.
// Call on the interpreter's thread, after Tcl is set up. False when the
// wake-up pipe cannot be made.
bool startSignalWatcher();

// The interpreter whose running script a stop signal cancels, or null for
// none. Called on the interpreter's thread around the startup scripts: the
// watcher only cancels an interpreter that is set here.
void setCancelTarget(Tcl_Interp* interp);

// True once a stop signal has come.
bool stopRequested();

}  // namespace ulvo_host
