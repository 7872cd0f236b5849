// What the reporting calls write to, per thread: the result text under
// construction (SocketApiUtils::XML_RESULT_STRING, one per thread), whether
// its elements go in a session's form, the output of the session job that
// runs, and whether reporting is paused while the host's own events are
// served inside a remote script.
//
// Each interpreter thread has its own, so that interpreters on two threads
// evaluating at once never mix their replies. A report from a thread that
// evaluates nothing itself (a host's worker thread, with a null
// interpreter) goes to the thread that started evaluating last: the one
// reply under way, in a host with one interpreter thread.
//
// Every field is guarded by resultMutex (interpreter/InterpreterState.h);
// each object belongs to its thread and lives as long as it.
#pragma once

#include <memory>

#include "host/HostString.h"

namespace QorSocketApi {

class JobOutput;

struct ThreadReporting {
    explicit ThreadReporting(HostString& resultText) : text(resultText) {}
    HostString& text;                    // this thread's XML_RESULT_STRING
    bool sessionForm = false;            // elements go in the session's escaped form
    bool paused = false;                 // the host's own events are being served inside a remote script
    std::shared_ptr<JobOutput> output;   // the session job that runs on this thread, or null
    int evaluating = 0;                  // remote evaluations under way on this thread
};

// The calling thread's own state.
ThreadReporting& ownReporting();
// Where a report from the calling thread goes: its own state while it
// evaluates, or when no thread does; otherwise that of the thread that
// started evaluating last. Under resultMutex.
ThreadReporting& reportingTarget();

// Interpreter's thread: a remote evaluation starts and ends on this thread
// (the reports of threads that evaluate nothing go to it meanwhile).
void beginEvaluating();
void endEvaluating();

}  // namespace QorSocketApi
