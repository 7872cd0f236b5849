// The interpreter layer (s/interpreter): everything that runs on the
// interpreter's thread. It owns the hand-over of evaluations to that thread
// (this file), what the module knows of each interpreter (InterpreterLink.h),
// the result text and the reporting calls (ResultAccumulator.h) and the text
// on its way into Tcl (TclText.h). It reaches the layers above only through
// the handlers the module sets at start (setOutcomeHandler,
// setInterpreterGoneHandler).
//
// Evaluations on the interpreter's own thread.
//
// The network thread hands evaluations to the thread that owns the
// interpreter: the requests are kept here and a Tcl event is queued to that
// thread (Tcl_ThreadQueueEvent + Tcl_ThreadAlert), so that the scripts run
// inside the host's own event loop, like any of its file events; one event
// runs every request handed over by then, up to a bound in count and time. When it has
// ended, its outcome goes to the handler the module set (setOutcomeHandler),
// which hands it to the network thread as a task. From the
// queueing of the event on, the request belongs to the interpreter's thread;
// from the posting of the task on, the outcome belongs to the network thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "interpreter/InterpreterLink.h"
#include "interpreter/JobOutput.h"
#include "wire/SessionText.h"

namespace QorSocketApi {

// A client's socket lent to the interpreter's thread for sending one
// blocking reply at once, without waiting for the network thread to wake.
// The interpreter's thread sends only while it holds mutex and fd is not -1;
// the network thread revokes the loan before it closes the socket or stops
// lending it, so that a send in progress finishes first and none follows.
struct ReplyLoan {
    explicit ReplyLoan(int socket) : fd(socket) {}
    ReplyLoan(const ReplyLoan&) = delete;
    ReplyLoan& operator=(const ReplyLoan&) = delete;

    // Returns whether the interpreter's thread has sent on the loan: then
    // what it sent is the start of its reply, and nothing else may go on the
    // socket before the rest of that reply.
    bool revoke() {
        std::lock_guard<std::mutex> lock(mutex);
        fd = -1;
        return used;
    }

    bool wasUsed() {
        std::lock_guard<std::mutex> lock(mutex);
        return used;
    }

    // Sends what the socket takes now of bytes[*sent..], without waiting,
    // holding the loan's lock for the whole send, and advances *sent. Sends
    // nothing once the loan has been revoked. Interpreter's thread.
    enum class Sent { All, Part, Failed, Revoked };
    Sent send(const std::string& bytes, std::size_t* sent);

    std::mutex mutex;
    int fd;             // guarded by mutex; -1 once revoked
    bool used = false;  // guarded by mutex: a send on the loan has begun
};

struct EvaluationRequest {
    std::uint64_t evaluation = 0;           // identity of this evaluation
    std::shared_ptr<InterpreterLink> link;  // where it is evaluated
    std::string command;                    // the script, UTF-8 as received
    bool nonBlocking = false;
    // A blocking command's socket, lent for sending the reply at once; null:
    // the network thread sends the reply.
    std::shared_ptr<ReplyLoan> replyLoan;
    // A session's job: where its output goes (its standard channels are
    // captured while it runs), and its outcome is a session::JobResult.
    // Null: a version 1.0 command.
    std::shared_ptr<JobOutput> output;
    bool echo = false;       // a job's output also goes to the channels below
    // A session job with a replyLoan: its id, so that its result packet can
    // be built and sent from the interpreter's thread.
    std::string sessionId;
    bool submitted = false;  // a submitted job: the host's events are served inside it, as in a non-blocking one
};

struct EvaluationOutcome {
    std::uint64_t evaluation = 0;
    std::string reply;            // the whole result reply, as wire text
    bool notEvaluated = false;    // answered without being evaluated: its interpreter has gone, or it was cancelled before it started
    std::size_t sent = 0;         // reply bytes already sent through the request's replyLoan
    bool sendFailed = false;      // sending through replyLoan failed
    // A session's job: job holds the outcome; reply is its result packet when
    // the interpreter's thread built it to send it through the loan, else
    // empty.
    bool session = false;
    session::JobResult job;
};

// What runs on an interpreter's thread now, for the host's status. Any thread.
struct RunningEvaluation {
    std::uint64_t evaluation = 0;  // 0: nothing runs
    double seconds = 0;            // how long it has run
    std::string head;              // its first 80 characters (UTF-8), when asked for
};
RunningEvaluation runningEvaluation(bool withHead = true);

// Network thread: hands the request to its interpreter's thread. Requests are
// evaluated one at a time, in the order handed over.
void startEvaluation(EvaluationRequest request);
// Network thread: hands several requests over at once, in order, with one
// Tcl event and one wake-up for each thread they go to; empties requests.
void startEvaluations(std::vector<EvaluationRequest>& requests);

// Any thread: stops the given evaluation (0: the running one and every one
// handed over) at its next command boundary, with Tcl_CancelEval; one that has
// not started yet never starts, and is answered at once with an error reply
// that says so. A command implemented in C that never returns to Tcl cannot
// be stopped.
void cancelEvaluation(std::uint64_t evaluation);
// The same for one evaluation; a version 1.0 command stopped so gets
// why (UTF-8) as its error line instead of Tcl's own message.
void cancelEvaluation(std::uint64_t evaluation, const std::string& why);

// Interpreter's thread: prepares what a later evaluation event needs (called
// when a server opens), and frees it again (the module goes away).
void prepareEvaluations();
void releaseEvaluations();

// True while an evaluation runs on the interpreter's thread. Any thread.
bool evaluationInProgress();
// Interpreter's thread: removes an evaluation event queued and not yet run
// (the module is going away).
void forgetEvaluationEvents();

// Reply buffers are reused: the network thread gives a sent reply's buffer
// back, and the next reply is built in it, so that a host whose allocator
// returns large blocks to the system does not fault in fresh pages for every
// large reply. Buffers far beyond the usual size are not kept. Any thread.
void recycleReplyBuffer(std::string buffer);
std::string takeReplyBuffer();


// Asks every interpreter's thread that runs a non-blocking script to serve
// the host's own events at the script's next command boundary (see
// HostEvents.h). Any thread: the network thread calls it every
// serveEventsMs while a non-blocking command runs.
void markHostEventsDue();

// Where each ended evaluation goes: called with its outcome on the thread
// where it ended (the interpreter's, or for one that was never evaluated the
// thread that found so). The module sets it when a server opens, to hand
// outcomes to the network thread; an in-process harness that plays the
// network thread's part sets its own. Any thread; null drops outcomes.
using OutcomeHandler = void (*)(EvaluationOutcome);
void setOutcomeHandler(OutcomeHandler handler);

}  // namespace QorSocketApi
