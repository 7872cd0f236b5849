// The session side of ulvo::Client (docs/protocol.md, "Sessions"): requests
// with ids, host packets read one line at a time and routed to the job or
// request they answer.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "ReplyParser.h"
#include "SessionState.h"
#include "WireText.h"

namespace ulvo {

using session_wire::Node;

namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

constexpr char kSessionKeyword[] = "session";
// Equal to 365 * 86400 seconds. The message in deadlineText spells the same number out, so the two
// must change together.
constexpr double kMaxDeadlineSeconds = 31536000;

// A decimal the host reads: at most microseconds, no exponent.
std::string deadlineText(Seconds deadline) {
    const double seconds = deadline.count();
    // Written as a negated comparison so that NaN, for which every comparison is false, is refused
    // together with zero and negative values. The upper limit also stops infinity.
    if (!(seconds > 0) || seconds > kMaxDeadlineSeconds) {
        throw std::invalid_argument("a deadline must be above 0 and at most 31536000 seconds");
    }
    // The longest text that passes the check above is "31536000.000000", 15 characters, so the
    // buffer cannot be overrun.
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", seconds);
    // Trailing zeros go first, then a bare point: 2.5 prints as "2.500000" and becomes "2.5", 30
    // prints as "30.000000" and becomes "30". The loop halts at the point, so the zeros of a whole
    // number such as 30 survive.
    std::string out = text;
    while (out.back() == '0') out.pop_back();
    if (out.back() == '.') out.pop_back();
    // A positive value can still round to nothing at six places: 0.0000004 prints as "0.000000"
    // and is trimmed to "0".
    if (out == "0") throw std::invalid_argument("a deadline must be at least a microsecond");
    return out;
}

// The host sends 64-bit integers: "-9223372036854775808" is the longest.
constexpr std::size_t kMaxIntegerText = 20;
// A decimal the host writes ("0.25", "12.5"): anything longer is no number of its.
constexpr std::size_t kMaxDecimalText = 64;

// text as a 64-bit integer; nothing when it is none (or absurdly long, which
// is refused before any conversion).
std::optional<long long> integerText(const std::string& text) {
    if (text.empty() || text.size() > kMaxIntegerText) return std::nullopt;
    char* end = nullptr;
    // strtoll sets errno on overflow but never clears it, so an old error would otherwise make a
    // good number look out of range.
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // Conversion halts at the first character that does not fit, so "12x" leaves end at the "x"
    // and is refused.
    if (*end != '\0' || errno != 0) return std::nullopt;
    return value;
}

// Node::attribute gives an empty text for an absent attribute, so a missing number and a malformed
// one end in the same ProtocolError. Thrown within dispatch, it makes pump drop the connection;
// thrown by cancelJobs or status, which read their answer after pump has returned, it does not.
long long integerAttribute(const Node& node, const char* name) {
    const std::string text = node.attribute(name);
    const std::optional<long long> value = integerText(text);
    if (!value) {
        throw ProtocolError("unreadable packet from the host: '" + quotedText(node.name) + "' has no number " + name,
                            text);
    }
    return *value;
}

double decimalAttribute(const Node& node, const char* name) {
    const std::string text = node.attribute(name);
    char* end = nullptr;
    // An overlong text is not converted and leaves end null. The check below must therefore test
    // the size before it reads through end. It tests for an empty text as well, because strtod
    // leaves end at the terminator there, just as after a full conversion.
    const double value = text.size() > kMaxDecimalText ? 0 : std::strtod(text.c_str(), &end);
    if (text.empty() || text.size() > kMaxDecimalText || *end != '\0') {
        throw ProtocolError("unreadable packet from the host: '" + quotedText(node.name) + "' has no number " + name,
                            text);
    }
    return value;
}

// Where text may be cut at most limit bytes in: not inside a UTF-8 character.
std::size_t utf8CutAt(const std::string& text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    std::size_t at = limit;
    // text[at] is the first byte left out. While it is a continuation byte (binary 10xxxxxx) the
    // cut would split a character, so it moves back, at most three times, the most continuation
    // bytes a UTF-8 character has. For the bytes 61 C3 A9 and limit 2, A9 is a continuation byte,
    // so the cut moves to 1 and the two-byte character is left out whole. The result can be 0.
    for (int back = 0; back < 3 && at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; ++back) --at;
    return at;
}

// The valtype attribute chooses which type the value holds: a 64-bit integer, a list of texts, or
// plain text for any other valtype and for none at all.
Element readElement(const Node& node) {
    Element element;
    element.name = node.attribute("name");
    const std::string type = node.attribute("valtype");
    if (type == "int") {
        const std::optional<long long> value = integerText(node.text);
        if (!value) {
            throw ProtocolError("unreadable packet from the host: element '" + quotedText(element.name) +
                                    "' is no 64-bit integer",
                                node.text);
        }
        element.value = *value;
    } else if (type == "list") {
        std::vector<std::string> entries;
        // Each child gives one entry, in packet order and whatever its element name is.
        for (const Node& entry : node.children) entries.push_back(entry.text);
        element.value = std::move(entries);
    } else {
        element.value = node.text;
    }
    return element;
}

// A status not known here, or a missing one, counts as Error, so dispatch never takes an
// unfamiliar ending for success.
JobStatus readStatus(const std::string& text) {
    if (text == "ok") return JobStatus::Ok;
    if (text == "cancelled") return JobStatus::Cancelled;
    if (text == "timeout") return JobStatus::Timeout;
    return JobStatus::Error;
}

// What one packet says about why the host refused a request.
std::string rejectionText(const Node& rejected) {
    // A packet without text still yields a message: with reason "toolong" it is "rejected
    // (toolong)".
    return rejected.text.empty() ? "rejected (" + rejected.attribute("reason") + ")" : rejected.text;
}

}  // namespace

