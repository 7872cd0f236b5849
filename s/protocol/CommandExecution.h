// Command execution: the control commands "Kill" and "Query", refusal while
// busy, and evaluation of every other command text in the host's interpreter,
// at once (blocking) or on a worker thread polled with "Query" (non-blocking).
#pragma once

#include <tcl.h>

#include <cstdint>

#include "host/HostString.h"
#include "server/Connections.h"

namespace QorSocketApi {

// A non-blocking command on its way to its worker thread. Created by the
// event-loop thread; owned by the worker from its creation on, which frees it
// when its evaluation has ended.
struct EvalJob {
    EvalJob(Tcl_Interp* target, HostString script, std::uint64_t identity)
        : interp(target), command(std::move(script)), evaluation(identity) {}

    Tcl_Interp* interp;        // where the command is evaluated; not owned
    HostString command;        // the job's own copy of the command text
    std::uint64_t evaluation;  // identity of this evaluation
};

// Dispatches a registered client's non-handshake request. Event-loop thread only.
void executeCommand(ApiConnection& connection, HostString command, bool nonBlocking);

// The worker body: evaluates its job and marks the evaluation ended.
Tcl_ThreadCreateType evalThreadMain(ClientData jobData);

}  // namespace QorSocketApi
