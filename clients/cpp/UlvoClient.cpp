/*
 * Implements the Client's life cycle and its version 1.0 conversation; whenever session_ is set,
 * the work goes to the session functions instead. Each version 1.0 request after the handshake's
 * first goes out through send(), which refuses to go on when unexpected bytes are waiting, and its
 * answer comes back through readReply(), which scans the connection's buffer until one whole reply
 * stands there. submitted_ holds the script whose result is still due, lateReply_ one whose reply
 * timed out and may yet arrive ahead of the next, and polled_ a result fetched but not handed out.
 * These three must match what the host still owes, because a wrong guess leaves the client waiting
 * for silence or reading the wrong reply.
 */
#include "UlvoClient.h"

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <thread>

#include "SessionState.h"
#include "WireText.h"

namespace ulvo {
namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// The size test has to come first: with a longer tail the subtraction would wrap around and substr
// would throw.
bool endsWith(const std::string& text, std::string_view tail) {
    return text.size() >= tail.size() && std::string_view(text).substr(text.size() - tail.size()) == tail;
}

// Compares only as many bytes as both sides have, so the first few bytes of a reply still count as
// one. Anything that differs in that stretch is no reply.
bool startsLikeAReply(const std::string& bytes) {
    const std::string_view start = wire::kReplyStart;
    const std::size_t common = std::min(bytes.size(), start.size());
    return std::string_view(bytes).substr(0, common) == start.substr(0, common);
}

// Every reply ends with "</result>", so only then (or for bytes that are no
// reply at all) is a scan worth its cost: a large result arrives in many pieces.
bool worthScanning(const std::string& bytes) {
    // Looks only at the two ends, so its cost does not grow with the buffer. A true answer is no
    // proof of a whole reply, since a value may itself hold the closing text; the scan decides
    // that.
    return endsWith(bytes, wire::kReplyTail) || endsWith(bytes, wire::kReplyTailWithLineEnd) ||
           !startsLikeAReply(bytes);
}

std::string seconds(std::chrono::milliseconds span) { return session_wire::durationText(span); }

// Callers run this before they send or record anything, so a rejected script leaves the connection
// and the client's state as they were.
void checkScript(const std::string& script) {
    const std::string reason = unsendableReason(script);
    if (!reason.empty()) throw std::invalid_argument("cannot send the script: " + reason);
    // The comparison is exact: a longer script that merely contains the word passes.
    if (script == wire::kQuery) {
        throw StateError("\"Query\" is the protocol's polling request, not a script: use poll() or wait()");
    }
}

// What a command that gets no answer usually means, for the time-out messages.
constexpr char kBusyHint[] =
    "the host is busy with another command, or holds a non-blocking result that nobody collected "
    "(ulvo-client --collect takes it)";

// Doubles the caller's pause up to 100 ms: from 5 it sleeps 5, 10, 20, 40, 80, then 100 each time.
// The sleep is cut to the time left, so the last query falls at about the deadline and not after a
// full pause.
void pauseBeforeNextQuery(Millis& pause, Clock::time_point deadline) {
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - Clock::now()));
    pause = std::min(pause * 2, Millis(100));
}

}  // namespace

Client::~Client() {
    close();
    // The Jobs hold weak references to this shared cell, so clearing it tells them that the client
    // is gone. A client that was moved from has no cell any more and must leave the new owner's
    // alone.
    if (self_) *self_ = nullptr;
}

Client::Client(Client&& other) noexcept
    : options_(std::move(other.options_)),
      connection_(std::move(other.connection_)),
      wasRegistered_(other.wasRegistered_),
      submitted_(std::move(other.submitted_)),
      lateReply_(std::move(other.lateReply_)),
      lastReply_(std::move(other.lastReply_)),
      polled_(std::move(other.polled_)),
      session_(std::move(other.session_)),
      self_(std::move(other.self_)) {
    // Moving from a std::optional leaves it engaged, so without these resets the old object would
    // still report a command in progress.
    other.submitted_.reset();
    other.polled_.reset();
    // Jobs find the client through the cell, so it must now hold the new address.
    if (self_) *self_ = this;
}

