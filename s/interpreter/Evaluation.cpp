#include "interpreter/Evaluation.h"

#include <tcl.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <deque>
#include <exception>
#include <map>
#include <set>
#include <mutex>
#include <vector>

#include "QorSocketApi_SocketApiUtils.h"
#include "host/MessageReporter.h"
#include "host/TclStubs.h"
#include "host/ThreadCheck.h"
#include "interpreter/HostEvents.h"
#include "interpreter/OutputCapture.h"
#include "interpreter/TclText.h"
#include "wire/WireText.h"
#include "wire/WireMessages.h"
#include "interpreter/ResultAccumulator.h"
#include "interpreter/InterpreterState.h"
#include "interpreter/ThreadReporting.h"

namespace QorSocketApi {
namespace {

// An evaluation of a batch that has ended, and the socket lent for its reply
// (null: the network thread sends it).
struct FinishedEvaluation {
    EvaluationOutcome outcome;
    std::shared_ptr<ReplyLoan> replyLoan;
};

// One interpreter thread's share of the hand-over: the evaluations for the
// interpreters of that thread, and the Tcl event that runs them there.
// Requests are routed by the thread that owns their interpreter, so that no
// evaluation runs on a thread that does not own its interpreter, whatever
// servers were closed and opened before.
struct ThreadQueue {
    // Handed to the thread and not yet taken, in order.
    std::deque<std::unique_ptr<EvaluationRequest>> pending;
    bool eventQueued = false;         // an evaluation event waits in the thread's Tcl queue
    Tcl_Event* spareEvent = nullptr;  // allocated on the thread, for the network thread's next queueing
    // The evaluation inside Tcl_EvalEx now, owned by the event that runs it;
    // null when none.
    const EvaluationRequest* running = nullptr;
    // The outcomes of the batch under way, in the order they ended, with the
    // sockets lent for their replies; delivered when the batch ends.
    std::vector<FinishedEvaluation> finished;
    bool cancelIssued = false;        // Tcl_CancelEval was called for running
    std::string cancelWhy;            // a version 1.0 command's error line when it was stopped so
    std::chrono::steady_clock::time_point runningSince;  // when running started
    // Serving the host's own events inside a running non-blocking script.
    Tcl_AsyncHandler hostEventsDue = nullptr;  // marked every few ms; runs at a command boundary
    bool serving = false;                      // the host's events are being served now
    std::uint64_t turnsSeen = 0;               // the thread's event-loop turns when last looked at
};

// The bridge between the network thread and the interpreters' threads.
// Guarded by bridgeMutex(). Allocated once and never destroyed, so that it
// outlives the network thread at any exit of the process.
struct Bridge {
    std::map<Tcl_ThreadId, ThreadQueue> threads;  // threads that opened a server and have not ended
    // Evaluations asked to stop while taken from their queue and not yet
    // running; forgotten once a later one starts.
    std::set<std::uint64_t> cancelled;
    std::uint64_t cancelledUpTo = 0;              // every evaluation up to this one is to stop (shutdown)
    std::string spareReply;                       // a sent reply's buffer, for the next reply
};

// One evaluation event evaluates at most this many requests, and starts
// none after this time: then the host's own events get their turn.
constexpr std::size_t kBatchCount = 64;
constexpr auto kBatchTime = std::chrono::milliseconds(2);
// Of a batch's replies, the interpreter's thread sends at most this many
// thirds itself (rounded up, so a lone one always); the network thread the
// rest (see deliverBatch).
constexpr std::size_t kDirectShareOutOf3 = 2;

// A reply buffer up to this size is kept for the next reply.
constexpr std::size_t kKeptReplyCapacity = 4 << 20;

std::mutex& bridgeMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

Bridge& bridge() {
    static auto* state = new Bridge;
    return *state;
}

Tcl_Event* newEvent();
void onThreadEnd(ClientData);
int onHostEventsDue(ClientData, Tcl_Interp*, int code);

// The queue of the calling thread, or null. Under bridgeMutex().
ThreadQueue* ownQueue() {
    const auto found = bridge().threads.find(Tcl_GetCurrentThread());
    return found == bridge().threads.end() ? nullptr : &found->second;
}

// Evaluates script at global level. Returns Tcl's completion code.
int evaluate(Tcl_Interp* interp, const std::string& script) {
    if (script.size() > static_cast<std::size_t>(INT_MAX)) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj("script too long to evaluate", -1));
        return TCL_ERROR;
    }
    return Tcl_EvalEx(interp, script.data(), static_cast<int>(script.size()), TCL_EVAL_GLOBAL);
}