const std::string& Client::hostTclVersion() const {
    // The function returns a reference, so the empty value needs static lifetime. With a session
    // the reference points into session_ and is good only as long as that object lives.
    static const std::string none;
    return session_ ? session_->tcl : none;
}

const std::vector<std::string>& Client::hostFeatures() const {
    static const std::vector<std::string> none;
    return session_ ? session_->features : none;
}

// Returns true with session_ set and opened. Returns false with session_ still null, which is how
// the other calls know to speak version 1.0. Silence, a refusal of this client or an unexpected
// answer throws instead.
bool Client::openSession() {
    // A host that does not let this client in sends its refusal as soon as
    // it accepts the connection: the handshake of version 1.0 reads it.
    connection_.receive(Millis(0));
    if (!connection_.buffered().empty()) return false;
    const std::string request = std::string(kSessionKeyword) + " " + options_.clientId;
    connection_.send(handshakeRequest(request));
    const auto deadline = Clock::now() + options_.timeout;
    const char* silence = "no answer to the session handshake";
    // Two bytes tell a session line ("<s") from a reply of version 1.0 ("<r").
    while (connection_.buffered().size() < 2) {
        const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
        if (left.count() <= 0) {
            if (connection_.buffered().empty()) throw TimeoutError(std::string(silence));
            // One byte arrived but not a second: it is no session line yet, so readReply below
            // judges it with no time left.
            break;
        }
        if (!connection_.receive(left)) break;
    }
    // rfind with position 0 is a prefix test: it looks at the start of the buffer only.
    if (connection_.buffered().rfind("<s", 0) != 0) {
        const auto left = std::max(Millis(0), std::chrono::duration_cast<Millis>(deadline - Clock::now()));
        const Reply reply = readReply(request, request, left, silence);
        // The two refusals differ in the command attribute. An empty one means that the client
        // itself is turned away; one that names the request means only that the host does not know
        // the session handshake.
        if (reply.kind == ReplyKind::Refusal && reply.command.empty()) {
            throw RefusedError("the host refused this client: " + quotedText(reply.text), reply.text);
        }
        // No sessions here: the connection is unchanged, version 1.0 goes on.
        if (reply.kind == ReplyKind::Refusal) return false;
        throw ProtocolError("unexpected answer to the session handshake", lastReply_);
    }
    // The session must exist before pump runs, because dispatch writes the greeting's data into
    // it. If the greeting fails, it is removed again, so that a non-null session_ keeps meaning an
    // opened session.
    session_ = std::make_unique<Session>();
    try {
        // pump counts options_.timeout from here, in addition to the time already spent on the
        // first two bytes.
        pump([&] { return session_->opened; }, options_.timeout, silence);
    } catch (...) {
        session_.reset();
        throw;
    }
    return true;
}

