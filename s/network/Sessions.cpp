#include "network/Sessions.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "host/MessageReporter.h"
#include "host/ThreadCheck.h"
#include "host/TokenParser.h"
#include "interpreter/Evaluation.h"
#include "network/CommandExecution.h"
#include "network/NetworkState.h"
#include "network/PacketFraming.h"
#include "wire/RequestText.h"
#include "wire/SessionText.h"
#include "wire/WireMessages.h"

namespace QorSocketApi {
namespace {

// A session's job from its acceptance until its result has been handed on.
struct Job {
    std::uint64_t run = 0;
    ConnectionId connection = 0;
    std::string id;           // the client's id for it
    std::string client;       // its session's client name
    std::string peer;         // host:port of its client
    bool submitted = false;   // acknowledged at once; the host's events are served inside it
    bool keep = false;        // survives its connection's end; its result is kept for a query
    double deadline = 0;      // seconds it may run; 0: no limit
    bool timedOut = false;    // cancelled at its deadline
    bool orphaned = false;    // its connection has closed
    bool lent = false;        // its connection's socket is lent to the interpreter's thread for its result
    std::size_t scriptBytes = 0;     // its script's length, counted in the book's queued (and kept) bytes
    std::uint64_t unreadDropped = 0;  // output dropped at its end because its client had not read enough
    std::shared_ptr<JobOutput> output;
    Clock::time_point lastSent;  // when output was last sent
    bool sendDue = false;        // output waits until dueAt
    bool awaitingWritable = false;  // output waits until the client has taken what went before
    Clock::time_point dueAt;
};

// A kept job's result, for the query that collects it.
struct KeptResult {
    std::uint64_t run;
    session::JobResult result;
    std::size_t bytes;  // the result's texts, counted in the book's keptResultBytes
};

// Everything here belongs to the network thread. Allocated once and never
// destroyed, like the rest of the network thread's state.
struct SessionBook {
    std::map<std::uint64_t, Job> jobs;  // by run
    std::deque<KeptResult> kept;        // oldest first
    std::size_t deadlineJobs = 0;       // how many of jobs have a deadline
    std::size_t submittedJobs = 0;      // how many of jobs were submitted
    std::size_t outputDue = 0;          // how many of jobs have output waiting for its time
    // What the host holds for sessions, bounded below: the scripts of jobs
    // not ended, the packets of requests held by their connections, the
    // keep='1' jobs not ended and their scripts, the kept results' texts.
    std::size_t queuedBytes = 0;
    std::size_t heldBytes = 0;
    std::size_t keptJobs = 0;
    std::size_t keptJobBytes = 0;
    std::size_t keptResultBytes = 0;
};

SessionBook& book() {
    static auto* state = new SessionBook;
    return *state;
}

// Output of a chatty job goes at most this often; output after a pause goes at once.
constexpr auto kOutputInterval = std::chrono::milliseconds(200);
// Output that does not end a line waits this long for the rest of it (Tcl's
// puts writes a line and its line end separately).
constexpr auto kLineWait = std::chrono::milliseconds(20);
// How often a job's deadline is looked at while one waits to start.
constexpr int kDeadlineCheckMs = 20;
// Output packets a client may have not taken before a job's further output
// waits with the job.
constexpr std::size_t kOutboxHeld = 1 << 20;
// Results of kept jobs held at most, in count and in bytes of their texts;
// the oldest goes first.
constexpr std::size_t kKeptResults = 64;
constexpr std::size_t kKeptResultBytes = std::size_t{64} << 20;
// keep='1' jobs not ended, host-wide: at most this many, and their scripts
// at most this many packet limits.
constexpr std::size_t kKeptJobs = 256;
constexpr std::size_t kKeptJobPackets = 64;
// The scripts of session jobs not ended and the requests held, host-wide:
// at most this many packet limits.
constexpr std::size_t kQueuedPackets = 256;

constexpr char kSyntax[] = "The request is not a well-formed command element.";
constexpr char kNoId[] = "The request has no valid id.";
constexpr char kBadDeadline[] = "The deadline must be a number of seconds above 0 and at most 31536000.";
constexpr char kInSession[] = "This connection is in a session already.";

std::size_t packetLimit() { return maxPacketSize.load(std::memory_order_relaxed); }

// What a session's client may leave unread: about one job's output limit.
// A host that set no output limit lets every job's output through whole,
// to a client that reads slowly as well as to one that reads fast: it has
// chosen to hold what its jobs write.
std::size_t unreadLimit() {
    const std::size_t limit = maxOutputSize.load(std::memory_order_relaxed);
    if (limit == 0) return SIZE_MAX;
    return limit < kOutboxHeld ? kOutboxHeld : limit;
}

std::string keptFullMessage() {
    return "The host keeps at most " + std::to_string(kKeptJobs) + " jobs with keep='1' (" +
           std::to_string(kKeptJobPackets * packetLimit()) + " bytes of scripts) until they end.";
}
std::string queueFullMessage() {
    return "The host holds at most " + std::to_string(kQueuedPackets * packetLimit()) +
           " bytes of scripts waiting to run.";
}

// Every packet of a session goes this way. While the connection's socket is
// lent for a result, the loan is taken back first; when the interpreter's
// thread has begun to send on it, the packet waits for the rest of that
// result.
void send(ApiConnection& connection, std::string packet) {
    if (connection.loan) {
        if (connection.loan->revoke()) {
            connection.session->deferred += packet;
            return;
        }
        connection.loan.reset();
    }
    putpkt(connection, std::move(packet));
}

void reject(ApiConnection& connection, const std::string& id, const char* reason, const std::string& message) {
    send(connection, session::rejectedPacket(id, reason, message));
}

std::string attributeOf(const RequestText& request, const char* name, bool* present = nullptr) {
    const char* value = request.element ? request.element->attribute(name) : nullptr;
    if (present != nullptr) *present = value != nullptr;
    return value != nullptr ? std::string(value) : std::string();
}

// A run number as the client wrote it: decimal digits only.
bool parseRun(const std::string& text, std::uint64_t* run) {
    if (text.empty() || text.size() > 19) return false;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    *run = value;
    return value != 0;
}

bool parseDeadline(const std::string& text, double* seconds) {
    if (text.empty()) return false;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (end == nullptr || *end != '\0' || !std::isfinite(value) || value <= 0 || value > session::kMaxDeadline) {
        return false;
    }
    // Only plain decimal numbers: no hexadecimal, no exponent, no blanks.
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || c == '.')) return false;
    }
    *seconds = value;
    return true;
}

