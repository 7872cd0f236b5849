// The end of the module's life in a process: what Tcl's `unload` of the
// library needs before the code goes away.
#pragma once

#include <string>

namespace QorSocketApi {

// Stops everything the module runs and leaves nothing of it registered with
// Tcl: closes the server, stops and joins the network thread (which closes
// every client connection), removes an evaluation event not yet run, stops
// watching interpreters, removes the exit handler, and drops the command in
// progress and the last reply, so that a later load serves again. The
// handshake, the port, the started mark and the limits belong to the process
// and stay as they are (the library stays mapped).
//
// Refuses, changing nothing, while a remote command is being evaluated (the
// module's code is on the stack): returns false, with the reason in
// *reason. Returns true when the module has stopped. Interpreter's thread.
bool shutdownModule(std::string* reason);

}  // namespace QorSocketApi
