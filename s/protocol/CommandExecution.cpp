#include "protocol/CommandExecution.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>

#include "host/MessageReporter.h"
#include "protocol/Evaluation.h"
#include "protocol/WireMessages.h"
#include "server/NetworkLoop.h"
#include "server/PacketFraming.h"

namespace QorSocketApi {
namespace {

// The state of the module's evaluations. Network thread only.
//
// Blocking commands are handed to the interpreter's thread as they come, a
// few ahead, and evaluated there one after the other, in order: the same as
// if each had waited for the one before. Anything whose answer depends on
// what those evaluations leave behind (a Query, Kill, a non-blocking command)
// waits until they have all ended. A non-blocking evaluation has one state
// of its own, and starts only when no blocking one is under way.
enum class NonBlockingState {
    Idle,       // nothing accepted, or the last result delivered (or given up)
    Running,    // evaluating on the interpreter's thread
    Ended,      // it has ended; its result waits for a Query
    Cancelled,  // Kill stopped it, and it has not ended yet
};

struct BlockingEvaluation {
    std::uint64_t evaluation;
    ConnectionId requester;  // the connection its reply goes to
};

struct Execution {
    std::uint64_t lastEvaluation = 0;           // identity of the evaluation most recently accepted
    std::deque<BlockingEvaluation> blocking;    // handed over and not yet ended, in order
    NonBlockingState state = NonBlockingState::Idle;
    std::uint64_t nonBlockingEvaluation = 0;
    std::string result;                         // Ended: the reply waiting for a Query
};

// Blocking evaluations handed to the interpreter's thread at most at once.
constexpr std::size_t kBlockingAhead = 32;

// Allocated once and never destroyed: the network thread may still use it
// while the process's static objects are destroyed.
Execution& execution() {
    static auto* state = new Execution;
    return *state;
}

void refuse(const HostString& command) {
    ULVO_MESSAGE().status("Already evaluating another command. This command (%s) will be ignored !\n",
                          command.c_str());
}

// A client whose reply could not be sent is gone: the requests it sent
// behind that command are not evaluated.
void dropDeadClient(ApiConnection& connection) {
    connection.pending.clear();
    connection.consumed = 0;
    connection.scanFrom = 0;
    connection.waiting.reset();
    connection.readEnded = true;
    closeConnection(connection);
}

// Blocking evaluations end in order, but one cancelled before it started is
// answered at once, ahead of those before it.
void endBlocking(std::deque<BlockingEvaluation>::iterator position, EvaluationOutcome& outcome) {
    Execution& run = execution();
    const BlockingEvaluation ended = *position;
    run.blocking.erase(position);
    ApiConnection* connection = networkLoop().connection(ended.requester);
    if (connection == nullptr) return;
    connection->replyOnInterpreterThread = false;
    connection->awaitingReply = false;
    if (outcome.sendFailed) {
        ULVO_MESSAGE().error("putpkt write error\n");
        dropDeadClient(*connection);
    } else if (outcome.sent < outcome.reply.size()) {
        // The rest of a reply the socket could not take at once.
        connection->outbox = std::move(outcome.reply);
        connection->sent = outcome.sent;
        connection->lastSendProgress = Clock::now();
        if (!flushOutput(*connection)) dropDeadClient(*connection);
    } else {
        recycleReplyBuffer(std::move(outcome.reply));
    }
    if (connection->closeRequested) closeConnection(*connection);
    // Its interpreter has gone: the connection ends once this reply is out.
    if (!connection->link->isAlive()) closeAfterReply(*connection);
    networkLoop().refresh(*connection);
}

}  // namespace

void evaluationEnded(EvaluationOutcome outcome) {
    Execution& run = execution();
    const auto blocking = std::find_if(run.blocking.begin(), run.blocking.end(), [&](const BlockingEvaluation& b) {
        return b.evaluation == outcome.evaluation;
    });
    if (blocking != run.blocking.end()) return endBlocking(blocking, outcome);
    if (outcome.evaluation != run.nonBlockingEvaluation) return;
    if (run.state == NonBlockingState::Cancelled) {
        ULVO_MESSAGE().status("The command stopped by Kill has ended; the commands that waited for it go on.\n");
        run.state = NonBlockingState::Idle;
        run.result.clear();
    } else if (run.state == NonBlockingState::Running) {
        // Also when it was not evaluated (its interpreter has gone): the
        // Query that collects it is told so.
        run.state = NonBlockingState::Ended;
        run.result = std::move(outcome.reply);
    }
}

namespace {

void start(ApiConnection& connection, const HostString& command, bool nonBlocking) {
    Execution& run = execution();
    EvaluationRequest request;
    request.evaluation = ++run.lastEvaluation;
    request.link = connection.link;
    request.command = command.str();
    request.nonBlocking = nonBlocking;
    if (nonBlocking) {
        run.state = NonBlockingState::Running;
        run.nonBlockingEvaluation = request.evaluation;
        run.result.clear();
        sendReply(connection, acknowledgement(command));
    } else {
        run.blocking.push_back({request.evaluation, connection.id});
        // Nothing is pending for the connection: the interpreter's thread may
        // send the reply itself, and the network thread leaves the socket
        // alone until the outcome is back.
        if (!connection.outputPending() && !connection.draining) {
            request.replyFd = connection.fd;
            connection.replyOnInterpreterThread = true;
        }
        connection.awaitingReply = true;
    }
    startEvaluation(std::move(request));
}

}  // namespace

bool blockingEvaluationsUnderWay() {
    return !execution().blocking.empty() || execution().state == NonBlockingState::Cancelled;
}

bool repliesOwed() { return !execution().blocking.empty(); }

bool mayStartBlockingEvaluation() { return execution().blocking.size() < kBlockingAhead; }

bool mustWaitForEvaluations(const HostString& command, bool nonBlocking) {
    const bool control = command.compare(wire::kKill, 1) == 0 || command.compare(wire::kQuery, 1) == 0;
    if (execution().state == NonBlockingState::Cancelled && !control) {
        // Kill has stopped the non-blocking command, which unwinds within
        // moments; a command implemented in C that never returns to Tcl keeps
        // this one waiting.
        ULVO_MESSAGE().status("This command (%s) waits for the command stopped by Kill to end.\n", command.c_str());
        return true;
    }
    if (execution().blocking.empty()) return false;
    return nonBlocking || control;
}

void endForGoneInterpreter(ApiConnection& connection) {
    if (connection.closed) return;
    ULVO_MESSAGE().status("Closed a ULVO remote connection: its server's interpreter has been deleted.\n");
    // A blocking command under way is answered when its outcome comes back,
    // and the connection ends then.
    if (connection.awaitingReply) return;
    if (connection.waiting) {
        sendReply(connection, resultOpening(connection.waiting->command) + evaluationErrorLine(wire::kInterpreterGone) +
                                  wire::kResultClosing);
        connection.waiting.reset();
    }
    closeAfterReply(connection);
}

void cancelRunningEvaluation() { cancelEvaluation(0); }

void resetExecution() {
    Execution& run = execution();
    run.blocking.clear();
    run.state = NonBlockingState::Idle;
    run.result.clear();
}

void executeCommand(ApiConnection& connection, HostString command, bool nonBlocking) {
    Execution& run = execution();
    const bool isKill = command.compare(wire::kKill, 1) == 0;
    const bool isQuery = command.compare(wire::kQuery, 1) == 0;
    if (isKill && (run.state == NonBlockingState::Running || run.state == NonBlockingState::Ended)) {
        ULVO_MESSAGE().status("Kill command is not implemented yet.\n");
        if (run.state == NonBlockingState::Running) {
            // The state first: a command not started yet ends at once.
            run.state = NonBlockingState::Cancelled;
            cancelEvaluation(run.nonBlockingEvaluation);
        } else {
            run.state = NonBlockingState::Idle;
            run.result.clear();
        }
        return;
    }
    if (isQuery) {
        if (run.state == NonBlockingState::Ended) {
            run.state = NonBlockingState::Idle;
            putpkt(connection, std::move(run.result));
            run.result.clear();
        } else if (run.state == NonBlockingState::Running) {
            sendReply(connection, acknowledgement(command));
        }
        return;
    }
    // Busy, or an evaluation given up by Kill has not ended yet: nothing may
    // evaluate in the interpreter meanwhile.
    if (run.state != NonBlockingState::Idle) return refuse(command);
    start(connection, command, nonBlocking);
}

}  // namespace QorSocketApi