std::string outputPackets(const Job& job, std::vector<OutputPiece> pieces) {
    std::string packets;
    for (const OutputPiece& piece : pieces) {
        std::string attributes;
        session::appendAttribute(attributes, "id", job.id);
        if (piece.kind == OutputPiece::Kind::Progress) {
            char fraction[32];
            std::snprintf(fraction, sizeof fraction, "%.4g", piece.fraction);
            session::appendAttribute(attributes, "fraction", std::string(fraction));
            session::appendTextElement(packets, "progress", attributes, piece.text);
        } else {
            session::appendAttribute(attributes, "stream",
                                     std::string(piece.kind == OutputPiece::Kind::Stderr ? "stderr" : "stdout"));
            session::appendTextElement(packets, "output", attributes, piece.text);
        }
        packets.push_back('\n');
    }
    return packets;
}

void setDue(Job& job, bool due) {
    if (job.sendDue == due) return;
    job.sendDue = due;
    if (due) {
        ++book().outputDue;
    } else {
        --book().outputDue;
    }
}

// Sends what the job has written since the last time. While the client has
// not taken what went before, the output stays with the job (within its
// limit) instead of piling up as packets; last: the job has ended, and all
// of it goes, except what would leave the client more than unreadLimit()
// not read: that is dropped and counted, so that a client that does not
// read holds about that much, however many of its jobs end.
void sendOutput(Job& job, bool last = false) {
    setDue(job, false);
    job.awaitingWritable = false;
    job.lastSent = Clock::now();
    ApiConnection* connection = job.orphaned ? nullptr : connections().connection(job.connection);
    bool more = true;
    while (more) {
        const std::size_t unread = connection != nullptr ? connection->outbox.size() - connection->sent : 0;
        if (connection != nullptr && !last && unread > kOutboxHeld) {
            // Goes on once the client has taken it (sessionWritable).
            job.awaitingWritable = true;
            break;
        }
        std::vector<OutputPiece> pieces = job.output->take(kOutboxHeld, &more);
        if (pieces.empty()) break;
        if (connection == nullptr) continue;
        if (unread > unreadLimit()) {
            for (const OutputPiece& piece : pieces) job.unreadDropped += piece.text.size();
            continue;
        }
        send(*connection, outputPackets(job, std::move(pieces)));
    }
    if (connection != nullptr) connections().refresh(*connection);
}