// A failed evaluation: reports it and adds the interpreter's message to the
// result text, so the client can tell.
void reportFailure(Tcl_Interp* interp, int code) {
    ULVO_MESSAGE().status("Error Evaluating Command\n");
    const char* errorInfo = Tcl_GetVar2(interp, "errorInfo", nullptr, TCL_GLOBAL_ONLY);
    if (code == TCL_ERROR && errorInfo != nullptr) ULVO_MESSAGE().status("%s\n", errorInfo);
    appendResult(evaluationErrorLine(Tcl_GetStringResult(interp)), false);
}

// After a cancelled evaluation. Tcl's cancel lands at a command boundary; a
// script that ended before it reached one leaves it pending. It lands now, as
// part of this evaluation: the async handlers that are ready run here, as
// they would at any boundary, and the code they return is this evaluation's,
// as Tcl would pass it on. Then the cancellation is cleared, in the
// interpreter and in its children, so that it never reaches the host's own
// scripts.
int landCancellation(Tcl_Interp* interp, int code) {
    if (Tcl_AsyncReady()) code = Tcl_AsyncInvoke(interp, code);
    resetScriptCancellation(interp);
    return code;
}

// The reply to a command that was not evaluated, or whose reply cannot go:
// the result opening, one error line, the closing.
std::string failureReply(const std::string& command, const std::string& text) {
    return wireText(failedResultReply(HostString(command.c_str()), text.c_str()).str());
}

EvaluationOutcome notEvaluated(const EvaluationRequest& request, const char* why) {
    EvaluationOutcome outcome;
    outcome.evaluation = request.evaluation;
    outcome.notEvaluated = true;
    if (request.output) {
        outcome.session = true;
        const bool cancelled = why == wire::kCancelledBeforeStart;
        outcome.job.status = cancelled ? session::JobResult::Status::Cancelled : session::JobResult::Status::Error;
        outcome.job.message = cancelled ? session::kCancelledMessage : why;
        outcome.job.code = cancelled ? session::kCancelledCode : session::kGoneCode;
        return outcome;
    }
    outcome.reply = failureReply(request.command, why);
    return outcome;
}

// Tcl's internal form of obj's string, as UTF-8.
std::string utf8Of(Tcl_Obj* obj) {
    std::string out;
    if (obj == nullptr) return out;
    int length = 0;
    const char* text = Tcl_GetStringFromObj(obj, &length);
    appendTclAsUtf8(text, static_cast<std::size_t>(length), out);
    return out;
}

// The entry key of a dict, or null.
Tcl_Obj* dictEntry(Tcl_Obj* dict, const char* key) {
    Tcl_Obj* name = Tcl_NewStringObj(key, -1);
    Tcl_IncrRefCount(name);
    Tcl_Obj* value = nullptr;
    if (Tcl_DictObjGet(nullptr, dict, name, &value) != TCL_OK) value = nullptr;
    Tcl_DecrRefCount(name);
    return value;
}

// The running evaluation has ended: no longer running, and whether it was
// asked to stop (with why, for a version 1.0 command stopped by another
// client, into *why when given).
bool endRunning(std::string* why) {
    std::lock_guard<std::mutex> lock(bridgeMutex());
    ThreadQueue* queue = ownQueue();
    if (queue == nullptr) return false;
    const bool cancelled = queue->cancelIssued;
    if (why != nullptr) why->swap(queue->cancelWhy);
    queue->running = nullptr;
    queue->cancelIssued = false;
    return cancelled;
}

// What an evaluation sets up around its script, undone by the destructor on
// every path, a throw while the reply is built included: the thread's
// running evaluation (which status, cancel and the host-events timer read,
// and which must never point at a request that has gone), the thread marked
// as evaluating (where a host worker's reports go) and the interpreter's
// preservation. The running evaluation was set when the
// request was taken.
class EvaluationScope {
public:
    explicit EvaluationScope(Tcl_Interp* interp) : interp_(interp) {
        beginEvaluating();
        Tcl_Preserve(interp_);
    }
    ~EvaluationScope() {
        if (running_) endRunning(nullptr);
        Tcl_Release(interp_);
        endEvaluating();
    }
    EvaluationScope(const EvaluationScope&) = delete;
    EvaluationScope& operator=(const EvaluationScope&) = delete;
    // The script has ended: it no longer runs. Returns whether it was asked
    // to stop (with why, as endRunning gives it).
    bool end(std::string* why) {
        running_ = false;
        return endRunning(why);
    }

private:
    Tcl_Interp* interp_;
    bool running_ = true;
};

