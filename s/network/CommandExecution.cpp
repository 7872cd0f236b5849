#include "network/CommandExecution.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/MessageReporter.h"
#include "host/ThreadCheck.h"
#include "interpreter/Evaluation.h"
#include "wire/WireMessages.h"
#include "network/PacketFraming.h"

namespace QorSocketApi {
namespace {

// The module's evaluations, as the network thread sees them: one record per
// evaluation accepted and not yet done with, in the order accepted. Network
// thread only.
//
// Blocking commands are handed to the interpreter's thread as they come, a
// few ahead, and evaluated there one after the other, in order: the same as
// if each had waited for the one before. Anything whose answer depends on
// what those evaluations leave behind (a Query, Kill, a non-blocking command)
// waits until they have all ended. At most one non-blocking evaluation exists
// at a time, and it starts only when no blocking one is under way.
enum class EvaluationState {
    HandedOver,       // with the interpreter's thread: waiting there, or running
    CancelRequested,  // Kill asked it to stop (non-blocking); it has not ended yet
    Ended,            // a non-blocking one has ended; its reply waits for a Query
};

struct EvaluationRecord {
    std::uint64_t id;
    bool nonBlocking;
    ConnectionId requester;  // a blocking one's connection, where its reply goes; a session job's connection
    EvaluationState state;
    std::string reply;       // Ended: the reply for the Query that collects it
    bool session = false;    // a session's job (its own bookkeeping is in Sessions.cpp)
};

// A record goes when its reply has been handed to its connection (a
// blocking reply, or the Query that collects a non-blocking one), or when Kill
// gives up a non-blocking one that has ended or was stopped.
struct Execution {
    std::uint64_t lastEvaluation = 0;     // identity of the evaluation most recently accepted
    std::deque<EvaluationRecord> records; // accepted and not yet done with, in order
    std::size_t blockingCount = 0;        // how many of records are version 1.0 blocking commands
    std::size_t sessionCount = 0;         // how many of records are session jobs
    std::uint64_t served = 0;             // evaluations ended since the start

    EvaluationRecord* find(std::uint64_t id) {
        for (EvaluationRecord& record : records) {
            if (record.id == id) return &record;
        }
        return nullptr;
    }
    // The non-blocking evaluation, or null when there is none (idle).
    EvaluationRecord* nonBlocking() {
        for (EvaluationRecord& record : records) {
            if (record.nonBlocking) return &record;
        }
        return nullptr;
    }
    void remove(const EvaluationRecord* gone) {
        for (auto it = records.begin(); it != records.end(); ++it) {
            if (&*it != gone) continue;
            if (it->session) {
                --sessionCount;
            } else if (!it->nonBlocking) {
                --blockingCount;
            }
            records.erase(it);
            return;
        }
    }
};

// Blocking evaluations handed to the interpreter's thread at most at once.
constexpr std::size_t kBlockingAhead = 32;

// Allocated once and never destroyed: the network thread may still use it
// while the process's static objects are destroyed.
Execution& execution() {
    static auto* state = new Execution;
    return *state;
}

bool stoppedByKill() {
    const EvaluationRecord* record = execution().nonBlocking();
    return record != nullptr && record->state == EvaluationState::CancelRequested;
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
    connection.set(kInputEnded);
    closeConnection(connection);
}

// Blocking evaluations end in order, but one cancelled before it started is
// answered at once, ahead of those before it.
void endBlocking(EvaluationRecord& record, EvaluationOutcome& outcome) {
    const ConnectionId requester = record.requester;
    execution().remove(&record);
    ApiConnection* connection = connections().connection(requester);
    if (connection == nullptr) return;
    // The socket is the network thread's alone again.
    if (connection->loan) connection->loan->revoke();
    connection->loan.reset();
    connection->phase = Phase::Serving;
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
    // Its interpreter has gone: the connection ends once this reply is out.
    if (!connection->link->isAlive()) closeAfterReply(*connection);
    connections().refresh(*connection);
}

}  // namespace

namespace {

// Outcomes posted to the network thread and not yet taken there, in the
// order they ended, so that a batch of them costs one wake-up of the network
// thread and no allocation each. Guarded by mutex. Allocated once and never
// destroyed, like the execution state.
struct PostedOutcomes {
    std::mutex mutex;
    std::vector<EvaluationOutcome> outcomes;
    std::vector<EvaluationOutcome> taking;  // network thread only: the outcomes being ended
};

PostedOutcomes& posted() {
    static auto* state = new PostedOutcomes;
    return *state;
}

// Network thread: ends every outcome posted so far.
void takePostedOutcomes() {
    PostedOutcomes& state = posted();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.taking.swap(state.outcomes);
    }
    for (EvaluationOutcome& outcome : state.taking) evaluationEnded(std::move(outcome));
    state.taking.clear();
}

// Network thread: while open, the evaluations started are handed over
// together when it closes.
struct HandOver {
    bool open = false;
    std::vector<EvaluationRequest> requests;
};

HandOver& handOver() {
    static auto* state = new HandOver;
    return *state;
}

}  // namespace