// A job wrote output while none was waiting: a whole line goes now, or at
// the next send time when output went moments ago; part of a line waits a
// moment for its end.
void outputArrived(std::uint64_t run, bool lineEnded) {
    const auto found = book().jobs.find(run);
    if (found == book().jobs.end()) return;
    Job& job = found->second;
    const Clock::time_point now = Clock::now();
    Clock::time_point due = job.lastSent + kOutputInterval;
    if (!lineEnded && due < now + kLineWait) due = now + kLineWait;
    if (due <= now) return sendOutput(job);
    setDue(job, true);
    job.dueAt = due;
}

std::size_t textBytes(const session::JobResult& result) {
    return result.elements.size() + result.value.size() + result.message.size() + result.code.size() +
           result.info.size();
}

// The newest result is kept even when it alone is over the bytes bound.
void keep(std::uint64_t run, session::JobResult result) {
    SessionBook& state = book();
    const std::size_t bytes = textBytes(result);
    state.kept.push_back({run, std::move(result), bytes});
    state.keptResultBytes += bytes;
    while (state.kept.size() > 1 &&
           (state.kept.size() > kKeptResults || state.keptResultBytes > kKeptResultBytes)) {
        state.keptResultBytes -= state.kept.front().bytes;
        state.kept.pop_front();
    }
}

void forget(Job& job) {
    SessionBook& state = book();
    setDue(job, false);
    if (job.deadline > 0) --state.deadlineJobs;
    if (job.submitted) --state.submittedJobs;
    state.queuedBytes -= job.scriptBytes;
    if (job.keep) {
        --state.keptJobs;
        state.keptJobBytes -= job.scriptBytes;
    }
    state.jobs.erase(job.run);
}

void startSessionJob(ApiConnection& connection, const HostString& packet, const RequestText& request,
                     const std::string& id, bool submitted) {
    SessionState& session = *connection.session;
    const auto existing = session.jobs.find(id);
    if (existing != session.jobs.end() && connection.loan && connection.loan->wasUsed()) {
        const auto job = book().jobs.find(existing->second);
        if (job != book().jobs.end() && job->second.lent) {
            // Its client has the result already; the end reaches this thread in moments.
            session.stalled = packet;
            return;
        }
    }
    if (existing != session.jobs.end()) {
        return reject(connection, id, "duplicate",
                      "The id '" + id + "' names a request of this connection that has not been answered.");
    }
    bool hasDeadline = false;
    const std::string deadlineText = attributeOf(request, "deadline", &hasDeadline);
    double deadline = 0;
    if (hasDeadline && !parseDeadline(deadlineText, &deadline)) return reject(connection, id, "deadline", kBadDeadline);
    const bool echo = attributeOf(request, "echo") == "1";
    const bool keepIt = submitted && attributeOf(request, "keep") == "1";
    SessionBook& state = book();
    const std::size_t scriptBytes = request.command.length();
    if (keepIt && (state.keptJobs >= kKeptJobs || state.keptJobBytes + scriptBytes > kKeptJobPackets * packetLimit())) {
        return reject(connection, id, "kept", keptFullMessage());
    }
    if (state.queuedBytes + state.heldBytes + scriptBytes > kQueuedPackets * packetLimit()) {
        return reject(connection, id, "full", queueFullMessage());
    }

    const std::uint64_t run = reserveEvaluation();
    Job& job = book().jobs[run];
    job.run = run;
    job.connection = connection.id;
    job.id = id;
    job.client = session.client;
    job.peer = connection.peerHost + ":" + std::to_string(connection.peerPort);
    job.keep = keepIt;
    job.submitted = submitted;
    job.deadline = deadline;
    job.scriptBytes = scriptBytes;
    state.queuedBytes += scriptBytes;
    if (keepIt) {
        ++state.keptJobs;
        state.keptJobBytes += scriptBytes;
    }
    if (deadline > 0) ++book().deadlineJobs;
    if (submitted) ++book().submittedJobs;
    job.output = std::make_shared<JobOutput>(maxOutputSize.load(std::memory_order_relaxed), [run](bool lineEnded) {
        connections().post([run, lineEnded] { outputArrived(run, lineEnded); });
    });
    // A lone blocking job may have its result sent at once from the
    // interpreter's thread, as a blocking reply of version 1.0 is.
    std::shared_ptr<ReplyLoan> loan;
    if (!submitted && session.jobs.empty() && !connection.outputPending() && !connection.loan &&
        session.deferred.empty()) {
        loan = std::make_shared<ReplyLoan>(connection.fd);
        connection.loan = loan;
        job.lent = true;
    }
    session.jobs[id] = run;
    ULVO_MESSAGE().status("\n\n******       Command is  =  %s        ************\n", request.command.c_str());
    if (submitted) send(connection, session::acceptedPacket(id, run));
    startJob(connection, run, request.command, job.output, echo, submitted, std::move(loan), id);
}

