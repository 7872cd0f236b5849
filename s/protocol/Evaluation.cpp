#include "protocol/Evaluation.h"

#include <tcl.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <exception>
#include <mutex>

#include "QorSocketApi_SocketApiUtils.h"
#include "host/MessageReporter.h"
#include "protocol/CommandExecution.h"
#include "protocol/TextEncoding.h"
#include "protocol/WireMessages.h"
#include "results/ResultAccumulator.h"
#include "server/NetworkLoop.h"

// TclResetCancellation clears an interpreter's cancellation flags (Tcl's
// internal stub table; the public API has no call for it). Tcl clears them
// itself only when the unwinding reaches the outermost level, and an
// evaluation of ours runs inside the host's own event loop, often below a
// vwait of the host's.
#include <tclInt.h>

namespace QorSocketApi {
namespace {

// The bridge between the two threads. Guarded by bridgeMutex().
struct Bridge {
    // Handed to the interpreter's thread and not yet taken, in order.
    std::deque<std::unique_ptr<EvaluationRequest>> pending;
    bool eventQueued = false;                    // an evaluation event waits in the interpreter thread's queue
    Tcl_Event* spareEvent = nullptr;             // allocated on an interpreter's thread for the next queueing
    std::uint64_t running = 0;                   // the evaluation inside Tcl_EvalEx now; 0 when none
    std::shared_ptr<InterpreterLink> runningLink;
    std::uint64_t cancelled = 0;                 // the evaluation most recently asked to stop
    std::uint64_t cancelledUpTo = 0;             // every evaluation up to this one is to stop (shutdown)
    bool cancelIssued = false;                   // Tcl_CancelEval was called for `running`
    std::string spareReply;                      // a sent reply's buffer, for the next reply
    bool deliverDirectly = false;                // test seam: see setDirectOutcomeDeliveryForTests
};

// A reply buffer up to this size is kept for the next reply.
constexpr std::size_t kKeptReplyCapacity = 4 << 20;

std::mutex& bridgeMutex() {
    static std::mutex mutex;
    return mutex;
}

Bridge& bridge() {
    static Bridge state;
    return state;
}

Tcl_Event* newEvent();
void prepareSpareEvent();

// Evaluates script at global level; on failure, reports it and adds the
// interpreter's message to the result text, so the client can tell.
void evaluate(Tcl_Interp* interp, const std::string& script) {
    const int code = Tcl_EvalEx(interp, script.data(), static_cast<int>(script.size()), TCL_EVAL_GLOBAL);
    if (code != TCL_OK) {
        ULVO_MESSAGE().status("Error Evaluating Command\n");
        const char* errorInfo = Tcl_GetVar2(interp, "errorInfo", nullptr, TCL_GLOBAL_ONLY);
        if (code == TCL_ERROR && errorInfo != nullptr) ULVO_MESSAGE().status("%s\n", errorInfo);
        appendResult(evaluationErrorLine(Tcl_GetStringResult(interp)), false);
    }
}

// After a cancelled evaluation: let the pending cancellation land now, then
// clear it, so that it never reaches the host's own scripts.
void clearCancellation(Tcl_Interp* interp) {
    if (Tcl_AsyncReady()) Tcl_AsyncInvoke(interp, TCL_OK);
    TclResetCancellation(interp, 1);
}

EvaluationOutcome run(EvaluationRequest& request) {
    EvaluationOutcome outcome;
    outcome.evaluation = request.evaluation;
    if (!request.link->isAlive()) {
        outcome.interpreterGone = true;
        return outcome;
    }
    Tcl_Interp* interp = request.link->interp;
    bool skip = false;
    {
        std::lock_guard<std::mutex> lock(bridgeMutex());
        skip = bridge().cancelled == request.evaluation || request.evaluation <= bridge().cancelledUpTo;
        if (!skip) {
            bridge().running = request.evaluation;
            bridge().runningLink = request.link;
            bridge().cancelIssued = false;
        }
    }
    if (request.nonBlocking) ULVO_MESSAGE().status("Created a new thread....\n");
    const std::string script = utf8ToTcl(request.command);
    appendResult(resultOpening(HostString(script.data(), script.size())), true);
    if (!skip) {
        Tcl_Preserve(interp);
        evaluate(interp, script);
        bool cancelled = false;
        {
            std::lock_guard<std::mutex> lock(bridgeMutex());
            cancelled = bridge().cancelIssued;
            bridge().running = 0;
            bridge().runningLink.reset();
            bridge().cancelIssued = false;
        }
        if (cancelled) clearCancellation(interp);
        // The result has been reported; free what it holds.
        Tcl_ResetResult(interp);
        Tcl_Release(interp);
    }
    appendResult(wire::kResultClosing, false);
    outcome.reply = takeReplyBuffer();
    currentResultAsWireText(outcome.reply);
    return outcome;
}

// Hands the outcome to command execution on the network thread.
void deliver(EvaluationOutcome outcome) {
    bool direct = false;
    {
        std::lock_guard<std::mutex> lock(bridgeMutex());
        direct = bridge().deliverDirectly;
    }
    if (direct) return evaluationEnded(std::move(outcome));
    auto shared = std::make_shared<EvaluationOutcome>(std::move(outcome));
    networkLoop().post([shared] { evaluationEnded(std::move(*shared)); });
}

// Sends what the socket takes now of the reply, from the interpreter's
// thread, so that a blocking reply reaches its client without waiting for the
// network thread to wake. The network thread sends the rest.
void sendDirectly(int fd, EvaluationOutcome& outcome) {
    while (outcome.sent < outcome.reply.size()) {
        const ssize_t count = ::send(fd, outcome.reply.data() + outcome.sent, outcome.reply.size() - outcome.sent,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count > 0) {
            outcome.sent += static_cast<std::size_t>(count);
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        outcome.sendFailed = true;
        return;
    }
}

// The Tcl event that runs the next pending evaluation on the interpreter's
// thread. It runs with the host's file events, not in `update idletasks`; one
// evaluation per event, so that the host's own events get their turns between
// remote commands.
int onEvaluationEvent(Tcl_Event* /*event*/, int flags) {
    if ((flags & TCL_FILE_EVENTS) == 0) return 0;
    std::unique_ptr<EvaluationRequest> request;
    bool spareTaken = false;
    {
        std::lock_guard<std::mutex> lock(bridgeMutex());
        if (!bridge().pending.empty()) {
            request = std::move(bridge().pending.front());
            bridge().pending.pop_front();
        }
        spareTaken = bridge().spareEvent == nullptr;
    }
    // The network thread took the spare to queue this event; it takes one only
    // while no event is queued, so the one made now is there for its next.
    if (spareTaken) prepareSpareEvent();
    if (request) {
        EvaluationOutcome outcome;
        try {
            outcome = run(*request);
        } catch (const std::exception& failure) {
            // Out of memory while building the reply: the client gets a short
            // reply that says so instead of none.
            ULVO_MESSAGE().error("The reply of a remote command could not be built: %s\n", failure.what());
            outcome = EvaluationOutcome();
            outcome.evaluation = request->evaluation;
            outcome.reply = wireText(resultOpening(HostString(request->command.c_str())).str() +
                                     evaluationErrorLine(failure.what()).str() + wire::kResultClosing);
        }
        if (request->replyFd >= 0 && !outcome.interpreterGone) sendDirectly(request->replyFd, outcome);
        deliver(std::move(outcome));
    }
    // The next evaluation, if one is waiting, gets an event of its own behind
    // whatever the host has queued meanwhile. While eventQueued stays set, the
    // network thread only adds to pending and never queues an event itself.
    bool more = false;
    {
        std::lock_guard<std::mutex> lock(bridgeMutex());
        more = !bridge().pending.empty();
        if (!more) bridge().eventQueued = false;
    }
    if (more) Tcl_QueueEvent(newEvent(), TCL_QUEUE_TAIL);
    return 1;
}

Tcl_Event* newEvent() {
    auto* event = reinterpret_cast<Tcl_Event*>(Tcl_Alloc(sizeof(Tcl_Event)));
    event->proc = onEvaluationEvent;
    event->nextPtr = nullptr;
    return event;
}

int ignoreEvent(Tcl_Event*, int) { return 1; }

// Makes the event the network thread queues for the next evaluation, unless
// one is there already.
void prepareSpareEvent() {
    Tcl_Event* spare = newEvent();
    {
        std::lock_guard<std::mutex> lock(bridgeMutex());
        if (bridge().spareEvent == nullptr) {
            bridge().spareEvent = spare;
            spare = nullptr;
        }
    }
    if (spare != nullptr) Tcl_Free(reinterpret_cast<char*>(spare));
}

}  // namespace

void prepareEvaluations() {
    // Tcl makes a thread's event-queue lock on its first use. Using it here,
    // on the interpreter's thread, before the network thread can queue to it,
    // keeps the two threads from making it at once.
    auto* first = reinterpret_cast<Tcl_Event*>(Tcl_Alloc(sizeof(Tcl_Event)));
    first->proc = ignoreEvent;
    first->nextPtr = nullptr;
    Tcl_QueueEvent(first, TCL_QUEUE_TAIL);
    prepareSpareEvent();
}

void releaseEvaluations() {
    Tcl_Event* spare = nullptr;
    {
        std::lock_guard<std::mutex> lock(bridgeMutex());
        spare = bridge().spareEvent;
        bridge().spareEvent = nullptr;
        bridge().pending.clear();
        bridge().eventQueued = false;
    }
    if (spare != nullptr) Tcl_Free(reinterpret_cast<char*>(spare));
}

bool evaluationInProgress() {
    std::lock_guard<std::mutex> lock(bridgeMutex());
    return bridge().running != 0;
}

namespace {
int isOurEvent(Tcl_Event* event, ClientData) {
    return event->proc == onEvaluationEvent || event->proc == ignoreEvent ? 1 : 0;
}
}  // namespace

void forgetEvaluationEvents() { Tcl_DeleteEvents(isOurEvent, nullptr); }

void recycleReplyBuffer(std::string buffer) {
    if (buffer.capacity() > kKeptReplyCapacity) return;
    std::lock_guard<std::mutex> lock(bridgeMutex());
    if (buffer.capacity() > bridge().spareReply.capacity()) bridge().spareReply.swap(buffer);
}

std::string takeReplyBuffer() {
    std::lock_guard<std::mutex> lock(bridgeMutex());
    std::string buffer;
    buffer.swap(bridge().spareReply);
    buffer.clear();
    return buffer;
}

void setDirectOutcomeDeliveryForTests(bool direct) {
    std::lock_guard<std::mutex> lock(bridgeMutex());
    bridge().deliverDirectly = direct;
}

void startEvaluation(EvaluationRequest request) {
    const Tcl_ThreadId owner = request.link->ownerThread;
    const std::uint64_t evaluation = request.evaluation;
    Tcl_Event* event = nullptr;
    bool handedOver = true;
    {
        std::lock_guard<std::mutex> lock(bridgeMutex());
        if (!bridge().eventQueued) {
            event = bridge().spareEvent;
            bridge().spareEvent = nullptr;
            bridge().eventQueued = event != nullptr;
            handedOver = event != nullptr;
        }
        if (handedOver) bridge().pending.push_back(std::make_unique<EvaluationRequest>(std::move(request)));
    }
    if (!handedOver) {
        // The interpreter's thread has gone away with the module: end the
        // evaluation unevaluated.
        EvaluationOutcome outcome;
        outcome.evaluation = evaluation;
        outcome.interpreterGone = true;
        deliver(std::move(outcome));
        return;
    }
    if (event == nullptr) return;  // the event already queued runs this one in its turn
    Tcl_ThreadQueueEvent(owner, event, TCL_QUEUE_TAIL);
    Tcl_ThreadAlert(owner);
}

void cancelEvaluation(std::uint64_t evaluation) {
    std::lock_guard<std::mutex> lock(bridgeMutex());
    Bridge& state = bridge();
    if (evaluation == 0) {
        // Everything handed over so far: the running one and those waiting.
        std::uint64_t last = state.running;
        for (const auto& waiting : state.pending) last = std::max(last, waiting->evaluation);
        if (last == 0) return;
        state.cancelledUpTo = last;
        evaluation = state.running;
    } else {
        state.cancelled = evaluation;
    }
    if (state.running != evaluation || state.cancelIssued || !state.runningLink) return;
    std::lock_guard<std::mutex> linkLock(state.runningLink->mutex);
    if (!state.runningLink->alive) return;
    Tcl_CancelEval(state.runningLink->interp, nullptr, nullptr, TCL_CANCEL_UNWIND);
    state.cancelIssued = true;
}

}  // namespace QorSocketApi
