// EpollNotifier: the Tcl notifier ulvo-host uses by default, which waits for
// events with epoll in the thread that runs the event loop.
//
// Tcl 8.6 built with threads waits for file events in a notifier thread of
// its own: that thread select()s over every watched descriptor and hands each
// event to the waiting thread through a condition variable, so every event
// costs two thread switches and a scan of every idle connection. This
// notifier keeps one epoll set per thread instead; the thread that calls
// Tcl_DoOneEvent waits on its own descriptors and pays only for those that
// are ready.
//
// What a caller may rely on:
// - installEpollNotifier() must be called once, before any other Tcl call
//   (before Tcl_FindExecutable), because Tcl sets up the main thread's
//   notifier there.
// - Every thread that runs the event loop gets state of its own. Tcl creates
//   it for the threads it sets up and finalizes it in Tcl_FinalizeThread; a
//   thread that waits for events without that (a worker that calls `update`)
//   gets it on first use, and it is freed when that thread ends.
// - Tcl_AlertNotifier (Tcl_ThreadAlert) may be called from any thread.
// - Semantics are those of Tcl's select() notifier: readiness is level
//   triggered, a hang-up or error makes the descriptor readable and writable,
//   and regular files (which epoll refuses) are always ready.
#pragma once

namespace ulvo_host {

// Makes Tcl use the epoll notifier in every thread of this process.
void installEpollNotifier();

}  // namespace ulvo_host