// The job a query or a cancel names: job='ID' (this connection's) or
// run='N' (any); named is the text as given.
struct JobTarget {
    bool byJob = false;
    std::string named;
    std::uint64_t run = 0;  // 0: none known by that name
};

JobTarget targetOf(const ApiConnection& connection, const RequestText& request) {
    JobTarget target;
    bool byRun = false;
    const std::string jobId = attributeOf(request, "job", &target.byJob);
    const std::string runText = attributeOf(request, "run", &byRun);
    target.named = target.byJob ? jobId : runText;
    if (target.byJob) {
        const auto found = connection.session->jobs.find(jobId);
        if (found != connection.session->jobs.end()) target.run = found->second;
    } else if (byRun && !parseRun(runText, &target.run)) {
        target.run = 0;
    }
    return target;
}

void rejectUnknown(ApiConnection& connection, const std::string& id, const std::string& named) {
    reject(connection, id, "unknown", "No job '" + named + "' is known here.");
}

// The query of a job: its state while it is under way, its result once a
// kept job has ended.
void query(ApiConnection& connection, const RequestText& request, const std::string& id) {
    const JobTarget target = targetOf(connection, request);
    const std::uint64_t run = target.run;
    if (run != 0 && book().jobs.count(run) != 0) {
        const RunningEvaluation now = runningEvaluation(false);
        return send(connection, session::jobPacket(id, run, now.evaluation == run));
    }
    if (run != 0 && !target.byJob) {
        auto& kept = book().kept;
        for (auto it = kept.begin(); it != kept.end(); ++it) {
            if (it->run != run) continue;
            const std::string packet = session::resultPacket(id, std::to_string(run), run, it->result);
            book().keptResultBytes -= it->bytes;
            kept.erase(it);
            return send(connection, packet);
        }
    }
    rejectUnknown(connection, id, target.named);
}

std::size_t cancelRun(std::uint64_t run, const char* v1Why) {
    const auto found = book().jobs.find(run);
    if (found == book().jobs.end()) {
        // Another client's command of version 1.0.
        if (!evaluationRequester(run, nullptr)) return 0;
        cancelEvaluation(run, v1Why);
        return 1;
    }
    cancelEvaluation(run);
    return 1;
}

void cancel(ApiConnection& connection, const RequestText& request, const std::string& id) {
    const JobTarget target = targetOf(connection, request);
    std::size_t count = 0;
    if (target.byJob && target.named == "*") {
        std::vector<std::uint64_t> runs;
        for (const auto& entry : connection.session->jobs) runs.push_back(entry.second);
        for (const std::uint64_t run : runs) count += cancelRun(run, nullptr);
    } else if (target.byJob) {
        if (target.run == 0) return rejectUnknown(connection, id, target.named);
        count = cancelRun(target.run, nullptr);
    } else {
        if (target.run == 0) return rejectUnknown(connection, id, target.named);
        count = cancelRun(target.run, "The command was cancelled by another client.");
        if (count == 0) return rejectUnknown(connection, id, target.named);
    }
    send(connection, session::cancellingPacket(id, count));
}

