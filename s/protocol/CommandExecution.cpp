#include "protocol/CommandExecution.h"

#include <memory>

#include "host/MessageReporter.h"
#include "protocol/WireMessages.h"
#include "results/ResultAccumulator.h"
#include "server/ModuleState.h"
#include "server/PacketFraming.h"

namespace QorSocketApi {
namespace {

void reply(ApiConnection& connection, const HostString& text) {
    if (connection.closed) return;
    putpkt(connection.server->interp, connection.channel, text);
}

// Evaluates script at global level; on failure, reports it and adds the
// interpreter's message to the result text, so the client can tell.
void evaluate(Tcl_Interp* interp, const HostString& script) {
    const int code = Tcl_EvalEx(interp, script.c_str(), static_cast<int>(script.length()), TCL_EVAL_GLOBAL);
    if (code != TCL_OK) {
        ULVO_MESSAGE().status("Error Evaluating Command\n");
        const char* errorInfo = Tcl_GetVar2(interp, "errorInfo", nullptr, TCL_GLOBAL_ONLY);
        if (code == TCL_ERROR && errorInfo != nullptr) ULVO_MESSAGE().status("%s\n", errorInfo);
        appendResult(evaluationErrorLine(Tcl_GetStringResult(interp)), false);
    }
    // The result has been reported; free what it holds.
    Tcl_ResetResult(interp);
}

void sendResult(ApiConnection& connection) {
    appendResult(wire::kResultClosing, false);
    if (!connection.closed) writeResult(connection.channel);
}

void query(ApiConnection& connection, const HostString& command) {
    if (!evaluating) return;
    if (evaluationDone.load(std::memory_order_acquire)) {
        sendResult(connection);
        evaluating = false;
    } else {
        reply(connection, acknowledgement(command));
    }
}

void refuse(const HostString& command) {
    ULVO_MESSAGE().status("Already evaluating another command. This command (%s) will be ignored !\n",
                          command.c_str());
}

void runBlocking(ApiConnection& connection, const HostString& command) {
    Tcl_Interp* interp = connection.server->interp;
    // A script that services events may bring a Query in before it ends: it
    // must see this evaluation running, not the previous one ended.
    evaluationDone.store(false, std::memory_order_relaxed);
    currentEvaluation.fetch_add(1, std::memory_order_relaxed);
    blockingEvaluationRunning = true;
    appendResult(resultOpening(command), true);
    evaluate(interp, command);
    blockingEvaluationRunning = false;
    evaluationDone.store(true, std::memory_order_release);
    sendResult(connection);
    evaluating = false;
}

// Marks the worker's evaluation as ended; the mark is set only while the
// evaluation is still the current one.
void endWorkerEvaluation(std::uint64_t evaluation) {
    std::lock_guard<std::mutex> lock(workerMutex);
    workerEvaluating = false;
    if (currentEvaluation.load(std::memory_order_relaxed) == evaluation) {
        evaluationDone.store(true, std::memory_order_release);
    }
    workerChanged.notify_all();
}

void startNonBlocking(ApiConnection& connection, const HostString& command) {
    reply(connection, acknowledgement(command));
    appendResult(resultOpening(command), true);
    evaluationDone.store(false, std::memory_order_relaxed);
    const std::uint64_t evaluation = currentEvaluation.fetch_add(1, std::memory_order_relaxed) + 1;

    auto job = std::make_unique<EvalJob>(connection.server->interp, command, evaluation);
    pendingJob.store(job.get(), std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(workerMutex);
        workerEvaluating = true;
        ++workerThreadsLive;
    }
    Tcl_ThreadId thread;
    if (createWorkerThread(&thread, evalThreadMain, job.get(), TCL_THREAD_STACK_DEFAULT, TCL_THREAD_NOFLAGS) ==
        TCL_OK) {
        job.release();  // the worker owns it now
        return;
    }
    ULVO_MESSAGE().status("Error Creating Thread\n");
    // The client is polling: give it a result that says what went wrong.
    pendingJob.store(nullptr, std::memory_order_relaxed);
    appendResult(evaluationErrorLine(wire::kThreadNotCreated), false);
    {
        std::lock_guard<std::mutex> lock(workerMutex);
        --workerThreadsLive;
    }
    endWorkerEvaluation(evaluation);
}

}  // namespace

bool evaluationRunning() {
    if (blockingEvaluationRunning) return true;
    std::lock_guard<std::mutex> lock(workerMutex);
    return workerEvaluating;
}

void executeCommand(ApiConnection& connection, HostString command, bool nonBlocking) {
    if (command.compare(wire::kKill, 1) == 0 && evaluating) {
        ULVO_MESSAGE().status("Kill command is not implemented yet.\n");
        evaluating = false;
        return;
    }
    if (command.compare(wire::kQuery, 1) == 0) return query(connection, command);
    // Busy, or an evaluation given up by "Kill" has not ended yet: nothing may
    // evaluate in the interpreter or replace the result text meanwhile.
    if (evaluating || evaluationRunning()) return refuse(command);

    evaluating = true;
    if (nonBlocking) {
        startNonBlocking(connection, command);
    } else {
        runBlocking(connection, command);
    }
}

Tcl_ThreadCreateType evalThreadMain(ClientData jobData) {
    ULVO_MESSAGE().status("Created a new thread....\n");
    onWorkerThread = true;
    // Tcl channels belong to the thread that made them, and the standard
    // channels a worker would make for itself share the host's descriptors
    // and names: the host's stdout stops working once the worker's are torn
    // down. A worker has none, so a script that prints from it gets a plain
    // Tcl error instead.
    Tcl_SetStdChannel(nullptr, TCL_STDIN);
    Tcl_SetStdChannel(nullptr, TCL_STDOUT);
    Tcl_SetStdChannel(nullptr, TCL_STDERR);
    std::unique_ptr<EvalJob> job(static_cast<EvalJob*>(jobData));
    EvalJob* expected = job.get();
    pendingJob.compare_exchange_strong(expected, nullptr, std::memory_order_relaxed);
    {
        // Waits for a host that holds an InterpreterGuard.
        std::lock_guard<std::recursive_mutex> interpreterLock(interpreterMutex);
        evaluate(job->interp, job->command);
    }
    const std::uint64_t evaluation = job->evaluation;
    job.reset();
    endWorkerEvaluation(evaluation);
    // Frees what Tcl keeps for this thread.
    Tcl_FinalizeThread();
    {
        std::lock_guard<std::mutex> lock(workerMutex);
        --workerThreadsLive;
        workerChanged.notify_all();
    }
    TCL_THREAD_CREATE_RETURN;
}

}  // namespace QorSocketApi