Client& Client::operator=(Client&& other) noexcept {
    // Without this test, assigning a client to itself would close its own connection.
    if (this != &other) {
        // The connection being replaced is wound up first, which may take up to closeWait or
        // longer when a command is still in progress on it. Its Jobs are then cut off before self_
        // is overwritten.
        close();
        if (self_) *self_ = nullptr;
        options_ = std::move(other.options_);
        connection_ = std::move(other.connection_);
        wasRegistered_ = other.wasRegistered_;
        submitted_ = std::move(other.submitted_);
        lateReply_ = std::move(other.lateReply_);
        lastReply_ = std::move(other.lastReply_);
        polled_ = std::move(other.polled_);
        session_ = std::move(other.session_);
        self_ = std::move(other.self_);
        other.submitted_.reset();
        other.polled_.reset();
        if (self_) *self_ = this;
    }
    return *this;
}

Client::Client(ClientOptions options) : options_(std::move(options)) {
    if (options_.clientId.empty()) options_.clientId = "ulvo-client-" + std::to_string(::getpid());
    // Checked before connecting, so a bad identifier never reaches the host.
    if (options_.clientId.find('<') != std::string::npos || !unsendableReason(options_.clientId).empty()) {
        throw std::invalid_argument("a client identifier may hold no '<' and no control characters");
    }
    self_ = std::make_shared<Client*>(this);
    connection_ = RawConnection(options_.host, options_.port, options_.timeout);
    // With trySessions off, openSession() is not called at all. The handshake runs in both cases
    // that leave the client without a session.
    if (!options_.trySessions || !openSession()) handshake();
}

void Client::handshake() {
    // A host that does not let this client in sends its refusal as soon as it
    // accepts the connection, which may be before this first request goes
    // out: bytes there already are that answer, not a reply out of step.
    connection_.receive(Millis(0));
    // Uses the connection directly because send() would take an early refusal for stray bytes and
    // throw a ProtocolError.
    if (connection_.buffered().empty()) connection_.send(handshakeRequest(wire::kVersionHandshake));
    const Reply version = readReply(wire::kVersionHandshake, wire::kVersionHandshake, options_.timeout,
                                    "no answer to the protocol version handshake");
    // A host that does not let this client in answers its first request with
    // a refusal that names no command, whatever the request was, and closes.
    if (version.kind == ReplyKind::Refusal && version.command.empty()) {
        throw RefusedError("the host refused this client: " + quotedText(version.text), version.text);
    }
    // A host whose version was set by an earlier client refuses to set it again; that one refusal
    // counts as agreement.
    if (version.kind == ReplyKind::Refusal && version.text != wire::kVersionAlreadySet) {
        throw RefusedError("the host refused protocol version v1.0: " + quotedText(version.text), version.text);
    }
    if (version.kind != ReplyKind::Success && version.kind != ReplyKind::Refusal) {
        throw ProtocolError("unexpected answer to the protocol version handshake", lastReply_);
    }

    const std::string registration = std::string(wire::kClientIdKeyword) + " " + options_.clientId;
    send(handshakeRequest(registration));
    const Reply id = readReply(registration, registration, options_.timeout, "no answer to the client registration");
    if (id.kind == ReplyKind::Refusal) {
        // As with the version, "already set" is accepted. The host then keeps the earlier
        // identifier, which registeredId() can fetch, while clientId() still returns the one sent
        // here.
        if (id.text != wire::kIdAlreadySet) {
            throw RefusedError("the host refused the client identifier '" + options_.clientId + "': " + quotedText(id.text),
                               id.text);
        }
        wasRegistered_ = true;
    } else if (id.kind != ReplyKind::Success) {
        throw ProtocolError("unexpected answer to the client registration", lastReply_);
    }
}