std::string seconds(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

std::string statusPacket(const std::string& id) {
    const HostStatus status = hostStatus();
    std::string out = "<status";
    session::appendAttribute(out, "id", id);
    session::appendAttribute(out, "state", std::string(status.busy ? "busy" : "idle"));
    session::appendAttribute(out, "connections", status.connections);
    session::appendAttribute(out, "sessions", status.sessions);
    session::appendAttribute(out, "queued", status.queued);
    session::appendAttribute(out, "served", status.served);
    session::appendAttribute(out, "uptime", seconds(status.uptime));
    if (!status.busy) {
        out.append("/>\n");
        return out;
    }
    out.push_back('>');
    std::string attributes;
    session::appendAttribute(attributes, "run", status.running.evaluation);
    session::appendAttribute(attributes, "peer", status.peer);
    session::appendAttribute(attributes, "client", status.client);
    session::appendAttribute(attributes, "seconds", seconds(status.running.seconds));
    session::appendTextElement(out, "running", attributes, status.running.head);
    out.append("</status>\n");
    return out;
}

}  // namespace

bool asksForSession(const HostString& command) {
    if (!sessionsEnabled.load(std::memory_order_relaxed)) return false;
    HostString work(command);
    const HostString keyword = TokenParser::takeToken(work, ' ', HostString(""));
    return keyword.compare(session::kKeyword, 1) == 0;
}

void openSession(ApiConnection& connection, const HostString& command) {
    HostString work(command);
    TokenParser::takeToken(work, ' ', HostString(""));
    std::string client = work.c_str() != nullptr ? work.str() : std::string();
    // The name is the rest of the text, without blanks around it.
    const std::size_t first = client.find_first_not_of(" \t\n");
    const std::size_t last = client.find_last_not_of(" \t\n");
    client = first == std::string::npos ? std::string() : client.substr(first, last - first + 1);
    connection.session = std::make_unique<SessionState>();
    connection.session->client = client;
    ULVO_MESSAGE().status("Opened a session for the ULVO remote connection from %s on port %d.\n",
                          connection.peerHost.c_str(), connection.peerPort);
    send(connection, session::openingPacket(client, connection.link->tclVersion));
}

namespace {

// True when the request must wait behind the connection's held requests: a
// job request while its jobs are at their limit or others wait, a query or
// cancel that names a job request held (job='*' names them all).
bool waitsBehindHeld(const ApiConnection& connection, const RequestText& request, const std::string& kind,
                     bool isJob) {
    const SessionState& session = *connection.session;
    if (isJob) return !session.held.empty() || session.jobs.size() >= kMaxOutstandingJobs;
    if (session.held.empty() || (kind != session::kQuery && kind != session::kCancel)) return false;
    bool byJob = false;
    const std::string named = attributeOf(request, "job", &byJob);
    if (!byJob) return false;
    if (named == "*") return true;
    for (const SessionState::HeldRequest& held : session.held) {
        if (held.job == named) return true;
    }
    return false;
}

void holdRequest(ApiConnection& connection, const HostString& packet, const std::string& id, bool isJob) {
    SessionState& session = *connection.session;
    SessionBook& state = book();
    const std::size_t bytes = packet.length();
    if (state.queuedBytes + state.heldBytes + bytes > kQueuedPackets * packetLimit()) {
        return reject(connection, id, "full", queueFullMessage());
    }
    session.held.push_back({packet, isJob ? id : std::string()});
    session.heldBytes += bytes;
    state.heldBytes += bytes;
}

// resumed: the request was held, and its turn has come.
void handleSessionRequest(ApiConnection& connection, const HostString& packet, bool resumed) {
    const RequestText request = parseRequest(packet);
    if (!request.wellFormed) return reject(connection, "", "syntax", kSyntax);
    bool hasId = false;
    const std::string id = attributeOf(request, "id", &hasId);
    const std::string kind = attributeOf(request, "type");
    if (request.handshake) return reject(connection, id, "handshake", kInSession);
    if (!session::validId(id)) return reject(connection, id, "id", kNoId);
    const bool isJob = kind == session::kEval || kind == session::kSubmit;
    if (!resumed && waitsBehindHeld(connection, request, kind, isJob)) {
        return holdRequest(connection, packet, id, isJob);
    }
    if (isJob) return startSessionJob(connection, packet, request, id, kind == session::kSubmit);
    const bool asksState = kind == session::kQuery || kind == session::kCancel || kind == session::kStatus;
    if (asksState && connection.loan) {
        // The answer tells the state of the jobs as the client will have
        // seen it: when the interpreter's thread has begun to send a result
        // on the lent socket, that job has ended for the client though this
        // thread has not heard of it yet, so the request waits for its end.
        // Otherwise the socket is taken back now, as the answer's packet
        // would take it.
        if (connection.loan->revoke()) {
            connection.session->stalled = packet;
            return;
        }
        connection.loan.reset();
    }
    if (kind == session::kQuery) return query(connection, request, id);
    if (kind == session::kCancel) return cancel(connection, request, id);
    if (kind == session::kStatus) return send(connection, statusPacket(id));
    reject(connection, id, "kind", "Unknown request kind '" + kind + "'.");
}

// The held requests whose turn has come: job requests while the connection
// is below its limit, the others at once.
void resumeHeld(ApiConnection& connection) {
    SessionState* session = connection.session.get();
    while (session != nullptr && !connection.closed() && !session->stalled && !session->held.empty() &&
           (session->held.front().job.empty() || session->jobs.size() < kMaxOutstandingJobs)) {
        const SessionState::HeldRequest next = std::move(session->held.front());
        session->held.pop_front();
        session->heldBytes -= next.packet.length();
        book().heldBytes -= next.packet.length();
        handleSessionRequest(connection, next.packet, true);
    }
}

void dropHeld(SessionState& session) {
    book().heldBytes -= session.heldBytes;
    session.held.clear();
    session.heldBytes = 0;
}

}  // namespace