// attributes goes into the tag as it is, so the caller supplies the leading space, the quotes and
// a value that needs no escaping; only text is escaped. dispatch routes answers by the returned
// id, so the caller must record it in jobs or ignored, or wait for it in answers, before the next
// pump.
std::string Client::sessionSend(const char* kind, const std::string& attributes, const std::string& text) {
    if (!connection_.isOpen()) throw ConnectionError("the connection is closed");
    const std::string id = std::to_string(++session_->lastId);
    connection_.send(std::string("<command type='") + kind + "' id='" + id + "'" + attributes + ">" +
                     escapeForRequest(text) + wire::kRequestEnd);
    return id;
}

// Everything that can be refused locally, the script's characters and the deadline, is checked
// before a byte is sent, so such a failure leaves no job behind.
std::string Client::startJob(const char* kind, const std::string& script, const RunOptions& how) {
    const std::string reason = unsendableReason(script);
    if (!reason.empty()) throw std::invalid_argument("cannot send the script: " + reason);
    std::string attributes;
    // The call's own deadline wins over the client's default; with neither, the attribute is left
    // out.
    if (const std::optional<Seconds> deadline = how.deadline ? how.deadline : options_.deadline) {
        attributes += " deadline='" + deadlineText(*deadline) + "'";
    }
    SessionJob job;
    job.script = script;
    job.partial.command = script;
    job.onOutput = how.onOutput ? how.onOutput : options_.onOutput;
    job.onProgress = how.onProgress ? how.onProgress : options_.onProgress;
    const std::string id = sessionSend(kind, attributes, script);
    // Entering the job after the send is early enough, since packets are handled only inside pump.
    // If the send throws, no entry is left that would wait for an answer.
    session_->jobs[id] = std::move(job);
    return id;
}

template <class Done>
void Client::pump(Done done, Millis timeout, const char* silence) {
    // done is asked before each packet. A condition that already holds returns without reading,
    // and one that becomes true leaves later packets in the buffer for the next call. Whole lines
    // in the buffer are handled before the deadline is looked at, so even a timeout of 0 works
    // through them. Packets of other jobs met on the way are filed under those jobs.
    const auto deadline = Clock::now() + timeout;
    // How many bytes at the start of the buffer are known to hold no line
    // end: each byte is looked at once, however slowly a long packet comes.
    std::size_t searched = 0;
    while (!done()) {
        const std::string& bytes = connection_.buffered();
        const std::size_t end = bytes.find('\n', searched);
        // With 100 bytes and no line end, the next search starts at byte 100. Once a line is found
        // it is taken off the front, so the search must start at 0 again.
        searched = end == std::string::npos ? bytes.size() : 0;
        if (end != std::string::npos && end > options_.maxReplyBytes) {
            throw outOfStep("unreadable packet from the host: it is longer than the limit of " +
                                std::to_string(options_.maxReplyBytes) + " bytes; the connection is closed",
                            bytes);
        }
        if (end != std::string::npos) {
            // The line end is taken too, so that the next packet starts the buffer, and then cut
            // off before parsing. The line is gone from the buffer before dispatch runs: if an
            // output or progress callback throws something other than a ProtocolError, the
            // connection stays as it is and a later pump goes on with the next packet.
            std::string line = connection_.take(end + 1);
            line.pop_back();
            try {
                dispatch(line);
            } catch (const ProtocolError&) {
                // A packet that says what no host says (a number that is
                // none): nothing after it can be trusted either.
                dropConnection();
                throw;
            }
            continue;
        }
        // The check above covers a finished line; this one covers a line still growing, so a
        // packet without an end cannot fill memory while it is awaited.
        if (bytes.size() > options_.maxReplyBytes) {
            throw outOfStep("unreadable packet from the host: it is longer than the limit of " +
                                std::to_string(options_.maxReplyBytes) + " bytes; the connection is closed",
                            bytes);
        }
        // Asked only when no whole line is left, so that packets received before the close still
        // reach their jobs. closingRefusal, set by dispatch, gives the caller the host's reason in
        // place of a bare connection error.
        if (!connection_.isOpen()) {
            if (const std::optional<std::string>& refusal = session_->closingRefusal) {
                throw RefusedError("the host refused the command: " + quotedText(*refusal), *refusal);
            }
            throw ConnectionError("the connection is closed");
        }
        const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
        if (left.count() <= 0) throw TimeoutError("no answer within " + session_wire::durationText(timeout) + ": " + silence);
        if (!connection_.receive(left)) {
            // Bytes left over at the close are the start of a packet that will never be finished;
            // an empty buffer means that the host closed between packets.
            if (!bytes.empty()) throw ProtocolError("the host closed the connection in the middle of a packet", bytes);
            throw ConnectionError("the host closed the connection");
        }
    }
}

