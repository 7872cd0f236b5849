// QorSocketApi: a remote command interface over TCP for a Tcl-based host tool.
//
// The host loads the module, calls SetApiServerPort() and then
// open_ulvo_api_server() with its interpreter, and runs the Tcl event loop of
// that interpreter's thread for as long as clients are to be served. Remote
// clients connect, settle a handshake (protocol version, then a client
// identifier) and have Tcl scripts evaluated in the host's interpreter: at
// once on the event-loop thread ("blocking"), or on a worker thread while the
// client polls with "Query" ("noblock"). While a script runs, the host's own
// command implementations report typed results with QorResultOk(); the
// elements they append to XML_RESULT_STRING travel back as the reply.
//
// Threads. Every call below is made on the thread that owns the interpreter
// given to open_ulvo_api_server() (the event-loop thread), except where a
// call says otherwise. The module's callbacks all run inside that thread's
// Tcl event loop. The only other thread is the worker of a non-blocking
// command; it evaluates in the host's interpreter, and the reporting calls
// made by the script it runs execute on it.
//
// While a non-blocking command runs, the host must not use the interpreter
// from the event-loop thread: no Tcl_Eval, no scripted `after` or `fileevent`
// handlers that evaluate in it, no change of its variables. Serving the event
// loop itself (Tcl_DoOneEvent) is safe: the module answers requests without
// touching the interpreter while a worker evaluates. A host that needs its
// interpreter at such a time holds an InterpreterGuard: its constructor waits
// until no evaluation is in progress on a worker, and while it lives none
// starts (a non-blocking command accepted meanwhile waits for the guard to go
// before its evaluation begins).
//
// Tcl channels belong to the thread that opened them. A script evaluated on
// the worker has no standard channels (`puts` to stdout fails with a Tcl
// error), and must not use channels the host opened; files it opens itself
// are fine.
//
// Tcl. The module links no Tcl library: it reaches the host's Tcl through
// the stub table of the first interpreter it is given (Qorsocketapi_Init,
// open_ulvo_api_server, or a reporting call with an interpreter), so it
// works with a Tcl linked into the host as well as with the system's. Calls
// made before that touch no Tcl; the settings below may come first.
//
// Results: 0 for success and -1 for failure. The module throws no exceptions;
// failures are results and messages to the host's message reporter.
#pragma once

#include <tcl.h>

#include <cstddef>
#include <mutex>
#include <vector>

#include "host/Export.h"
#include "host/HostString.h"

namespace QorSocketApi {

class QORSOCKETAPI_EXPORT SocketApiUtils {
public:
    // ---- Server control -------------------------------------------------

    // Stores the port for the host and marks the server as started, which
    // lets the reporting calls collect results. Does not open a socket.
    static void SetApiServerPort(int port);
    // The port stored by SetApiServerPort(); 4444 until then.
    static int GetApiServerPort();
    // True once SetApiServerPort() has been called; never cleared.
    static bool IsApiServerStarted();

    // Opens the listening TCP socket on every interface. Returns 0 when the
    // server listens, -1 when the socket cannot be opened or a server is
    // already open (the message reporter says why).
    static int open_ulvo_api_server(Tcl_Interp* interp, int port);
    // As above, listening on the given address only; a null address means
    // every interface. Port 0 lets the system choose a free port.
    static int open_ulvo_api_server(Tcl_Interp* interp, int port, const char* address);
    // Closes the listening socket. Connections accepted through it keep
    // working until they close. Returns 0 when a server was closed, -1 when
    // none was open.
    static int close_ulvo_api_server();
    // The port the open server is bound to (useful after opening port 0), or
    // -1 when no server is open.
    static int GetBoundPort();

    // The longest request packet accepted, in bytes (1 MiB unless set). A
    // longer one gets an error reply and its connection is closed.
    static void SetMaxPacketSize(std::size_t bytes);
    static std::size_t GetMaxPacketSize();
    // The most client connections open at once (256 unless set). A
    // connection over the cap is closed as soon as it is accepted.
    static void SetMaxConnections(int connections);
    static int GetMaxConnections();

    // ---- Result reporting -----------------------------------------------
    // Called by the host's command implementations while they run, on the
    // thread that evaluates the command (the worker, for a non-blocking
    // command). While the server is marked as started, each appends one
    // result element to XML_RESULT_STRING. Safe from any thread.

    // Reports a string result and makes it the interpreter's result.
    static void QorResultOk(Tcl_Interp* interp, HostString name, HostString value);
    // Reports an integer result and makes it the interpreter's result.
    static void QorResultOk(Tcl_Interp* interp, HostString name, int value);
    // Reports a list of strings (null entries are skipped) and makes the
    // interpreter's result a Tcl list of the entries written.
    static void QorResultOk(Tcl_Interp* interp, HostString name, std::vector<HostString> entries);

    // The reply text under construction or last sent. Written by the module
    // and by the reporting calls under the module's result lock; a host that
    // reads it while a non-blocking command runs should hold an
    // InterpreterGuard.
    static HostString XML_RESULT_STRING;
    // Kept for the host; the module never reads or writes it after load.
    static HostString ulvo_errorInfo;

    // ---- Non-blocking evaluations -----------------------------------------

    // Keeps the host's own use of the interpreter out of a running
    // non-blocking evaluation (see the paragraph at the top). Not reentrant
    // across threads; nested guards on one thread are fine.
    class InterpreterGuard {
    public:
        InterpreterGuard();
        ~InterpreterGuard();
        InterpreterGuard(const InterpreterGuard&) = delete;
        InterpreterGuard& operator=(const InterpreterGuard&) = delete;

    private:
        std::unique_lock<std::recursive_mutex> lock_;
    };

    // True while a worker thread is evaluating a non-blocking command
    // (also one given up by "Kill"). Safe from any thread.
    static bool IsWorkerRunning();
    // Waits up to timeoutMs milliseconds for a running worker to end.
    // Returns true when no worker runs any more. Safe from any thread.
    static bool WaitForWorker(int timeoutMs);

    // Does nothing: the class has no instance data.
    SocketApiUtils& operator=(const SocketApiUtils& other);
};

}  // namespace QorSocketApi

// The Tcl package entry point: provides package "qorsocketapi" and creates the
// commands in namespace ::qorsocketapi (port, started, open, close, result).
// Takes the module's way to Tcl (the stub table) from interp first, and
// fails with Tcl's message when interp's Tcl is older than 8.6.
extern "C" QORSOCKETAPI_EXPORT int Qorsocketapi_Init(Tcl_Interp* interp);
// Refuses: a safe interpreter must not serve remote scripts. Tcl's `load`
// calls it for a safe interpreter, and fails with its message.
extern "C" QORSOCKETAPI_EXPORT int Qorsocketapi_SafeInit(Tcl_Interp* interp);
// Tcl's `unload`: deletes the package's commands in interp; when the library
// leaves the process (TCL_UNLOAD_DETACH_FROM_PROCESS), first stops the
// module: closes the server and its connections, waits for a worker, and
// returns the module's state to load time. Fails, leaving the module as it
// was, while a remote command is being evaluated.
extern "C" QORSOCKETAPI_EXPORT int Qorsocketapi_Unload(Tcl_Interp* interp, int flags);