std::string Client::registeredId() {
    if (session_) throw StateError("a session has no client registration: registeredId() is for version 1.0");
    // The keyword without an identifier after it asks for the registered one instead of setting
    // it, hence the separate reply kind expected below.
    send(handshakeRequest(wire::kClientIdKeyword));
    const Reply reply = readReply(wire::kClientIdKeyword, wire::kClientIdKeyword, options_.timeout,
                                  "no answer to the identifier query: the host is running a blocking command");
    if (reply.kind == ReplyKind::Refusal) throw RefusedError("the host refused the identifier query: " + quotedText(reply.text), reply.text);
    if (reply.kind != ReplyKind::ClientId) throw ProtocolError("unexpected answer to the identifier query", lastReply_);
    return reply.text;
}

Result Client::run(const std::string& script, std::optional<Millis> timeout) {
    if (session_) {
        RunOptions how;
        how.timeout = timeout;
        return run(script, how);
    }
    // Refused here because a busy host would send no reply, and the caller would only learn of it
    // after a full time-out.
    if (submitted_) {
        throw BusyError("a submitted command is still in progress ('" + *submitted_ +
                        "'): take its result with poll() or wait(), or kill() it, first");
    }
    checkScript(script);
    const Millis limit = timeout.value_or(options_.timeout);
    send(blockingRequest(script));
    Reply reply;
    try {
        // The script is passed as the acknowledged command too, so an acknowledgement is
        // recognised and reported below instead of being unreadable. The silence text stays empty
        // because the handler writes its own message.
        reply = readReply(script, script, limit, "");
    } catch (const TimeoutError&) {
        // readReply() reports silence only when the buffer is empty, so the connection stays open
        // and in step. Remembering the script lets the next readReply() skip its result if that
        // comes first.
        lateReply_ = script;
        throw TimeoutError("no reply within " + seconds(limit) + ": the script is still running, or " + kBusyHint);
    }
    if (reply.kind == ReplyKind::Refusal) throw refused(reply, "the host refused the command: ");
    if (reply.kind != ReplyKind::Result) throw ProtocolError("the host acknowledged a blocking command", lastReply_);
    return std::move(reply.result);
}

Result Client::runChecked(const std::string& script, std::optional<Millis> timeout) {
    Result result = run(script, timeout);
    result.throwIfFailed();
    return result;
}

// Returns once the host has acknowledged the script; the result is left for poll(), wait() or
// kill().
void Client::submitV1(const std::string& script) {
    if (submitted_) {
        throw BusyError("a submitted command is still in progress ('" + *submitted_ +
                        "'): take its result with poll() or wait(), or kill() it, first");
    }
    checkScript(script);
    send(nonBlockingRequest(script));
    Reply reply;
    try {
        reply = readReply(script, script, options_.timeout, "");
    } catch (const TimeoutError&) {
        // The acknowledgement may still come, and readReply() skips it as it would a late result,
        // since it scans for the late script under both roles.
        lateReply_ = script;
        throw BusyError("the host did not acknowledge the command within " + seconds(options_.timeout) + ": " +
                        kBusyHint);
    }
    if (reply.kind == ReplyKind::Refusal) throw refused(reply, "the host refused the command: ");
    if (reply.kind != ReplyKind::Acknowledgement) {
        throw ProtocolError("the host did not acknowledge a non-blocking command", lastReply_);
    }
    // Set only after the acknowledgement, so a failed submit leaves no command in progress.
    submitted_ = script;
}

// A result that jobDone() has fetched still counts, although submitted_ is already empty by then.
bool Client::inProgress() const { return session_ ? !session_->submitted.empty() : submitted_ || polled_; }

