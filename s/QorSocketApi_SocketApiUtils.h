// QorSocketApi: a remote command interface over TCP for a Tcl-based host tool.
//
// The host loads the module, calls SetApiServerPort() and then
// open_ulvo_api_server() with its interpreter, and runs the Tcl event loop of
// that interpreter's thread for as long as clients are to be served. Remote
// clients connect, settle a handshake (protocol version, then a client
// identifier) and have Tcl scripts evaluated in the host's interpreter:
// "blocking" (the client waits for the reply) or "noblock" (acknowledged at
// once, the result collected with "Query"). While a script runs, the host's
// own command implementations report typed results with QorResultOk(); the
// elements they append to XML_RESULT_STRING travel back as the reply.
//
// Threads. Open the server on the thread that owns the interpreter, and run
// that thread's event loop; that is all. Every remote script, blocking or
// not, is evaluated on that thread, inside its event loop, like the handler
// of a file event, so scripts may use the host's channels, `after`, `vwait`,
// `update` and `puts` as any script of the host does. The module's own
// network thread owns the sockets: it accepts, reads, settles handshakes,
// answers Query and Kill, and writes replies, and never touches the
// interpreter. Kill stops a non-blocking script at its next command boundary
// (Tcl_CancelEval); a command implemented in C that never returns to Tcl
// cannot be stopped. Calls below are made on the interpreter's thread unless
// they say otherwise.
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
#include <string>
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
    // As above; when the server cannot be opened, *reason (when not null)
    // says why in words ("port 4444 on 127.0.0.1 is in use"), for a host
    // that reports it itself.
    static int open_ulvo_api_server(Tcl_Interp* interp, int port, const char* address, std::string* reason);
    // Closes the listening socket. Connections accepted through it keep
    // working until they close. Returns 0 when a server was closed, -1 when
    // none was open.
    static int close_ulvo_api_server();
    // The port the open server is bound to (useful after opening port 0), or
    // -1 when no server is open.
    static int GetBoundPort();

    // The longest request packet accepted, in bytes (1 MiB unless set; at
    // least 16 and at most 1 GiB). A longer one gets an error reply and its
    // connection is closed.
    static void SetMaxPacketSize(std::size_t bytes);
    static std::size_t GetMaxPacketSize();
    // The most client connections open at once (256 unless set). A
    // connection over the cap is closed as soon as it is accepted.
    static void SetMaxConnections(int connections);
    static int GetMaxConnections();
    // How long a client may take none of a pending reply before its
    // connection is closed, in milliseconds (300000 unless set). Any thread.
    static void SetSendTimeout(int milliseconds);
    static int GetSendTimeout();
    // While a non-blocking command evaluates, the host's own events (window,
    // timer and idle events) are served at the script's command boundaries
    // every this many milliseconds, as if the script called `update` there,
    // so that the host's window and timers stay alive. 20 unless set; 0
    // turns it off. Any thread.
    static void SetServeEventsInterval(int milliseconds);
    static int GetServeEventsInterval();
    // The largest result reply sent, in bytes; 0 (the default) sets no
    // limit. A command whose reply would be larger is answered with a result
    // reply that holds only an error line saying so. Any thread.
    static void SetMaxReplySize(std::size_t bytes);
    static std::size_t GetMaxReplySize();

    // ---- Sessions ---------------------------------------------------------
    // A client may open a session on its connection (the handshake word
    // "session"): replies in well-formed XML, request ids, the script's
    // value, its stdout and stderr streamed to the client, structured
    // errors, queued jobs, cancel, deadlines and status. Clients that do not
    // ask for one see nothing of it. On unless turned off; a host without
    // sessions answers the handshake as one of version 1.0 would. Any thread.
    static void SetSessionsEnabled(bool enabled);
    static bool GetSessionsEnabled();
    // A session job's output kept at most, in bytes (64 MiB unless set; 0:
    // no limit); the rest is dropped, and the client is told how much. It
    // also bounds what a session's client may leave unread (64 MiB with no
    // limit) before the rest of its ended jobs' output is dropped. Any
    // thread.
    static void SetMaxOutputSize(std::size_t bytes);
    static std::size_t GetMaxOutputSize();
    // Adds text (UTF-8) to the output of the session job that runs now, as
    // if the script had written it to stdout (or stderr); does nothing while
    // no session job runs. For a host command implemented in C++. Any thread.
    static void QorOutput(const HostString& text, bool toStderr = false);
    // Reports the progress of the session job that runs now: fraction from
    // 0 to 1, and a short text; the client gets it as a progress packet.
    // Does nothing while no session job runs. Any thread.
    static void QorProgress(double fraction, const HostString& text = HostString(""));

    // Stops the script being evaluated, blocking or not, at its next command
    // boundary (for a host that is shutting down). Any thread.
    static void CancelEvaluation();
    // Stops serving requests and closes the listening sockets, then waits up
    // to timeoutMs for the replies under way to reach their clients. True
    // when all have. For the end of a host's life.
    static bool FinishReplies(int timeoutMs);

    // ---- Who may connect ---------------------------------------------------
    // A client on this machine (from a loopback address, 127.0.0.0/8 or ::1,
    // or from one of the machine's own addresses) is accepted only when its
    // socket belongs to the host process's own user or to an allowed user;
    // when the owner cannot be found, it is refused. A client from another
    // machine is accepted while no network list is set (the default) and
    // otherwise only when its address is on the list. A refused client gets
    // one error reply and is closed; it never reaches the handshake or the
    // interpreter. Root on this machine is not kept out, and the traffic is
    // not encrypted. Each call applies to the clients accepted after it
    // returns, also while a server is open. Safe from any thread.

    // Sets the users allowed besides the host's own: user names or numeric
    // uids (an empty vector: none). Returns 0, or -1 when an entry is no
    // known user; the setting then stays as it was, and the reason goes to
    // *reason when given, else to the message reporter as an error.
    static int SetAllowedUsers(const std::vector<std::string>& users, std::string* reason = nullptr);
    // Sets the network list: IPv4 and IPv6 addresses and CIDR blocks
    // ("192.168.7.0/24", "fd00::/8"), or the single entry "any". An empty
    // vector accepts no client from another machine. Returns as
    // SetAllowedUsers, -1 for an entry that is no address or block.
    static int SetAllowedNetworks(const std::vector<std::string>& networks, std::string* reason = nullptr);

    // ---- Result reporting -----------------------------------------------
    // Called by the host's command implementations while they run. While the
    // server is marked as started, each appends one result element to
    // XML_RESULT_STRING. Given an interpreter, they set its result, so they
    // are called on its thread; with a null interpreter, from any thread.

    // Reports a string result and makes it the interpreter's result.
    static void QorResultOk(Tcl_Interp* interp, HostString name, HostString value);
    // Reports an integer result and makes it the interpreter's result.
    static void QorResultOk(Tcl_Interp* interp, HostString name, int value);
    // The same for any 64-bit integer (an int still picks the one above; cast a long or Tcl_WideInt).
    static void QorResultOk(Tcl_Interp* interp, HostString name, long long value);
    // Reports a list of strings (null entries are skipped) and makes the
    // interpreter's result a Tcl list of the entries written.
    static void QorResultOk(Tcl_Interp* interp, HostString name, std::vector<HostString> entries);

    // The reply text under construction or last sent, in Tcl's internal
    // form. One per thread: each interpreter thread's is its own, so that
    // interpreters on two threads never mix their replies; read it on the
    // interpreter's thread. Written by the module and by the reporting calls
    // under the module's result lock.
    static thread_local HostString XML_RESULT_STRING;
    // Kept for the host; the module never reads or writes it after load.
    static HostString ulvo_errorInfo;

    // Does nothing: the class has no instance data.
    SocketApiUtils& operator=(const SocketApiUtils& other);
};

}  // namespace QorSocketApi

// The Tcl package entry point: provides package "qorsocketapi" and creates the
// commands in namespace ::qorsocketapi (port, started, open, close, result, messages).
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