// Handles one packet: the greeting fills session_, a packet with the id of a job changes that job,
// and other packets are kept in answers for the call that waits on their id.
void Client::dispatch(const std::string& line) {
    std::string problem;
    std::optional<Node> parsed = session_wire::parsePacket(line, &problem);
    if (!parsed) throw outOfStep("unreadable packet from the host: " + problem + "; the connection is closed", line);
    Node& packet = *parsed;
    const std::string id = packet.attribute("id");
    if (packet.name == "session") {
        session_->opened = true;
        session_->tcl = packet.attribute("tcl");
        const std::string features = packet.attribute("features");
        for (std::size_t from = 0; from < features.size();) {
            const std::size_t space = features.find(' ', from);
            const std::size_t to = space == std::string::npos ? features.size() : space;
            // Empty names are skipped, so "a  b" with two spaces gives "a" and "b".
            if (to > from) session_->features.push_back(features.substr(from, to - from));
            from = to + 1;
        }
        return;
    }
    // The host closes the connection after this one: what comes next is that refusal.
    if (packet.name == "rejected" && packet.attribute("reason") == "toolong") {
        // The text is copied, not moved, because the packet goes on to the routing below. If its
        // id is that of a job, the job is marked rejected as well and its waiter sees that first;
        // other waiters find the closed connection in pump.
        session_->closingRefusal = packet.text;
        connection_.close();
    }
    const auto found = session_->jobs.find(id);
    if (found == session_->jobs.end() || (packet.name != "output" && packet.name != "dropped" &&
                                          packet.name != "progress" && packet.name != "result" &&
                                          packet.name != "accepted" && packet.name != "rejected")) {
        // An answer to a request that is no job (or to one nobody waits for).
        if (session_->ignored.erase(id) == 0) session_->answers[id] = std::move(packet);
        return;
    }
    SessionJob& job = found->second;
    if (packet.name == "output") {
        OutputChunk chunk{packet.attribute("stream") == "stderr" ? OutputStream::Stderr : OutputStream::Stdout,
                          std::move(packet.text)};
        if (job.abandoned) return;
        // A job with a callback gets its output only there: nothing is added to partial.output and
        // nothing counts towards the limit.
        if (job.onOutput) return job.onOutput(chunk);
        // Kept up to the limit, the rest counted: what the Result holds stays bounded.
        const std::size_t room = options_.maxKeptOutputBytes - job.keptOutput;
        const std::size_t kept = utf8CutAt(chunk.text, room);
        job.partial.clientDroppedOutput += chunk.text.size() - kept;
        if (kept == 0) return;
        chunk.text.resize(kept);
        job.keptOutput += kept;
        job.partial.output.push_back(std::move(chunk));
    } else if (packet.name == "dropped") {
        // This is the loss the host reports, held apart from clientDroppedOutput, which counts
        // what this client cut.
        job.partial.droppedOutput += static_cast<unsigned long long>(integerAttribute(packet, "bytes"));
    } else if (packet.name == "progress") {
        if (job.onProgress && !job.abandoned) job.onProgress(Progress{decimalAttribute(packet, "fraction"), packet.text});
    } else if (packet.name == "accepted") {
        job.accepted = true;
        job.partial.run = integerAttribute(packet, "run");
    } else if (packet.name == "rejected") {
        if (job.abandoned) {
            // A refusal is the last packet awaited for an abandoned job, so its entry can go. For
            // a live job the packet is stored until takeResult turns it into an exception.
            session_->jobs.erase(found);
        } else {
            job.rejected = std::move(packet);
        }
    } else {  // result
        if (job.abandoned) {
            // An abandoned job stays in jobs until this point, so that its late output is
            // recognised and discarded. The predicate in run waits for this erase.
            session_->jobs.erase(found);
            return;
        }
        // What earlier packets collected in partial, such as output and drop counts, becomes the
        // base of the final result.
        Result result = std::move(job.partial);
        result.run = integerAttribute(packet, "run");
        result.status = readStatus(packet.attribute("status"));
        for (const Node& part : packet.children) {
            if (part.name == "element") {
                result.elements.push_back(readElement(part));
            } else if (part.name == "value") {
                result.value = part.text;
            } else if (part.name == "error") {
                TclError error;
                if (const Node* message = part.child("message")) error.message = message->text;
                if (const Node* code = part.child("code")) error.code = code->text;
                if (const Node* info = part.child("info")) error.info = info->text;
                // The line is optional and 0 stands for none, but one that is present and no
                // number makes the whole packet unreadable.
                error.line = part.hasAttribute("line") ? static_cast<int>(integerAttribute(part, "line")) : 0;
                result.tclError = std::move(error);
            }
        }
        // Makes the error fields agree with the status: any status but Ok has a tclError, made up
        // from the status name if the host sent none, and error repeats its message. With Ok, an
        // error part in the packet is discarded.
        if (result.status != JobStatus::Ok) {
            if (!result.tclError) {
                result.tclError = TclError{std::string("the job ended with status ") + jobStatusName(result.status),
                                           {}, {}, 0};
            }
            result.error = result.tclError->message;
        } else {
            result.tclError.reset();
        }
        // This ends the waits on the job. The entry remains until takeResult or abandon removes
        // it.
        job.result = std::move(result);
    }
}