// A session job's result form, for the job's time: the elements reported
// meanwhile go in the session's form until they are taken, or until the job
// ends otherwise. Undone on every path, without allocating.
class SessionResultScope {
public:
    SessionResultScope() { beginSessionResult(); }
    ~SessionResultScope() {
        if (!taken_) endSessionResult();
    }
    SessionResultScope(const SessionResultScope&) = delete;
    SessionResultScope& operator=(const SessionResultScope&) = delete;
    // The job's elements; reporting goes back to the version 1.0 form.
    std::string take() {
        taken_ = true;
        return takeSessionElements();
    }

private:
    bool taken_ = false;
};

// A session job's outcome, from the interpreter's state right after it.
void collectJobResult(Tcl_Interp* interp, int code, bool cancelled, session::JobResult& job) {
    using Status = session::JobResult::Status;
    if (code == TCL_OK || code == TCL_RETURN) {
        job.status = Status::Ok;
        job.value = utf8Of(Tcl_GetObjResult(interp));
        return;
    }
    job.status = cancelled ? Status::Cancelled : Status::Error;
    Tcl_Obj* options = Tcl_GetReturnOptions(interp, code);
    Tcl_IncrRefCount(options);
    if (cancelled) {
        job.message = session::kCancelledMessage;
        job.code = session::kCancelledCode;
    } else {
        job.message = utf8Of(Tcl_GetObjResult(interp));
        job.code = utf8Of(dictEntry(options, "-errorcode"));
    }
    job.info = utf8Of(dictEntry(options, "-errorinfo"));
    int line = 0;
    if (Tcl_Obj* lineObj = dictEntry(options, "-errorline")) {
        if (Tcl_GetIntFromObj(nullptr, lineObj, &line) != TCL_OK) line = 0;
    }
    job.line = line;
    Tcl_DecrRefCount(options);
}

// A session job's reply over the host's limit is replaced by an error that
// says so.
void enforceJobLimit(session::JobResult& job) {
    const std::size_t limit = maxReplySize.load(std::memory_order_relaxed);
    const std::size_t size = job.elements.size() + job.value.size() + job.info.size() + job.message.size();
    if (limit == 0 || size <= limit) return;
    job = session::JobResult();
    job.status = session::JobResult::Status::Error;
    job.message = wire::kReplyTooLargeStart + std::to_string(size) + wire::kReplyTooLargeMiddle +
                  std::to_string(limit) + wire::kReplyTooLargeEnd;
    job.code = "QORSOCKETAPI REPLY";
    ULVO_MESSAGE().status("The reply of a remote command was not sent: %s\n", job.message.c_str());
}

// Runs a session's job: its standard channels captured, its value, error
// and elements in the session's form.
EvaluationOutcome runJob(EvaluationRequest& request, Tcl_Interp* interp, const std::string& script,
                         EvaluationScope& scope) {
    EvaluationOutcome outcome;
    outcome.evaluation = request.evaluation;
    outcome.session = true;
    // Whatever the job sets up is undone on every path, a throw included,
    // in the reverse order.
    SessionResultScope results;
    {
        CurrentJobOutput current(request.output);
        OutputCapture capture(interp, request.output, request.echo);
        int code = evaluate(interp, script);
        const bool cancelled = scope.end(nullptr);
        if (cancelled) code = landCancellation(interp, code);
        collectJobResult(interp, code, cancelled, outcome.job);
    }
    Tcl_ResetResult(interp);
    outcome.job.elements = results.take();
    enforceJobLimit(outcome.job);
    // Sent from here, as a blocking reply of version 1.0 is, when nothing of
    // the job must go before it (its output) and the network thread has
    // nothing to add (a deadline's word).
    if (request.replyLoan && outcome.job.status != session::JobResult::Status::Cancelled &&
        !request.output->written()) {
        outcome.reply = session::resultPacket(request.sessionId, std::string(), request.evaluation, outcome.job);
    }
    return outcome;
}

// A reply over the host's limit is replaced by one that says so.
void enforceReplyLimit(const EvaluationRequest& request, EvaluationOutcome& outcome) {
    const std::size_t limit = maxReplySize.load(std::memory_order_relaxed);
    if (limit == 0 || outcome.reply.size() <= limit) return;
    const std::string text = wire::kReplyTooLargeStart + std::to_string(outcome.reply.size()) +
                             wire::kReplyTooLargeMiddle + std::to_string(limit) + wire::kReplyTooLargeEnd;
    ULVO_MESSAGE().status("The reply of a remote command was not sent: %s\n", text.c_str());
    recycleReplyBuffer(std::move(outcome.reply));
    outcome.reply = failureReply(request.command, text);
}