void postOutcome(EvaluationOutcome outcome) {
    PostedOutcomes& state = posted();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.outcomes.push_back(std::move(outcome));
    }
    // The loop wakes for the first task of a turn only, and the first task
    // to run takes every outcome posted by then; the later ones find none.
    // One the loop refuses (it has stopped) leaves the outcome to the next
    // task after it starts again.
    connections().post(takePostedOutcomes);
}

void openHandOver() { handOver().open = true; }

void closeHandOver() {
    HandOver& state = handOver();
    state.open = false;
    if (!state.requests.empty()) startEvaluations(state.requests);
}

void evaluationEnded(EvaluationOutcome outcome) {
    QORSOCKETAPI_CHECK_THREAD(onNetworkThread(), "network thread");
    Execution& book = execution();
    EvaluationRecord* record = book.find(outcome.evaluation);
    if (record == nullptr) return;
    ++book.served;
    if (record->session) {
        book.remove(record);
        return connections().endSessionJob(outcome);
    }
    if (!record->nonBlocking) return endBlocking(*record, outcome);
    if (record->state == EvaluationState::CancelRequested) {
        ULVO_MESSAGE().status("The command stopped by Kill has ended; the commands that waited for it go on.\n");
        book.remove(record);
    } else if (record->state == EvaluationState::HandedOver) {
        // Also when it was not evaluated (its interpreter has gone): the
        // Query that collects it is told so.
        record->state = EvaluationState::Ended;
        record->reply = std::move(outcome.reply);
    }
}

namespace {

void start(ApiConnection& connection, const HostString& command, bool nonBlocking) {
    Execution& book = execution();
    EvaluationRequest request;
    request.evaluation = ++book.lastEvaluation;
    request.link = connection.link;
    request.command = command.str();
    request.nonBlocking = nonBlocking;
    book.records.push_back({request.evaluation, nonBlocking, connection.id, EvaluationState::HandedOver, {}});
    if (nonBlocking) {
        sendReply(connection, acknowledgement(command));
    } else {
        ++book.blockingCount;
        // Nothing is pending for the connection: the interpreter's thread may
        // send the reply itself, and the network thread leaves the socket
        // alone until the outcome is back.
        if (!connection.outputPending()) {
            connection.loan = std::make_shared<ReplyLoan>(connection.fd);
            request.replyLoan = connection.loan;
        }
        connection.phase = Phase::AwaitingReply;
    }
    if (handOver().open) {
        handOver().requests.push_back(std::move(request));
    } else {
        startEvaluation(std::move(request));
    }
}

}  // namespace

bool repliesOwed() { return execution().blockingCount > 0 || execution().sessionCount > 0; }

std::uint64_t reserveEvaluation() { return ++execution().lastEvaluation; }

void startJob(ApiConnection& connection, std::uint64_t run, const HostString& script,
              std::shared_ptr<JobOutput> output, bool echo, bool submitted, std::shared_ptr<ReplyLoan> loan,
              const std::string& id) {
    QORSOCKETAPI_CHECK_THREAD(onNetworkThread(), "network thread");
    Execution& state = execution();
    EvaluationRequest request;
    request.evaluation = run;
    request.link = connection.link;
    request.command = script.str();
    request.output = std::move(output);
    request.echo = echo;
    request.submitted = submitted;
    request.replyLoan = std::move(loan);
    request.sessionId = id;
    EvaluationRecord record{run, false, connection.id, EvaluationState::HandedOver, {}};
    record.session = true;
    state.records.push_back(std::move(record));
    ++state.sessionCount;
    startEvaluation(std::move(request));
}

