#include "protocol/CommandExecution.h"

#include <cstdint>
#include <string>

#include "host/MessageReporter.h"
#include "protocol/Evaluation.h"
#include "protocol/TextEncoding.h"
#include "protocol/WireMessages.h"
#include "server/NetworkLoop.h"
#include "server/PacketFraming.h"

namespace QorSocketApi {
namespace {

// The one evaluation of the module, from its acceptance to the delivery of
// its result. Network thread only.
enum class EvaluationState {
    Idle,       // nothing accepted, or the last result delivered (or given up)
    Running,    // evaluating on the interpreter's thread
    Ended,      // a non-blocking evaluation has ended; its result waits for a Query
    Cancelled,  // Kill stopped a non-blocking evaluation that has not ended yet
};

struct Execution {
    EvaluationState state = EvaluationState::Idle;
    bool blocking = false;
    std::uint64_t evaluation = 0;  // identity of the evaluation most recently accepted
    ConnectionId requester = 0;    // the connection a blocking reply goes to
    std::string result;            // Ended: the reply waiting for a Query
};

Execution& execution() {
    static Execution state;
    return state;
}

void reply(ApiConnection& connection, const HostString& text) { putpkt(connection, wireText(text.str())); }

void refuse(const HostString& command) {
    ULVO_MESSAGE().status("Already evaluating another command. This command (%s) will be ignored !\n",
                          command.c_str());
}

void onOutcome(EvaluationOutcome outcome) {
    Execution& run = execution();
    if (outcome.evaluation != run.evaluation || run.state == EvaluationState::Idle) return;
    if (run.state == EvaluationState::Cancelled || outcome.interpreterGone) {
        run.state = EvaluationState::Idle;
        run.result.clear();
        return;
    }
    if (run.blocking) {
        run.state = EvaluationState::Idle;
        if (ApiConnection* connection = networkLoop().connection(run.requester)) {
            putpkt(*connection, std::move(outcome.reply));
            networkLoop().refresh(*connection);
        }
        return;
    }
    run.state = EvaluationState::Ended;
    run.result = std::move(outcome.reply);
}

void start(ApiConnection& connection, const HostString& command, bool nonBlocking) {
    Execution& run = execution();
    setOutcomeHandler(onOutcome);
    run.state = EvaluationState::Running;
    run.blocking = !nonBlocking;
    run.requester = connection.id;
    ++run.evaluation;
    run.result.clear();
    if (nonBlocking) reply(connection, acknowledgement(command));
    EvaluationRequest request;
    request.evaluation = run.evaluation;
    request.link = connection.link;
    request.command = command.str();
    request.nonBlocking = nonBlocking;
    startEvaluation(std::move(request));
}

}  // namespace

bool evaluationHoldsRequests() {
    const Execution& run = execution();
    return run.state == EvaluationState::Running && run.blocking;
}

void cancelRunningEvaluation() { cancelEvaluation(0); }

void resetExecution() {
    Execution& run = execution();
    run.state = EvaluationState::Idle;
    run.result.clear();
}

void executeCommand(ApiConnection& connection, HostString command, bool nonBlocking) {
    Execution& run = execution();
    const bool isKill = command.compare(wire::kKill, 1) == 0;
    const bool isQuery = command.compare(wire::kQuery, 1) == 0;
    if (isKill && (run.state == EvaluationState::Running || run.state == EvaluationState::Ended)) {
        ULVO_MESSAGE().status("Kill command is not implemented yet.\n");
        if (run.state == EvaluationState::Running) {
            cancelEvaluation(run.evaluation);
            run.state = EvaluationState::Cancelled;
        } else {
            run.state = EvaluationState::Idle;
            run.result.clear();
        }
        return;
    }
    if (isQuery) {
        if (run.state == EvaluationState::Ended) {
            run.state = EvaluationState::Idle;
            putpkt(connection, std::move(run.result));
            run.result.clear();
        } else if (run.state == EvaluationState::Running) {
            reply(connection, acknowledgement(command));
        }
        return;
    }
    // Busy, or an evaluation given up by Kill has not ended yet: nothing may
    // evaluate in the interpreter meanwhile.
    if (run.state != EvaluationState::Idle) return refuse(command);
    start(connection, command, nonBlocking);
}

}  // namespace QorSocketApi