std::optional<Result> Client::poll() {
    // Handed out without asking the host, which has already given this result away and would not
    // answer another Query. The reset is needed because the moved-from optional stays engaged.
    if (polled_) {
        std::optional<Result> taken = std::move(polled_);
        polled_.reset();
        return taken;
    }
    if (session_) {
        if (session_->submitted.empty()) throw StateError("poll: no job in progress");
        const std::string id = session_->submitted.front();
        if (!sessionDone(id)) return std::nullopt;
        return takeResult(id);
    }
    if (!submitted_) throw StateError("poll: no command in progress, and the host does not answer a Query then");
    send(blockingRequest(wire::kQuery));
    Reply reply;
    try {
        // The two possible answers name different commands: a result names the submitted script,
        // while an acknowledgement names the Query and means that the script is still running.
        reply = readReply(*submitted_, wire::kQuery, options_.timeout,
                          "no answer to Query: the host holds no command in progress any more (another client took "
                          "its result or sent Kill), or a blocking command holds it");
    } catch (const TimeoutError&) {
        // Silence means that the host no longer holds the command. Forgetting it lets run() and
        // submitV1() work again, and keeps kill() from sending anything.
        submitted_.reset();
        throw;
    }
    if (reply.kind == ReplyKind::Acknowledgement) return std::nullopt;
    if (reply.kind != ReplyKind::Result) throw ProtocolError("unexpected answer to Query", lastReply_);
    submitted_.reset();
    return std::move(reply.result);
}

Result Client::wait(Millis timeout) {
    if (session_) {
        if (session_->submitted.empty()) throw StateError("wait: no job in progress");
        return sessionWait(session_->submitted.front(), timeout);
    }
    const auto deadline = Clock::now() + timeout;
    Millis pause(5);
    for (;;) {
        // Polls before looking at the clock, so even a zero timeout asks once.
        if (std::optional<Result> result = poll()) return std::move(*result);
        const auto now = Clock::now();
        if (now >= deadline) {
            throw TimeoutError("no result within " + seconds(timeout) +
                               "; the command is still in progress: wait() again, or kill() it");
        }
        pauseBeforeNextQuery(pause, deadline);
    }
}

Result Client::collect(Millis timeout) {
    // The client's own command goes through wait(), so that submitted_ is cleared when its result
    // is taken.
    if (inProgress()) return wait(timeout);
    if (session_) {
        throw StateError("collect takes a result that a client of version 1.0 left behind: this connection is in "
                         "a session (ClientOptions::trySessions = false speaks version 1.0)");
    }
    const auto deadline = Clock::now() + timeout;
    Millis pause(5);
    for (;;) {
        send(blockingRequest(wire::kQuery));
        // The script was submitted by another connection and its text is unknown here, so no
        // result command is given and any result is accepted.
        const Reply reply = readReply(std::nullopt, wire::kQuery, std::min(timeout, options_.timeout),
                                      "nothing to collect: the host holds no non-blocking command (none was "
                                      "submitted, or its result was taken or killed), or it is evaluating a "
                                      "blocking command");
        if (reply.kind == ReplyKind::Result) return reply.result;
        if (reply.kind == ReplyKind::Refusal) throw refused(reply, "the host refused the Query: ");
        if (reply.kind != ReplyKind::Acknowledgement) throw ProtocolError("unexpected answer to Query", lastReply_);
        if (Clock::now() >= deadline) {
            throw TimeoutError("the host's non-blocking command is still running after " + seconds(timeout) +
                               ": collect again later");
        }
        pauseBeforeNextQuery(pause, deadline);
    }
}

bool Client::kill() {
    if (session_) {
        if (session_->submitted.empty()) return false;
        abandon(session_->submitted.front());
        return true;
    }
    // A result already fetched is dropped here, but the host has nothing left to forget, so the
    // answer is still false.
    polled_.reset();
    if (!submitted_) return false;
    // No answer to Kill is read, so the command is forgotten as soon as the request is out.
    send(blockingRequest(wire::kKill));
    submitted_.reset();
    return true;
}

