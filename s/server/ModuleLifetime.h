// The end of the module's life in a process: what Tcl's `unload` of the
// library needs before the code goes away.
#pragma once

#include <string>

namespace QorSocketApi {

// Stops everything the module runs and leaves nothing of it registered with
// Tcl: closes the server and every client connection (with their channel,
// close and timer handlers, and the server's interpreter-deletion callback),
// waits for a remote command still running on a worker thread, and drops
// the command in progress and the last reply, so that a later load serves
// again. The handshake, the port, the started mark and the limits belong to
// the process and stay as they are (the library stays mapped).
//
// Refuses, changing nothing, while the module's code is on the stack of a
// remote command (a blocking evaluation, or a call from a worker) or while a
// worker does not end within a few seconds: returns false, with the reason
// in *reason. Returns true when the module has stopped. Event-loop thread.
bool shutdownModule(std::string* reason);

}  // namespace QorSocketApi