EvaluationOutcome evaluateRequest(EvaluationRequest& request) {
    QORSOCKETAPI_CHECK_THREAD(request.link->ownerThread == Tcl_GetCurrentThread(), "thread of its interpreter");
    if (!request.link->isAlive()) return notEvaluated(request, wire::kInterpreterGone);
    Tcl_Interp* interp = request.link->interp;
    bool skip = false;
    {
        std::lock_guard<std::mutex> lock(bridgeMutex());
        std::set<std::uint64_t>& cancelled = bridge().cancelled;
        skip = cancelled.count(request.evaluation) != 0 || request.evaluation <= bridge().cancelledUpTo;
        cancelled.erase(cancelled.begin(), cancelled.upper_bound(request.evaluation));
        ThreadQueue* queue = ownQueue();
        if (!skip && queue != nullptr) {
            queue->running = &request;
            queue->cancelIssued = false;
            queue->cancelWhy.clear();
            queue->turnsSeen = eventLoopTurns();
            queue->runningSince = std::chrono::steady_clock::now();
        }
    }
    if (skip) return notEvaluated(request, wire::kCancelledBeforeStart);
    EvaluationScope scope(interp);
    if (request.nonBlocking) ULVO_MESSAGE().status("Created a new thread....\n");
    const std::string script = utf8ToTcl(request.command);
    if (request.output) return runJob(request, interp, script, scope);
    appendResult(resultOpening(HostString(script.data(), script.size())), true);
    int code = evaluate(interp, script);
    std::string why;
    const bool cancelled = scope.end(&why);
    if (cancelled) code = landCancellation(interp, code);
    if (cancelled && code != TCL_OK && !why.empty()) {
        const std::string text = utf8ToTcl(why);
        Tcl_SetObjResult(interp, Tcl_NewStringObj(text.data(), static_cast<int>(text.size())));
    }
    if (code != TCL_OK) reportFailure(interp, code);
    // The result has been reported; free what it holds.
    Tcl_ResetResult(interp);
    appendResult(wire::kResultClosing, false);
    EvaluationOutcome outcome;
    outcome.evaluation = request.evaluation;
    outcome.reply = takeReplyBuffer();
    currentResultAsWireText(outcome.reply);
    enforceReplyLimit(request, outcome);
    return outcome;
}

// Where ended evaluations go; null until the module sets it. Set before any
// evaluation is handed over, read by whichever thread ends one.
std::atomic<OutcomeHandler> outcomeHandler{nullptr};

void deliver(EvaluationOutcome outcome) {
    const OutcomeHandler handler = outcomeHandler.load(std::memory_order_acquire);
    if (handler != nullptr) handler(std::move(outcome));
}

// Sends what the socket takes now of the reply, from the interpreter's
// thread, so that a blocking reply reaches its client without waiting for the
// network thread to wake. The network thread sends the rest. Nothing is sent
// once the loan has been revoked.
void sendDirectly(ReplyLoan& loan, EvaluationOutcome& outcome) {
    if (outcome.reply.empty()) return;
    if (loan.send(outcome.reply, &outcome.sent) == ReplyLoan::Sent::Failed) outcome.sendFailed = true;
}

}  // namespace