// The id must be in jobs with its result or refusal set, as the lookup is not checked. The job is
// moved out and unlisted before anything is thrown, so a refusal also uses the job up and a second
// wait on the id gives StateError.
Result Client::takeResult(const std::string& id) {
    const auto found = session_->jobs.find(id);
    SessionJob job = std::move(found->second);
    session_->jobs.erase(found);
    for (auto at = session_->submitted.begin(); at != session_->submitted.end(); ++at) {
        if (*at == id) {
            session_->submitted.erase(at);
            break;
        }
    }
    if (job.rejected) {
        throw RefusedError("the host refused the command: " + quotedText(rejectionText(*job.rejected)), job.rejected->text);
    }
    return std::move(*job.result);
}

Result Client::sessionWait(const std::string& id, Millis timeout) {
    const auto found = session_->jobs.find(id);
    if (found == session_->jobs.end() || found->second.abandoned) {
        throw StateError("no job '" + id + "' is outstanding here: its result was taken, or it was given up");
    }
    // The reference is used throughout pump. dispatch erases only abandoned jobs, and those were
    // turned away above. After a timeout the job stays outstanding and can be waited for again.
    const SessionJob& job = found->second;
    pump([&] { return job.result || job.rejected; }, timeout,
         "the job has not ended (it runs, or waits its turn behind other clients' commands)");
    return takeResult(id);
}

