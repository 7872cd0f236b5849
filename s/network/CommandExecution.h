// Command execution: the control commands "Kill" and "Query", refusal while
// busy, and evaluation of every other command text in the host's interpreter,
// blocking (the reply when it has ended) or non-blocking (acknowledged at
// once, the result collected with "Query").
//
// The record of every evaluation accepted and not yet done with (version 1.0
// commands and sessions' jobs, in the order accepted) lives here and belongs
// to the network thread. The evaluations themselves run on their
// interpreters' threads (interpreter/Evaluation.h).
#pragma once

#include "host/HostString.h"
#include "interpreter/Evaluation.h"
#include "network/Connections.h"

namespace QorSocketApi {

// Dispatches a registered client's non-handshake request. Network thread.
void executeCommand(ApiConnection& connection, HostString command, bool nonBlocking);

// Network thread. While blocking evaluations are under way, a request whose
// answer depends on what they leave behind (Query, Kill, a non-blocking
// command) waits until they have all ended, as it would behind a host's event
// loop held by each evaluation in turn; further blocking commands are handed
// over behind them, up to a few at once. After a Kill, every command but
// Query and Kill waits until the stopped command has ended, and is then
// served. A session's job holds a non-blocking command but never Kill or
// Query, which must reach the non-blocking command that such a job waits
// behind.
bool mayStartBlockingEvaluation();
// True while a blocking command handed to the interpreter's thread has not
// been answered.
bool repliesOwed();
// True while a non-blocking command is handed over and not yet ended or
// stopped: the host's own events are then served inside it.
bool nonBlockingUnderWay();
// True when command must wait (it is then held, and handled once
// waitsForEvaluations() says it no longer waits); mustWaitForEvaluations
// also says why in the log.
bool mustWaitForEvaluations(const HostString& command, bool nonBlocking);
bool waitsForEvaluations(const HostString& command, bool nonBlocking);

// A session's job: takes a number for it (its run), then hands it over, to
// be evaluated in order with everyone's commands. Network thread.
std::uint64_t reserveEvaluation();
// loan, when set, lets the interpreter's thread send the job's result
// itself, under the id given.
void startJob(ApiConnection& connection, std::uint64_t run, const HostString& script,
              std::shared_ptr<JobOutput> output, bool echo, bool submitted, std::shared_ptr<ReplyLoan> loan = nullptr,
              const std::string& id = std::string());
// The connection an evaluation under way answers to; false when it has ended
// or is unknown. Network thread.
bool evaluationRequester(std::uint64_t run, ConnectionId* requester);
// Evaluations accepted and not ended (running or waiting), and those ended
// since the start. Network thread.
std::size_t evaluationsUnderWay();
std::uint64_t evaluationsServed();

// The connection's interpreter has gone: answers the request it waits for
// with an error reply and closes it after its last reply. Network thread.
void endForGoneInterpreter(ApiConnection& connection);

// Hands an ended evaluation to evaluationEnded() on the network thread: the
// module's outcome handler (setOutcomeHandler). Any thread.
void postOutcome(EvaluationOutcome outcome);

// Network thread: between these, the evaluations started are handed to the
// interpreter's thread together when the hand-over closes, in the order
// started, with one Tcl event (see startEvaluations); outside, each is handed
// over at once. The network loop opens one for each turn of its connections.
void openHandOver();
void closeHandOver();

// The end of an evaluation, with its reply: delivered to its client (blocking)
// or kept for a Query (non-blocking). Network thread.
void evaluationEnded(EvaluationOutcome outcome);

// Forgets the evaluation in progress (the module is going away, the network
// thread has stopped).
void resetExecution();

// Stops the running evaluation, blocking or not (the host is shutting down).
// Any thread.
void cancelRunningEvaluation();

}  // namespace QorSocketApi