ReplyLoan::Sent ReplyLoan::send(const std::string& bytes, std::size_t* sent) {
    std::lock_guard<std::mutex> lock(mutex);
    if (fd < 0) return Sent::Revoked;
    used = true;
    while (*sent < bytes.size()) {
        const ssize_t count = ::send(fd, bytes.data() + *sent, bytes.size() - *sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count > 0) {
            *sent += static_cast<std::size_t>(count);
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Sent::Part;
        return Sent::Failed;
    }
    return Sent::All;
}

namespace {

// An evaluation of the batch that an evaluation event runs: its outcome,
// with a short error reply instead of none when the reply could not be built.
EvaluationOutcome evaluateOne(EvaluationRequest& request) {
    try {
        return evaluateRequest(request);
    } catch (const std::exception& failure) {
        // Out of memory while building the reply: the client gets a short
        // reply that says so instead of none.
        ULVO_MESSAGE().error("The reply of a remote command could not be built: %s\n", failure.what());
        EvaluationOutcome outcome;
        outcome.evaluation = request.evaluation;
        if (request.output) {
            // A session's job says so in its own result.
            outcome.session = true;
            outcome.job.status = session::JobResult::Status::Error;
            outcome.job.message = failure.what();
            outcome.job.code = "QORSOCKETAPI REPLY";
            return outcome;
        }
        try {
            outcome.reply = failureReply(request.command, failure.what());
        } catch (const std::exception&) {
            // Not even room for the command's text: the reply says why alone.
            outcome.reply = failureReply(std::string(), failure.what());
        }
        return outcome;
    }
}

// True while no more evaluations wait for this thread. Interpreter's thread.
bool nothingPending() {
    std::lock_guard<std::mutex> lock(bridgeMutex());
    const ThreadQueue* queue = ownQueue();
    return queue == nullptr || queue->pending.empty();
}

// Hands a batch's outcomes to the network thread, and shares the sending of
// their replies with it. A send costs about as much as the network thread's
// other work for a request (mostly the wake-up of the client that waits for
// the reply), so this thread sends up to two thirds of them itself, a lone
// one always, which saves that reply the network thread's wake-up. The
// network thread's share goes first, so that it sends those while this
// thread sends the others; each of these goes as soon as it has been sent,
// so that the network thread can hand over the client's next request. Once
// more evaluations wait, this thread sends no more: the network thread gets
// the rest, and this thread goes back to evaluating.
// A session's jobs are answered in the order they ran, since one connection
// may have many in a batch: a batch with one of them goes in order, its
// share of direct sends still sent here first.
void deliverBatch(std::vector<FinishedEvaluation>& ended, bool more) {
    const std::size_t own = more ? 0 : (ended.size() * kDirectShareOutOf3 + 2) / 3;
    const bool inOrder = std::any_of(ended.begin(), ended.end(),
                                     [](const FinishedEvaluation& finished) { return finished.outcome.session; });
    const auto deliverNetworkShare = [&ended, own] {
        for (std::size_t i = own; i < ended.size(); ++i) deliver(std::move(ended[i].outcome));
    };
    if (!inOrder) deliverNetworkShare();
    bool sending = true;
    for (std::size_t i = 0; i < own; ++i) {
        FinishedEvaluation& finished = ended[i];
        if (sending && finished.replyLoan) sending = nothingPending();
        if (sending && finished.replyLoan) sendDirectly(*finished.replyLoan, finished.outcome);
        deliver(std::move(finished.outcome));
    }
    if (inOrder) deliverNetworkShare();
}

// The Tcl event that runs the pending evaluations on the interpreter's
// thread. It runs with the host's file events, not in `update idletasks`.
// One event evaluates every request handed over by then, back to back, so
// that many clients cost one event and one wake-up, but at most
// kBatchCount of them and none started after kBatchTime, so that the host's
// own events still get their turns between batches of remote commands. The
// outcomes go to the network thread when the batch ends (deliverBatch).
int onEvaluationEvent(Tcl_Event* /*event*/, int flags) {
    if ((flags & TCL_FILE_EVENTS) == 0) return 0;
    bool spareTaken = false;
    {
        std::lock_guard<std::mutex> lock(bridgeMutex());
        ThreadQueue* queue = ownQueue();
        // The thread's evaluations were given up (the module is going away).
        if (queue == nullptr) return 1;
        // No remote evaluation starts inside the host's events served in
        // another: this one waits in the queue.
        if (queue->serving) return 0;
        // The network thread took the spare to queue this event; it takes one
        // only while no event is queued, so the one made now is there for its
        // next.
        spareTaken = queue->spareEvent == nullptr;
    }
    if (spareTaken) {
        Tcl_Event* spare = newEvent();
        std::lock_guard<std::mutex> lock(bridgeMutex());
        ThreadQueue* queue = ownQueue();
        if (queue != nullptr && queue->spareEvent == nullptr) {
            queue->spareEvent = spare;
            spare = nullptr;
        }
        if (spare != nullptr) Tcl_Free(reinterpret_cast<char*>(spare));
    }
    const auto started = std::chrono::steady_clock::now();
    std::size_t evaluated = 0;
    for (;;) {
        std::unique_ptr<EvaluationRequest> request;
        {
            std::lock_guard<std::mutex> lock(bridgeMutex());
            ThreadQueue* queue = ownQueue();
            if (queue == nullptr || queue->pending.empty() || evaluated >= kBatchCount) break;
            if (evaluated > 0 && std::chrono::steady_clock::now() - started >= kBatchTime) break;
            request = std::move(queue->pending.front());
            queue->pending.pop_front();
        }
        FinishedEvaluation finished{evaluateOne(*request), nullptr};
        ++evaluated;
        if (!finished.outcome.notEvaluated) finished.replyLoan = std::move(request->replyLoan);
        {
            std::lock_guard<std::mutex> lock(bridgeMutex());
            // Kept with the thread's queue until the batch ends, so that the
            // thread's end answers it if a later script of the batch ends
            // the thread.
            ThreadQueue* queue = ownQueue();
            if (queue != nullptr) {
                queue->finished.push_back(std::move(finished));
                continue;
            }
        }
        deliver(std::move(finished.outcome));
    }
    // The next evaluations, if some are waiting, get an event of their own
    // behind whatever the host has queued meanwhile. While eventQueued stays
    // set, the network thread only adds to pending and never queues an event
    // itself.
    std::vector<FinishedEvaluation> ended;
    bool more = false;
    {
        std::lock_guard<std::mutex> lock(bridgeMutex());
        if (ThreadQueue* queue = ownQueue()) {
            ended.swap(queue->finished);
            more = !queue->pending.empty();
            if (!more) queue->eventQueued = false;
        }
    }
    deliverBatch(ended, more);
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

// At a command boundary of a remote script, when the network thread has
// marked that the host's events are due: serves them if the script is a
// non-blocking one that does not serve events itself, never inside itself,
// and not once the script is being stopped.
int onHostEventsDue(ClientData, Tcl_Interp*, int code) {
    Tcl_Interp* target = nullptr;
    {
        std::lock_guard<std::mutex> lock(bridgeMutex());
        ThreadQueue* queue = ownQueue();
        if (queue == nullptr || queue->running == nullptr ||
            !(queue->running->nonBlocking || queue->running->submitted) || queue->serving ||
            queue->cancelIssued || !queue->running->link->isAlive()) {
            return code;
        }
        // The script's own `update` or `vwait` turned the event loop since
        // the last look: it serves the host's events itself.
        if (eventLoopTurns() != queue->turnsSeen) {
            queue->turnsSeen = eventLoopTurns();
            return code;
        }
        queue->serving = true;
        target = queue->running->link->interp;
    }
    // Tcl runs async handlers one at a time, never one inside another: a
    // Kill that comes meanwhile lands only once this has returned, so it
    // never unwinds a host handler running here, only the remote script.
    const bool alive = serveHostEventsNow(target);
    {
        std::lock_guard<std::mutex> lock(bridgeMutex());
        if (ThreadQueue* queue = ownQueue()) {
            queue->serving = false;
            queue->turnsSeen = eventLoopTurns();
        }
    }
    // A host handler deleted the interpreter: the remote script ends.
    return alive ? code : TCL_ERROR;
}

// The end of an interpreter thread (Tcl_ExitThread, `thread::exit`, the end
// of a thread made with `thread::create`, Tcl_Finalize): its interpreters are
// gone for the module, the server it opened closes, and every evaluation
// handed to it, the one it was running among them, is answered with an error
// reply instead of never.
void onThreadEnd(ClientData) {
    forgetInterpretersOfThread(Tcl_GetCurrentThread());
    std::vector<EvaluationOutcome> failed;
    Tcl_Event* spare = nullptr;
    Tcl_AsyncHandler hostEventsDue = nullptr;
    {
        std::lock_guard<std::mutex> lock(bridgeMutex());
        const auto found = bridge().threads.find(Tcl_GetCurrentThread());
        if (found == bridge().threads.end()) return;
        ThreadQueue& queue = found->second;
        // The running evaluation stays on this thread's stack, which the
        // thread's end unwinds; only its answer is given here.
        if (queue.running != nullptr) failed.push_back(notEvaluated(*queue.running, wire::kInterpreterGone));
        for (FinishedEvaluation& finished : queue.finished) failed.push_back(std::move(finished.outcome));
        for (const auto& request : queue.pending) failed.push_back(notEvaluated(*request, wire::kInterpreterGone));
        spare = queue.spareEvent;
        hostEventsDue = queue.hostEventsDue;
        bridge().threads.erase(found);
    }
    if (hostEventsDue != nullptr) Tcl_AsyncDelete(hostEventsDue);
    stopCountingEventLoopTurns();
    if (spare != nullptr) Tcl_Free(reinterpret_cast<char*>(spare));
    for (EvaluationOutcome& outcome : failed) deliver(std::move(outcome));
}

}  // namespace

void prepareEvaluations() {
    bool created = false;
    {
        std::lock_guard<std::mutex> lock(bridgeMutex());
        created = bridge().threads.find(Tcl_GetCurrentThread()) == bridge().threads.end();
        if (created) bridge().threads[Tcl_GetCurrentThread()];
    }
    if (!created) return;
    // Tcl makes a thread's event-queue lock on its first use. Using it here,
    // on the interpreter's thread, before the network thread can queue to it,
    // keeps the two threads from making it at once.
    auto* first = reinterpret_cast<Tcl_Event*>(Tcl_Alloc(sizeof(Tcl_Event)));
    first->proc = ignoreEvent;
    first->nextPtr = nullptr;
    Tcl_QueueEvent(first, TCL_QUEUE_TAIL);
    Tcl_Event* spare = newEvent();
    Tcl_CreateThreadExitHandler(onThreadEnd, nullptr);
    Tcl_AsyncHandler hostEventsDue = Tcl_AsyncCreate(onHostEventsDue, nullptr);
    countEventLoopTurns();
    std::lock_guard<std::mutex> lock(bridgeMutex());
    ThreadQueue& queue = bridge().threads[Tcl_GetCurrentThread()];
    queue.spareEvent = spare;
    queue.hostEventsDue = hostEventsDue;
}

void releaseEvaluations() {
    std::vector<Tcl_Event*> spares;
    std::vector<EvaluationOutcome> ended;  // of a batch under way on some thread
    // This thread opened a server: its handlers were made with its queue.
    bool ownQueueMade = false;
    Tcl_AsyncHandler ownHostEventsDue = nullptr;
    {
        std::lock_guard<std::mutex> lock(bridgeMutex());
        if (ThreadQueue* queue = ownQueue()) {
            ownQueueMade = true;
            ownHostEventsDue = queue->hostEventsDue;
        }
        for (auto& entry : bridge().threads) {
            if (entry.second.spareEvent != nullptr) spares.push_back(entry.second.spareEvent);
            for (FinishedEvaluation& finished : entry.second.finished) ended.push_back(std::move(finished.outcome));
        }
        bridge().threads.clear();
    }
    // Another thread's handlers stay with that thread (Tcl removes a thread
    // exit handler or an async handler only on its own thread) and find
    // nothing when they run.
    if (ownQueueMade) Tcl_DeleteThreadExitHandler(onThreadEnd, nullptr);
    if (ownHostEventsDue != nullptr) Tcl_AsyncDelete(ownHostEventsDue);
    stopCountingEventLoopTurns();
    for (Tcl_Event* spare : spares) Tcl_Free(reinterpret_cast<char*>(spare));
    for (EvaluationOutcome& outcome : ended) deliver(std::move(outcome));
}

RunningEvaluation runningEvaluation(bool withHead) {
    RunningEvaluation info;
    std::lock_guard<std::mutex> lock(bridgeMutex());
    for (const auto& entry : bridge().threads) {
        const ThreadQueue& queue = entry.second;
        if (queue.running == nullptr) continue;
        info.evaluation = queue.running->evaluation;
        info.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - queue.runningSince).count();
        if (!withHead) break;
        // The first 80 characters, never half of one.
        const std::string& text = queue.running->command;
        std::size_t end = 0;
        for (int characters = 0; end < text.size() && characters < 80; ++characters) {
            ++end;
            while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
        }
        info.head = text.substr(0, end);
        break;
    }
    return info;
}

bool evaluationInProgress() {
    std::lock_guard<std::mutex> lock(bridgeMutex());
    for (const auto& entry : bridge().threads) {
        if (entry.second.running != nullptr) return true;
    }
    return false;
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

void markHostEventsDue() {
    std::lock_guard<std::mutex> lock(bridgeMutex());
    for (auto& entry : bridge().threads) {
        const ThreadQueue& queue = entry.second;
        if (queue.running != nullptr && (queue.running->nonBlocking || queue.running->submitted) &&
            queue.hostEventsDue != nullptr) {
            Tcl_AsyncMark(queue.hostEventsDue);
        }
    }
}

void setOutcomeHandler(OutcomeHandler handler) { outcomeHandler.store(handler, std::memory_order_release); }

namespace {

// Puts the request in the queue of the thread that owns its interpreter and
// sets *event to the event to queue to that thread when none is queued yet.
// False, with the request left as it was, when its interpreter or thread has
// gone. Under bridgeMutex().
bool enqueue(EvaluationRequest& request, Tcl_Event** event) {
    const auto found = bridge().threads.find(request.link->ownerThread);
    if (found == bridge().threads.end() || !request.link->isAlive()) return false;
    ThreadQueue& queue = found->second;
    if (!queue.eventQueued && queue.spareEvent == nullptr) return false;
    // The request is in the queue before the spare event is taken, so that
    // an allocation that fails here leaves the queue able to run later ones.
    auto owned = std::make_unique<EvaluationRequest>(std::move(request));
    try {
        queue.pending.push_back(std::move(owned));
    } catch (...) {
        request = std::move(*owned);
        throw;
    }
    if (!queue.eventQueued) {
        *event = queue.spareEvent;
        queue.spareEvent = nullptr;
        queue.eventQueued = true;
    }
    return true;
}

void queueTo(Tcl_ThreadId owner, Tcl_Event* event) {
    Tcl_ThreadQueueEvent(owner, event, TCL_QUEUE_TAIL);
    Tcl_ThreadAlert(owner);
}

}  // namespace

void startEvaluation(EvaluationRequest request) {
    const Tcl_ThreadId owner = request.link->ownerThread;
    Tcl_Event* event = nullptr;
    bool handedOver = false;
    {
        std::lock_guard<std::mutex> lock(bridgeMutex());
        handedOver = enqueue(request, &event);
    }
    if (!handedOver) {
        // The interpreter, or its thread, has gone away: the command is
        // answered unevaluated.
        deliver(notEvaluated(request, wire::kInterpreterGone));
        return;
    }
    // Without an event, the one already queued runs this one in its turn.
    if (event != nullptr) queueTo(owner, event);
}

void startEvaluations(std::vector<EvaluationRequest>& requests) {
    // The events to queue, one per thread that had none queued.
    std::vector<std::pair<Tcl_ThreadId, Tcl_Event*>> events;
    std::vector<std::size_t> gone;
    {
        std::lock_guard<std::mutex> lock(bridgeMutex());
        for (std::size_t i = 0; i < requests.size(); ++i) {
            Tcl_Event* event = nullptr;
            const Tcl_ThreadId owner = requests[i].link->ownerThread;
            if (!enqueue(requests[i], &event)) {
                gone.push_back(i);
            } else if (event != nullptr) {
                events.emplace_back(owner, event);
            }
        }
    }
    for (const std::size_t i : gone) deliver(notEvaluated(requests[i], wire::kInterpreterGone));
    for (const auto& entry : events) queueTo(entry.first, entry.second);
    requests.clear();
}

namespace {

// Stops the running evaluation of one thread. Under bridgeMutex().
void cancelRunning(ThreadQueue& queue, const std::string& why) {
    if (queue.running == nullptr || queue.cancelIssued) return;
    queue.cancelWhy = why;
    InterpreterLink& link = *queue.running->link;
    std::lock_guard<std::mutex> linkLock(link.mutex);
    if (!link.alive) return;
    Tcl_CancelEval(link.interp, nullptr, nullptr, TCL_CANCEL_UNWIND);
    queue.cancelIssued = true;
}

}  // namespace

void cancelEvaluation(std::uint64_t evaluation) { cancelEvaluation(evaluation, std::string()); }

void cancelEvaluation(std::uint64_t evaluation, const std::string& why) {
    // Those not started yet are taken back and answered at once: their
    // thread may be the caller itself, waiting for the replies to go.
    std::vector<std::unique_ptr<EvaluationRequest>> skipped;
    {
        std::lock_guard<std::mutex> lock(bridgeMutex());
        Bridge& state = bridge();
        std::uint64_t last = 0;
        bool found = false;
        for (auto& entry : state.threads) {
            ThreadQueue& queue = entry.second;
            if (queue.running != nullptr) last = std::max(last, queue.running->evaluation);
            for (auto it = queue.pending.begin(); it != queue.pending.end();) {
                last = std::max(last, (*it)->evaluation);
                if (evaluation == 0 || (*it)->evaluation == evaluation) {
                    found = found || (*it)->evaluation == evaluation;
                    skipped.push_back(std::move(*it));
                    it = queue.pending.erase(it);
                } else {
                    ++it;
                }
            }
            if (queue.running != nullptr && queue.running->evaluation == evaluation) found = true;
            if (queue.running != nullptr && (evaluation == 0 || queue.running->evaluation == evaluation)) {
                cancelRunning(queue, why);
            }
        }
        // One taken from its queue and not yet running is skipped when it
        // starts.
        if (evaluation == 0) {
            state.cancelledUpTo = std::max(state.cancelledUpTo, last);
        } else if (!found) {
            state.cancelled.insert(evaluation);
        }
    }
    for (const auto& request : skipped) deliver(notEvaluated(*request, wire::kCancelledBeforeStart));
}

}  // namespace QorSocketApi