Result Client::jobWait(Millis timeout) {
    // Dereferencing is sound because poll() returns polled_ first whenever it is set.
    if (polled_) return *poll();
    return wait(timeout);
}

bool Client::jobDone() {
    if (polled_) return true;
    // poll() gives a result out only once, so it is parked here for jobWait(), and later calls
    // answer true without another Query.
    polled_ = poll();
    return polled_.has_value();
}

void Client::close() noexcept {
    try {
        // A session's jobs end with its connection: the host cancels them.
        if (!session_ && submitted_ && connection_.isOpen()) {
            try {
                // The result is taken only so that the host lets go of it. The TimeoutError may
                // come from wait(), with the command still running, or from poll(), which has then
                // forgotten it already.
                wait(options_.closeWait);
            } catch (const TimeoutError&) {
                kill();  // does nothing when the Query found the host idle
            }
        }
    } catch (...) {
        // The connection is going anyway; what the host does next is its own.
    }
    // A second close() finds nothing to wait for. polled_ is kept, so a result fetched earlier can
    // still be taken.
    submitted_.reset();
    connection_.close();
}

RefusedError Client::refused(const Reply& reply, const std::string& what) {
    // rfind from position 0 is a test for a prefix. Only this refusal ends the connection; after
    // others the client can go on.
    if (reply.text.rfind(wire::kTooLongStart, 0) == 0) connection_.close();
    return RefusedError(what + quotedText(reply.text), reply.text);
}

void Client::send(const std::string& request) {
    // Bytes that came after the last reply are no reply to anything sent.
    if (connection_.isOpen() && !lateReply_) connection_.receive(Millis(0));
    // While a late reply is outstanding, waiting bytes may be just that reply, so they are left
    // for readReply() to sort out.
    if (!connection_.buffered().empty() && !lateReply_) {
        throw outOfStep("unreadable reply from the host: bytes arrived after the end of the last reply, so the "
                        "replies are out of step; the connection is closed",
                        connection_.buffered());
    }
    connection_.send(request);
}

ProtocolError Client::outOfStep(const std::string& message, std::string_view raw) {
    // Built before the connection is closed because raw may be a view of the connection's own
    // buffer.
    ProtocolError error(message, raw);
    dropConnection();
    return error;
}

void Client::dropConnection() {
    // With nothing recorded as due, later calls do not wait for answers on a dead stream.
    submitted_.reset();
    lateReply_.reset();
    connection_.close();
}

namespace {

// The late reply of an earlier script, then the reply due, both whole: where the second begins.
std::optional<std::size_t> afterLateReply(std::string_view bytes, const std::string& late,
                                          const std::function<ReplyScan(std::string_view)>& scanDue) {
    // Tries each place where a reply could begin and takes the first at which both parts read as
    // whole replies. If the late reply is 40 bytes long and its text holds a start marker at 25,
    // the first 25 bytes form no whole reply, so the search goes on and returns 40. Starting at 1
    // keeps the first part from being empty.
    for (std::size_t at = bytes.find(wire::kReplyStart, 1); at != std::string_view::npos;
         at = bytes.find(wire::kReplyStart, at + 1)) {
        if (scanReply(bytes.substr(0, at), late, late).status == ReplyScan::Complete &&
            scanDue(bytes.substr(at)).status == ReplyScan::Complete) {
            return at;
        }
    }
    return std::nullopt;
}

}  // namespace