void handleSessionPacket(ApiConnection& connection, const HostString& packet) {
    QORSOCKETAPI_CHECK_THREAD(onNetworkThread(), "network thread");
    handleSessionRequest(connection, packet, false);
}

void refuseLongSessionRequest(ApiConnection& connection) {
    reject(connection, "", "toolong",
           "The request is longer than the " + std::to_string(maxPacketSize.load(std::memory_order_relaxed)) +
               " bytes a request may hold.");
}

namespace {
// The request that waited for its id's job to end.
void resumeStalled(ApiConnection& connection) {
    if (!connection.session || !connection.session->stalled || connection.closed()) return;
    const HostString packet = std::move(*connection.session->stalled);
    connection.session->stalled.reset();
    handleSessionPacket(connection, packet);
}
}  // namespace

void sessionJobEnded(EvaluationOutcome& outcome) {
    QORSOCKETAPI_CHECK_THREAD(onNetworkThread(), "network thread");
    SessionBook& state = book();
    const auto found = state.jobs.find(outcome.evaluation);
    if (found == state.jobs.end()) return;
    Job& job = found->second;
    session::JobResult& result = outcome.job;
    if (job.timedOut && result.status == session::JobResult::Status::Cancelled) {
        result.status = session::JobResult::Status::Timeout;
        result.message = session::timeoutMessage(job.deadline);
        result.code = session::kTimeoutCode;
    }
    ApiConnection* connection = job.orphaned ? nullptr : connections().connection(job.connection);
    if (connection != nullptr && job.lent && connection->loan) {
        // The socket is the network thread's alone again.
        connection->loan->revoke();
        connection->loan.reset();
    }
    if (connection != nullptr) {
        if (outcome.sendFailed) {
            ULVO_MESSAGE().error("putpkt write error\n");
            closeConnection(*connection);
        } else if (!outcome.reply.empty()) {
            // Built, and maybe sent in part, on the interpreter's thread;
            // what waited for it follows.
            std::string rest = outcome.reply.substr(outcome.sent);
            rest += connection->session->deferred;
            connection->session->deferred.clear();
            putpkt(*connection, std::move(rest));
        } else {
            sendOutput(job, true);
            if (const std::uint64_t dropped = job.output->dropped() + job.unreadDropped) {
                send(*connection, session::droppedPacket(job.id, dropped));
            }
            send(*connection, session::resultPacket(job.id, std::string(), job.run, result));
        }
        connection->session->jobs.erase(job.id);
        resumeStalled(*connection);
        resumeHeld(*connection);
        // Its interpreter has gone: the connection ends once its last job's
        // result is out.
        if (!connection->link->isAlive() && connection->session->jobs.empty()) closeAfterReply(*connection);
        connections().refresh(*connection);
    } else if (job.keep) {
        keep(job.run, std::move(result));
    }
    forget(job);
}

