// The module-wide state, one instance each for the life of the loaded module.
//
// Defined together, in load order, in QorSocketApi_SocketApiUtils.cpp. None
// of it is reset by a disconnect or by closing the server. Each value names
// the thread or lock that guards it.
#pragma once

#include <tcl.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "host/HostString.h"
#include "server/AccessPolicy.h"

namespace QorSocketApi {

struct ApiServer;
struct EvalJob;

// ---- Server control (event-loop thread, unless noted) ----
extern int apiServerPort;                     // 4444 at load
extern std::atomic<bool> apiServerStarted;    // read by the reporting calls on any thread
extern std::shared_ptr<ApiServer> apiServer;  // null exactly when no server is open
extern std::size_t maxPacketSize;             // longest request packet accepted, in bytes
extern int maxConnections;                    // most client connections open at once
extern int openConnections;                   // client connections open now

// ---- Handshake (event-loop thread) ----
extern HostString protocolVersion;  // "" until the version handshake is accepted
extern HostString clientId;         // "" until the identifier handshake is accepted

// ---- Command execution ----
// Event-loop thread: a command has been accepted and its result not yet delivered.
extern bool evaluating;
// Event-loop thread: a blocking evaluation is under way (a script that services
// events can bring further requests in meanwhile).
extern bool blockingEvaluationRunning;
// Set by the worker with release ordering after its last effect on the result
// text; read with acquire ordering before the result text is touched.
extern std::atomic<bool> evaluationDone;
// The job of the non-blocking command most recently started; written by the
// event-loop thread before the worker is created, cleared by that worker.
extern std::atomic<EvalJob*> pendingJob;
// Identity of the evaluation most recently started; an ending worker marks
// evaluationDone only when this is still its own.
extern std::atomic<std::uint64_t> currentEvaluation;

// Worker bookkeeping, guarded by workerMutex; workerChanged is notified
// whenever either count changes.
extern std::mutex workerMutex;
extern std::condition_variable workerChanged;
extern bool workerEvaluating;  // a worker has not yet ended its evaluation
extern int workerThreadsLive;  // worker threads that have not yet returned

// Held by a worker for the whole of its evaluation and by InterpreterGuard.
extern std::recursive_mutex interpreterMutex;

// ---- Result reporting ----
// Guards SocketApiUtils::XML_RESULT_STRING.
extern std::mutex resultMutex;

// The thread creator used for workers; Tcl_CreateThread unless a test replaces it.
using ThreadCreator = int (*)(Tcl_ThreadId*, Tcl_ThreadCreateProc*, ClientData, int, int);
extern ThreadCreator createWorkerThread;

// True on a worker thread; it must not open, close or reconfigure the server,
// whose channels belong to the event-loop thread.
extern thread_local bool onWorkerThread;

// ---- Access policy (any thread) ----
// Who may connect, as the host has set it; read once for each accepted
// client. Guarded by accessPolicyMutex.
extern std::mutex accessPolicyMutex;
extern access::Policy accessPolicy;
// What the access check asks of the machine: the system's own calls unless
// a test replaces one (before it opens a server). Its hostUser is not used:
// the check always takes the process's effective uid.
extern access::Probes accessProbes;

// True while any evaluation (a worker's or a blocking one) has not ended.
bool evaluationRunning();

}  // namespace QorSocketApi