Reply Client::readReply(const std::optional<std::string>& resultCommand, const std::string& ackCommand,
                        Millis timeout, const char* silence) {
    // Fixed once for the whole reply, so a host that sends it in small pieces cannot stretch the
    // wait.
    const auto deadline = Clock::now() + timeout;
    const auto scanDue = [&](std::string_view bytes) {
        return resultCommand ? scanReply(bytes, *resultCommand, ackCommand) : scanAnyResult(bytes, ackCommand);
    };
    for (;;) {
        // A reference to the live buffer: take(), drop() and receive() change what it shows, so
        // each round tests it afresh.
        const std::string& bytes = connection_.buffered();
        // Tested before scanning and against everything buffered, a late reply included. At the
        // default of 268435456 bytes, a buffer of exactly that size still passes.
        if (bytes.size() > options_.maxReplyBytes) {
            throw outOfStep("unreadable reply from the host: it is longer than the limit of " +
                                std::to_string(options_.maxReplyBytes) + " bytes; the connection is closed",
                            bytes);
        }
        if (!bytes.empty() && worthScanning(bytes)) {
            ReplyScan scan = scanDue(bytes);
            if (scan.status != ReplyScan::Complete && lateReply_) {
                // The late result of an earlier script that timed out: skip
                // it. Bytes that read as the late reply and then the one due
                // are taken so first: as one reply they would be the late
                // one with the due reply read into an element's name.
                if (const std::optional<std::size_t> at = afterLateReply(bytes, *lateReply_, scanDue)) {
                    // Removes only the late reply; the next round scans the one due from the front
                    // of the buffer.
                    connection_.take(*at);
                    lateReply_.reset();
                    continue;
                }
                if (scanReply(bytes, *lateReply_, *lateReply_).status == ReplyScan::Complete) {
                    // The buffer holds the late reply alone, so all of it goes and the wait for
                    // the reply due continues under the same deadline.
                    connection_.take(bytes.size());
                    lateReply_.reset();
                    continue;
                }
                // What cannot be read as the reply due may be the first part of the late one, so
                // more bytes are awaited. The deadline still ends this if nothing whole ever
                // forms.
                if (scan.status == ReplyScan::Unreadable) scan.status = ReplyScan::Incomplete;
            }
            if (scan.status == ReplyScan::Complete) {
                // More bytes that are here already belong to this reply (a
                // value may hold what looks like its end) or put the stream
                // out of step: read them before taking the reply.
                const std::size_t seen = bytes.size();
                // Any growth sends the longer buffer through the scan again. If nothing new came,
                // or the host has closed its side, the reply is taken as it stands.
                if (connection_.receive(Millis(0)) && connection_.buffered().size() != seen) continue;
                // Copied before drop(), which removes these bytes from the buffer.
                lastReply_ = bytes.substr(0, std::min(scan.length, kQuotedBytes));
                connection_.drop(scan.length);
                // The reply due came first, so a late one is no longer expected.
                lateReply_.reset();
                return std::move(scan.reply);
            }
            if (scan.status == ReplyScan::Unreadable) {
                throw outOfStep("unreadable reply from the host: " + scan.problem + "; the connection is closed",
                                bytes);
            }
        }
        // Rounds down to whole milliseconds, so 0.9 ms left counts as none. Coming after the scan,
        // it lets a reply that is already buffered succeed even when the time is up.
        const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
        if (left.count() <= 0) {
            // Part of a reply cannot be left behind, since its rest would be read as the start of
            // the next one. With an empty buffer the connection stays usable, and callers may set
            // lateReply_.
            if (!bytes.empty()) {
                throw outOfStep("unreadable reply from the host: the bytes received formed no whole reply within " +
                                    seconds(timeout) + "; the connection is closed",
                                bytes);
            }
            // silence must not be null; an empty text leaves out the colon too.
            throw TimeoutError("no reply within " + seconds(timeout) + (*silence ? ": " : "") + silence);
        }
        // False means that the host closed its side; whether bytes are pending tells a reply cut
        // short from a plain disconnect.
        if (!connection_.receive(left)) {
            if (!bytes.empty()) throw ProtocolError("the host closed the connection in the middle of a reply", bytes);
            throw ConnectionError("the host closed the connection");
        }
    }
}

}  // namespace ulvo