bool Client::sessionDone(const std::string& id) {
    const auto found = session_->jobs.find(id);
    if (found == session_->jobs.end() || found->second.abandoned) {
        throw StateError("no job '" + id + "' is outstanding here: its result was taken, or it was given up");
    }
    connection_.receive(Millis(0));
    const SessionJob& job = found->second;
    // The last condition ends the pump as soon as no whole line is buffered, so it never gets as
    // far as its deadline or closed-connection checks. A half-received packet stays in the buffer
    // for a later call.
    pump([&] { return job.result || job.rejected || connection_.buffered().find('\n') == std::string::npos; },
         Millis(0), "");
    return job.result || job.rejected;
}

// Returns when the host has answered the cancel request, not when the job has ended: the job stays
// in jobs, and its result is still to be fetched.
void Client::sessionCancel(const std::string& id) {
    if (session_->jobs.count(id) == 0) throw StateError("no job '" + id + "' is outstanding here");
    const std::string request = sessionSend("cancel", " job='" + id + "'", "");
    // "unknown" means the job ended already: its result is on the way.
    pump([&] { return session_->answers.count(request) != 0; }, options_.timeout, "no answer to the cancel request");
    session_->answers.erase(request);
}

void Client::abandon(const std::string& id) {
    const auto found = session_->jobs.find(id);
    if (found == session_->jobs.end()) return;
    // A job that has already ended needs no cancel; its unread result is dropped with the entry.
    if (found->second.result || found->second.rejected) {
        session_->jobs.erase(found);
        return;
    }
    // From here on dispatch discards the job's output and sessionWait refuses its id, while the
    // entry stays to catch the packets still on their way.
    found->second.abandoned = true;
    for (auto at = session_->submitted.begin(); at != session_->submitted.end(); ++at) {
        if (*at == id) {
            session_->submitted.erase(at);
            break;
        }
    }
    if (!connection_.isOpen()) return;
    // Nobody waits for the answer to this cancel, so its id goes to ignored.
    session_->ignored.insert(sessionSend("cancel", " job='" + id + "'", ""));
}

int Client::cancelJobs(const std::string& target) {
    const std::string request = sessionSend("cancel", " job='" + target + "'", "");
    pump([&] { return session_->answers.count(request) != 0; }, options_.timeout, "no answer to the cancel request");
    const Node answer = std::move(session_->answers[request]);
    session_->answers.erase(request);
    // Must come before the count is read: a refusal would otherwise be reported as a packet
    // without a number.
    if (answer.name == "rejected") throw RefusedError("the host refused the cancel: " + quotedText(rejectionText(answer)), answer.text);
    return static_cast<int>(integerAttribute(answer, "count"));
}

HostStatus Client::status() {
    if (!session_) throw StateError("status needs a session: this host speaks version 1.0 only");
    const std::string request = sessionSend("status", "", "");
    pump([&] { return session_->answers.count(request) != 0; }, options_.timeout, "no answer to the status request");
    const Node answer = std::move(session_->answers[request]);
    session_->answers.erase(request);
    if (answer.name == "rejected") throw RefusedError("the host refused the status: " + quotedText(rejectionText(answer)), answer.text);
    HostStatus status;
    // Any state other than "busy" reads as not busy.
    status.busy = answer.attribute("state") == "busy";
    status.connections = static_cast<int>(integerAttribute(answer, "connections"));
    status.sessions = static_cast<int>(integerAttribute(answer, "sessions"));
    status.queued = static_cast<int>(integerAttribute(answer, "queued"));
    status.served = integerAttribute(answer, "served");
    status.uptime = decimalAttribute(answer, "uptime");
    // This part is optional; without it status.running keeps its default. The counts above are
    // required, and a missing one throws.
    if (const Node* running = answer.child("running")) {
        status.running = RunningScript{integerAttribute(*running, "run"), running->attribute("peer"),
                                       running->attribute("client"), decimalAttribute(*running, "seconds"),
                                       running->text};
    }
    return status;
}

// ---- The parts of the public calls that differ in a session ----