void sessionWritable(ApiConnection& connection) {
    if (!connection.session || connection.outputPending()) return;
    std::vector<std::uint64_t> waiting;
    for (const auto& entry : connection.session->jobs) {
        const auto found = book().jobs.find(entry.second);
        if (found != book().jobs.end() && found->second.awaitingWritable) waiting.push_back(entry.second);
    }
    for (const std::uint64_t run : waiting) {
        const auto found = book().jobs.find(run);
        if (found != book().jobs.end()) sendOutput(found->second);
    }
}

void sessionConnectionClosed(ApiConnection& connection) {
    QORSOCKETAPI_CHECK_THREAD(onNetworkThread(), "network thread");
    if (!connection.session) return;
    std::vector<std::uint64_t> cancelled;
    for (auto& entry : book().jobs) {
        Job& job = entry.second;
        if (job.connection != connection.id || job.orphaned) continue;
        job.orphaned = true;
        if (!job.keep) cancelled.push_back(job.run);
    }
    connection.session->jobs.clear();
    // Requests not taken yet are not answered.
    dropHeld(*connection.session);
    for (const std::uint64_t run : cancelled) cancelEvaluation(run);
}

int sessionTimeout() {
    SessionBook& state = book();
    if (state.jobs.empty()) return -1;
    const Clock::time_point now = Clock::now();
    long wait = -1;
    for (const auto& entry : state.jobs) {
        if (state.outputDue == 0) break;
        const Job& job = entry.second;
        if (!job.sendDue) continue;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(job.dueAt - now);
        const long ms = left.count() < 1 ? 1 : static_cast<long>(left.count());
        if (wait < 0 || ms < wait) wait = ms;
    }
    if (state.deadlineJobs > 0) {
        long ms = kDeadlineCheckMs;
        const RunningEvaluation running = runningEvaluation(false);
        const auto found = state.jobs.find(running.evaluation);
        if (found != state.jobs.end() && found->second.deadline > 0 && !found->second.timedOut) {
            const double left = found->second.deadline - running.seconds;
            ms = left <= 0 ? 1 : static_cast<long>(std::ceil(left * 1000.0));
            if (ms > kDeadlineCheckMs * 50) ms = kDeadlineCheckMs * 50;
        }
        if (wait < 0 || ms < wait) wait = ms;
    }
    return static_cast<int>(wait);
}

void runSessionTimers() {
    SessionBook& state = book();
    if (state.jobs.empty()) return;
    const Clock::time_point now = Clock::now();
    for (auto& entry : state.jobs) {
        if (state.outputDue == 0) break;
        Job& job = entry.second;
        if (job.sendDue && now >= job.dueAt) sendOutput(job);
    }
    if (state.deadlineJobs == 0) return;
    const RunningEvaluation running = runningEvaluation(false);
    const auto found = state.jobs.find(running.evaluation);
    if (found == state.jobs.end()) return;
    Job& job = found->second;
    if (job.deadline <= 0 || job.timedOut || running.seconds < job.deadline) return;
    job.timedOut = true;
    ULVO_MESSAGE().status("A session's job ran past its deadline of %g s: it is cancelled.\n", job.deadline);
    cancelEvaluation(job.run);
}

bool submittedJobUnderWay() { return book().submittedJobs > 0; }

HostStatus hostStatus() {
    HostStatus status;
    status.running = runningEvaluation();
    status.busy = status.running.evaluation != 0;
    const std::size_t underWay = evaluationsUnderWay();
    status.queued = underWay > 0 && status.busy ? underWay - 1 : underWay;
    status.served = evaluationsServed();
    connections().countConnections(&status.connections, &status.sessions);
    status.uptime = std::chrono::duration<double>(Clock::now() - connections().startedAt()).count();
    if (status.busy) {
        ConnectionId requester = 0;
        if (evaluationRequester(status.running.evaluation, &requester)) {
            if (ApiConnection* connection = connections().connection(requester)) {
                status.peer = connection->peerHost + ":" + std::to_string(connection->peerPort);
                if (connection->session) status.client = connection->session->client;
            }
        }
        const auto found = book().jobs.find(status.running.evaluation);
        if (status.peer.empty() && found != book().jobs.end()) {
            status.peer = found->second.peer;
            status.client = found->second.client;
        }
    }
    return status;
}

void resetSessions() { book() = SessionBook(); }

}  // namespace QorSocketApi