bool evaluationRequester(std::uint64_t run, ConnectionId* requester) {
    const EvaluationRecord* record = execution().find(run);
    if (record == nullptr || record->state == EvaluationState::Ended) return false;
    if (requester != nullptr) *requester = record->requester;
    return true;
}

std::size_t evaluationsUnderWay() {
    std::size_t count = 0;
    for (const EvaluationRecord& record : execution().records) {
        if (record.state != EvaluationState::Ended) ++count;
    }
    return count;
}

std::uint64_t evaluationsServed() { return execution().served; }

bool nonBlockingUnderWay() {
    const EvaluationRecord* record = execution().nonBlocking();
    return record != nullptr && record->state == EvaluationState::HandedOver;
}

bool mayStartBlockingEvaluation() { return execution().blockingCount < kBlockingAhead; }

namespace {

bool isControl(const HostString& command) {
    return command.compare(wire::kKill, 1) == 0 || command.compare(wire::kQuery, 1) == 0;
}

}  // namespace

bool waitsForEvaluations(const HostString& command, bool nonBlocking) {
    const Execution& book = execution();
    if (isControl(command)) {
        // A session's job never holds Kill or Query: a non-blocking command
        // starts only once no job is under way, so every job there is was
        // handed over behind it and cannot end before it; waiting for the
        // jobs would wait for the very command Kill is to stop.
        return book.blockingCount > 0;
    }
    if (stoppedByKill()) return true;
    return nonBlocking && (book.blockingCount > 0 || book.sessionCount > 0);
}

bool mustWaitForEvaluations(const HostString& command, bool nonBlocking) {
    if (!waitsForEvaluations(command, nonBlocking)) return false;
    if (stoppedByKill() && !isControl(command)) {
        // Kill has stopped the non-blocking command, which unwinds within
        // moments; a command implemented in C that never returns to Tcl keeps
        // this one waiting.
        ULVO_MESSAGE().status("This command (%s) waits for the command stopped by Kill to end.\n", command.c_str());
    }
    return true;
}

void endForGoneInterpreter(ApiConnection& connection) {
    if (connection.closed()) return;
    ULVO_MESSAGE().status("Closed a ULVO remote connection: its server's interpreter has been deleted.\n");
    // A blocking command under way is answered when its outcome comes back,
    // and the connection ends then.
    if (connection.phase == Phase::AwaitingReply) return;
    // So are a session's jobs, each with its result packet (the error of an
    // interpreter gone, for those it did not finish): the last one closes.
    if (connection.session && !connection.session->jobs.empty()) return;
    if (connection.waiting) {
        sendReply(connection, failedResultReply(connection.waiting->command, wire::kInterpreterGone));
        connection.waiting.reset();
    }
    closeAfterReply(connection);
}

void cancelRunningEvaluation() { cancelEvaluation(0); }

void resetExecution() {
    Execution& book = execution();
    book.records.clear();
    book.blockingCount = 0;
    book.sessionCount = 0;
}

void executeCommand(ApiConnection& connection, HostString command, bool nonBlocking) {
    QORSOCKETAPI_CHECK_THREAD(onNetworkThread(), "network thread");
    Execution& book = execution();
    const bool isKill = command.compare(wire::kKill, 1) == 0;
    const bool isQuery = command.compare(wire::kQuery, 1) == 0;
    // The non-blocking evaluation in progress; none: idle.
    EvaluationRecord* current = book.nonBlocking();
    if (isKill && current != nullptr && current->state != EvaluationState::CancelRequested) {
        ULVO_MESSAGE().status("Kill command is not implemented yet.\n");
        if (current->state == EvaluationState::HandedOver) {
            // The state first: a command not started yet ends at once.
            current->state = EvaluationState::CancelRequested;
            cancelEvaluation(current->id);
        } else {
            book.remove(current);
        }
        return;
    }
    if (isQuery) {
        if (current != nullptr && current->state == EvaluationState::Ended) {
            std::string reply = std::move(current->reply);
            book.remove(current);
            putpkt(connection, std::move(reply));
        } else if (current != nullptr && current->state == EvaluationState::HandedOver) {
            sendReply(connection, acknowledgement(command));
        }
        return;
    }
    // Busy, or an evaluation given up by Kill has not ended yet: nothing may
    // evaluate in the interpreter meanwhile.
    if (current != nullptr) return refuse(command);
    start(connection, command, nonBlocking);
}

}  // namespace QorSocketApi