Result Client::run(const std::string& script, const RunOptions& how) {
    const Millis limit = how.timeout.value_or(options_.timeout);
    if (!session_) return run(script, std::optional<Millis>(limit));
    // Outside the try block, because a job that could not be started leaves nothing to abandon.
    const std::string id = startJob("eval", script, how);
    try {
        return sessionWait(id, limit);
    } catch (const TimeoutError&) {
        abandon(id);
        // Its answer is awaited a moment, so that the next request finds the host free of it.
        const auto gone = [&] { return session_->jobs.count(id) == 0; };
        try {
            // gone turns true when dispatch erases the abandoned job. If closeWait passes first,
            // that is no error here: the entry stays marked, and a later pump removes it when the
            // packet comes.
            pump(gone, options_.closeWait, "");
        } catch (const TimeoutError&) {
        }
        throw TimeoutError("no result within " + session_wire::durationText(limit) +
                           ": the job was still running or waiting its turn; it was cancelled");
    }
}

Job Client::submit(const std::string& script, const RunOptions& how) {
    Job job;
    job.client_ = self_;
    if (!session_) {
        submitV1(script);
        // A fixed id is enough for version 1.0: without a session, the methods of Job go to
        // jobDone, jobWait and kill, which take no id.
        job.id_ = "noblock";
        return job;
    }
    const std::string id = startJob("submit", script, how);
    const SessionJob& started = session_->jobs[id];
    // A result also ends the wait, in case the job finishes without a separate "accepted" packet.
    pump([&] { return started.accepted || started.rejected || started.result; }, options_.timeout,
         "the host did not accept the job");
    if (started.rejected) takeResult(id);  // throws the refusal
    // Listed only once the refusal is ruled out; takeResult and abandon take the id off the list
    // again.
    session_->jobs[id].submitted = true;
    session_->submitted.push_back(id);
    job.id_ = id;
    job.run_ = started.partial.run;
    return job;
}

int Client::cancel() {
    if (!session_) return kill() ? 1 : 0;
    return cancelJobs("*");
}

// ---- Jobs ----

Client& Job::client() const {
    // The job holds a weak handle to a pointer, not to the client itself. An expired handle and a
    // null pointer both mean that the client is gone, and each is tested before use.
    const std::shared_ptr<Client*> anchor = client_.lock();
    if (!anchor || *anchor == nullptr) throw StateError("the job's client is gone");
    return **anchor;
}

bool Job::done() {
    Client& owner = client();
    return owner.session_ ? owner.sessionDone(id_) : owner.jobDone();
}

Result Job::wait(std::chrono::milliseconds timeout) {
    Client& owner = client();
    return owner.session_ ? owner.sessionWait(id_, timeout) : owner.jobWait(timeout);
}

std::optional<Result> Job::waitFor(std::chrono::milliseconds timeout) {
    Client& owner = client();
    if (owner.session_) {
        // sessionDone also throws StateError for an id that is not outstanding, so the lookup that
        // follows finds its entry.
        if (!owner.sessionDone(id_)) {
            const auto found = owner.session_->jobs.find(id_);
            const Client::SessionJob& job = found->second;
            try {
                owner.pump([&] { return job.result || job.rejected; }, timeout, "");
            } catch (const TimeoutError&) {
                // The job is neither cancelled nor given up, unlike in run, so the caller may ask
                // again.
                return std::nullopt;
            }
        }
        return owner.takeResult(id_);
    }
    if (owner.jobDone()) return owner.jobWait(timeout);
    try {
        return owner.jobWait(timeout);
    } catch (const BusyError&) {
        // Handlers are tried in order. Standing before TimeoutError, this one makes sure that a
        // BusyError reaches the caller and is not turned into an empty result.
        throw;
    } catch (const TimeoutError&) {
        return std::nullopt;
    }
}

void Job::cancel() {
    Client& owner = client();
    if (owner.session_) {
        owner.sessionCancel(id_);
    } else {
        owner.kill();
    }
}

}  // namespace ulvo
