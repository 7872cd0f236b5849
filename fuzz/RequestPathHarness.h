// RequestPathHarness: one client stream through the module's request path,
// in process and on one thread: framing, the XML reader, the handshake,
// Query/Kill/refusals, evaluation in a real interpreter, reply building and
// the text conversion between the wire and Tcl.
//
// Used by the libFuzzer target fuzz/RequestPathFuzzer.cpp and by the unit
// test tests/unit/RequestPathRegressionTest.cpp, which replays the seed
// corpus and every input the fuzzer has found to break a rule.
//
// Input: the first byte picks the handshake state the stream starts in
// (byte % 3: awaiting the version, awaiting the identifier, registered); the
// rest is what the client sends, in pieces cut at every 0xff byte (the same
// convention as fuzz/RequestFuzzer.cpp, so the two share a corpus). Each
// piece is one arrival: it is written whole to the client end of a socket
// pair whose other end is the connection's socket, and after the last piece
// the client end shuts down its sending side (end of file).
//
// The harness plays both threads of a host, in a fixed order, so that an
// input always behaves the same way. As the network thread, it reads,
// handles requests (handleRequest) and sends replies by the network loop's
// own rules: input only while no reply bytes are pending and no complete
// packet waits, no request while a reply is pending or a blocking
// evaluation runs. It is the module's connection directory and outcome
// handler while it runs, so a blocking reply finds its connection here and
// outcomes come back to it at once. As the interpreter's thread,
// it runs the queued evaluation (Tcl_ServiceEvent) whenever the network side
// can do nothing more with the arrival: at once behind a blocking command,
// and after the arrival's other requests behind a non-blocking one. So a
// "Query" in the same arrival as its command finds it running, and one in
// the next arrival collects its result; a "Kill" in the same arrival stops
// it before it starts.
//
// Every input gets a fresh interpreter, made safe: no files, sockets,
// processes, no waiting (after, vwait), no child interpreters, no opening of
// a listening server; a command and a time limit bound every evaluation.
// Its standard channels lead nowhere (fuzz/NullChannels.h), so that what a
// session's job writes is captured and nothing reaches the terminal.
//
// A stream may open a session (the handshake "session NAME"), at its start
// or after requests of version 1.0: its requests then go the way the
// network loop serves a session's (never held back by a busy interpreter),
// and its jobs run in turn as above, so that every job has ended before the
// end of file.
//
// After each stream the harness checks what must hold whatever was sent
// (for a session, the rules of fuzz/SessionPackets.h), and returns what
// broke (see Outcome::violations).
#pragma once

#include <sys/socket.h>
#include <tcl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "InputPieces.h"
#include "NullChannels.h"
#include "SessionPackets.h"
#include "QorSocketApi_SocketApiUtils.h"
#include "host/MessageReporter.h"
#include "network/CommandExecution.h"
#include "interpreter/Evaluation.h"
#include "network/RequestHandler.h"
#include "wire/WireMessages.h"
#include "network/Connections.h"
#include "interpreter/InterpreterLink.h"
#include "interpreter/InterpreterState.h"
#include "module/ServerControl.h"
#include "network/NetworkState.h"
#include "network/PacketFraming.h"
#include "network/Sessions.h"

namespace request_path {

// What one stream produced.
struct Outcome {
    std::string replies;                  // every byte the module wrote to the client
    bool closedItself = false;            // the module closed the connection at end of file
    std::string probeReplies;             // the answers to the idle check (see checkIdleAnswer)
    std::vector<std::string> violations;  // the rules that broke, in words; empty when all held
};

// The handshake state a stream starts in.
enum class StartState { AwaitingVersion = 0, AwaitingId = 1, Registered = 2 };

namespace detail {

constexpr int kCommandsPerInput = 2000;
constexpr long kMillisecondsPerInput = 500;
// Requests longer than this are refused; small, so that the fuzzer gets there.
constexpr std::size_t kMaxPacket = 4096;
// Bounds of the harness's own loops: steps for one arrival (each one handles
// a request, moves bytes or runs an event; an arrival of 16 KiB holds at
// most some 800 requests), and Tcl events run in one turn of the
// interpreter's thread.
constexpr int kStepsPerArrival = 100000;
constexpr int kEventsPerTurn = 16;

constexpr char kResPrefix[] = "<result type='res' command='";
constexpr char kAckPrefix[] = "<result type='ack' command='";
constexpr char kClosing[] = "</result>";
constexpr char kQueryAck[] = "<result type='ack' command='Query'></result>\r\n";
constexpr char kEmptyCommandReply[] = "<result type='res' command=''>\r\n</result>\r\n";

inline bool startsWith(const std::string& text, std::size_t at, const char* prefix) {
    return text.compare(at, std::strlen(prefix), prefix) == 0;
}

inline bool endsWith(const std::string& text, const char* suffix) {
    const std::size_t length = std::strlen(suffix);
    return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

// True when text is a run of whole replies: each one begins with the opening
// of a result or acknowledgement and ends with "</result>", with or without
// a line end. The command text inside a reply is the client's, unescaped, so
// a reply may hold "</result>" itself: every way of cutting is tried.
inline bool isRunOfReplies(const std::string& text) {
    const std::size_t closingLength = std::strlen(kClosing);
    // reachable[p]: a reply may begin at p (text before p is whole replies).
    std::vector<char> reachable(text.size() + 1, 0);
    reachable[0] = 1;
    for (std::size_t start = 0; start < text.size(); ++start) {
        if (!reachable[start]) continue;
        if (!startsWith(text, start, kResPrefix) && !startsWith(text, start, kAckPrefix)) continue;
        for (std::size_t end = text.find(kClosing, start); end != std::string::npos;
             end = text.find(kClosing, end + 1)) {
            const std::size_t after = end + closingLength;
            reachable[after] = 1;
            if (startsWith(text, after, "\r\n")) reachable[after + 2] = 1;
        }
    }
    return reachable[text.size()] != 0;
}

// True when text is well-formed UTF-8: shortest forms only, no surrogates,
// nothing beyond U+10FFFF. NUL is a character like any other.
inline bool isUtf8(const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* end = p + text.size();
    while (p < end) {
        const unsigned lead = *p;
        std::size_t length = 0;
        unsigned code = 0;
        if (lead < 0x80) {
            ++p;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            code = lead & 0x1Fu;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            code = lead & 0x0Fu;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            code = lead & 0x07u;
        } else {
            return false;
        }
        if (static_cast<std::size_t>(end - p) < length) return false;
        for (std::size_t i = 1; i < length; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            code = (code << 6) | (p[i] & 0x3Fu);
        }
        if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) || code > 0x10FFFF ||
            (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        p += length;
    }
    return true;
}

// Reads what the client end holds now into out. True when bytes came.
inline bool drainPeer(int peer, std::string& out) {
    bool got = false;
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::recv(peer, buffer, sizeof buffer, 0);
        if (count > 0) {
            out.append(buffer, static_cast<std::size_t>(count));
            got = true;
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        return got;  // nothing now, or the module's end has shut down
    }
}

}  // namespace detail

class Harness {
public:
    // refreshEvery: the most inputs one interpreter serves (1: a fresh one for
    // every input, so that an input's outcome never depends on the ones before).
    explicit Harness(int refreshEvery = 256) : refreshEvery_(refreshEvery) {
        QorSocketApi::MessageReporter::setSink([](const QorSocketApi::Message&) {});
        Tcl_FindExecutable(nullptr);
        QorSocketApi::SocketApiUtils::SetApiServerPort(0);  // results are collected
        QorSocketApi::SocketApiUtils::SetMaxPacketSize(detail::kMaxPacket);
        // This thread plays the network thread's part: outcomes come back to
        // it at once.
        QorSocketApi::setOutcomeHandler(QorSocketApi::evaluationEnded);
        QorSocketApi::setConnectionDirectory(&directory_);
        QorSocketApi::prepareEvaluations();
        interp_ = std::make_unique<Interpreter>();
    }
    ~Harness() {
        interp_.reset();
        QorSocketApi::releaseEvaluations();
        QorSocketApi::setOutcomeHandler(nullptr);
        QorSocketApi::setConnectionDirectory(nullptr);
    }
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    // Runs one input (see the top of this file) and checks the rules.
    Outcome run(const std::uint8_t* data, std::size_t size) {
        Outcome outcome;
        if (size == 0) return outcome;
        Interpreter* interp = interpreter();
        if (interp->failed()) {
            outcome.violations.push_back("the interpreter could not be set up");
            interp_.reset();
            return outcome;
        }
        interp->limit();
        const std::shared_ptr<QorSocketApi::InterpreterLink>& link = interp->link();
        startIn(static_cast<StartState>(data[0] % 3));
        const std::vector<std::string> pieces = fuzz_input::piecesOf(data, size);
        std::vector<std::string> arrivals;
        outcome.closedItself = stream(link, pieces, arrivals, outcome);
        for (const std::string& replies : arrivals) outcome.replies += replies;
        if (!outcome.closedItself) outcome.violations.push_back("the connection was not closed at end of file");
        // A session opened when a request asked for one and the host
        // answered with its opening after whole replies of version 1.0.
        std::string sent;
        for (const std::string& piece : pieces) sent += piece;
        std::string after;
        std::string before;
        std::string packets;
        if (session_packets::sentAfterOpening(sent, &after) &&
            session_packets::splitAtOpening(outcome.replies, detail::isRunOfReplies, &before, &packets)) {
            session_packets::check(packets, &after, outcome.violations);
        } else if (!detail::isRunOfReplies(outcome.replies)) {
            outcome.violations.push_back("what was written is not a run of whole replies");
        }
        if (!detail::isUtf8(outcome.replies)) outcome.violations.push_back("what was written is not UTF-8");
        checkModuleState(outcome);
        interp->limit();
        checkIdleAnswer(link, outcome);
        if (!interp->tidy()) interp_.reset();
        return outcome;
    }

    Outcome run(const std::string& bytes) {
        return run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }

private:
    // The harness's own connections, one at a time: command execution finds
    // the stream's connection here, and what the network loop would do on a
    // refresh or a hold, serve() does itself between steps.
    struct Directory final : QorSocketApi::ConnectionDirectory {
        QorSocketApi::ApiConnection* connection(QorSocketApi::ConnectionId id) override {
            return serving != nullptr && serving->id == id && !serving->closed() ? serving : nullptr;
        }
        void refresh(QorSocketApi::ApiConnection&) override {}
        void hold(QorSocketApi::ApiConnection&) override {}
        void closing(QorSocketApi::ApiConnection& connection) override {
            QorSocketApi::sessionConnectionClosed(connection);
        }
        void endSessionJob(QorSocketApi::EvaluationOutcome& outcome) override {
            QorSocketApi::sessionJobEnded(outcome);
        }
        // The harness is the network thread: nothing runs beside it.
        bool post(std::function<void()>) override { return false; }
        void countConnections(std::size_t* served, std::size_t* sessions) const override {
            const bool open = serving != nullptr && !serving->closed();
            *served = open ? 1 : 0;
            *sessions = open && serving->session ? 1 : 0;
        }
        QorSocketApi::Clock::time_point startedAt() const override { return started; }
        bool onNetworkThread() const override { return true; }
        QorSocketApi::ApiConnection* serving = nullptr;
        QorSocketApi::Clock::time_point started = QorSocketApi::Clock::now();
    };

    // A safe interpreter with the module's commands, bounded in commands and
    // time for each input. It is kept from input to input while the inputs
    // leave it as it was made: a trace notes every call of a command that can
    // change it for good (rename, proc, namespace, trace, chan, package,
    // coroutine, TclOO...; every command an input could add needs one of
    // these first), and such an interpreter is replaced after the input. The global variables
    // an input makes are removed. Any interpreter is replaced after
    // refreshEvery inputs, so that nothing else an input leaves can pile up.
    class Interpreter {
    public:
        Interpreter() : interp_(Tcl_CreateInterp()) {
            failed_ = Qorsocketapi_Init(interp_) != TCL_OK || Tcl_MakeSafe(interp_) != TCL_OK;
            // Safe, but each could wait for ever or keep memory past the input.
            for (const char* name : {"after", "vwait", "interp"}) {
                if (Tcl_HideCommand(interp_, name, name) != TCL_OK) failed_ = true;
            }
            // Opening a server would listen on every interface; a pipe would
            // outlive the input; the system encoding is the whole process's.
            for (const char* name : {"::qorsocketapi::open", "::tcl::chan::pipe", "::tcl::encoding::system"}) {
                if (Tcl_DeleteCommand(interp_, name) != 0) failed_ = true;
            }
            // A session's job writes to the standard channels: give it some
            // that lead nowhere.
            if (!null_channels::give(interp_)) failed_ = true;
            if (!noteLastingCommands()) failed_ = true;
            if (Tcl_Eval(interp_, "::info globals") != TCL_OK) failed_ = true;
            globals_ = Tcl_DuplicateObj(Tcl_GetObjResult(interp_));
            Tcl_IncrRefCount(globals_);
            Tcl_ResetResult(interp_);
            Tcl_CreateObjTrace(interp_, 0, TCL_ALLOW_INLINE_COMPILATION, noteCall, this, nullptr);
            link_ = QorSocketApi::linkFor(interp_);
        }
        ~Interpreter() {
            Tcl_DecrRefCount(globals_);
            Tcl_DeleteInterp(interp_);
        }
        Interpreter(const Interpreter&) = delete;
        Interpreter& operator=(const Interpreter&) = delete;

        bool failed() const { return failed_; }
        Tcl_Interp* get() const { return interp_; }
        // What the module's connections know of this interpreter.
        const std::shared_ptr<QorSocketApi::InterpreterLink>& link() const { return link_; }

        // Sets the bounds of the next evaluations (and clears limits an
        // earlier one ran into).
        void limit() {
            Tcl_LimitTypeReset(interp_, TCL_LIMIT_COMMANDS | TCL_LIMIT_TIME);
            Tcl_Eval(interp_, "::info cmdcount");
            int count = 0;
            Tcl_GetIntFromObj(nullptr, Tcl_GetObjResult(interp_), &count);
            Tcl_ResetResult(interp_);
            Tcl_LimitSetCommands(interp_, count + detail::kCommandsPerInput);
            Tcl_Time deadline;
            Tcl_GetTime(&deadline);
            deadline.sec += detail::kMillisecondsPerInput / 1000;
            deadline.usec += (detail::kMillisecondsPerInput % 1000) * 1000;
            if (deadline.usec >= 1000000) {
                deadline.sec += 1;
                deadline.usec -= 1000000;
            }
            Tcl_LimitSetTime(interp_, &deadline);
            Tcl_LimitTypeSet(interp_, TCL_LIMIT_COMMANDS | TCL_LIMIT_TIME);
        }

        // Removes the global variables an input made; false when the input
        // changed the interpreter in a way that this cannot undo.
        bool tidy() {
            Tcl_LimitTypeReset(interp_, TCL_LIMIT_COMMANDS | TCL_LIMIT_TIME);
            if (changed_) return false;
            Tcl_Obj* command = Tcl_NewListObj(0, nullptr);
            Tcl_IncrRefCount(command);
            Tcl_ListObjAppendElement(nullptr, command, Tcl_NewStringObj("::apply", -1));
            Tcl_ListObjAppendElement(nullptr, command,
                                     Tcl_NewStringObj("{keep} {::foreach name [::info globals] {"
                                                      "::if {$name ni $keep} {::unset -nocomplain ::$name}}}",
                                                      -1));
            Tcl_ListObjAppendElement(nullptr, command, globals_);
            const bool removed = Tcl_EvalObjEx(interp_, command, TCL_EVAL_GLOBAL) == TCL_OK;
            Tcl_DecrRefCount(command);
            Tcl_ResetResult(interp_);
            return removed && !changed_;
        }

    private:
        // The commands whose effect outlives the input, by the token of each,
        // which a rename does not change.
        bool noteLastingCommands() {
            static const char* const lasting[] = {
                "::rename",    "::proc",          "::namespace",         "::trace",          "::chan",
                "::coroutine", "::package",       "::zlib",              "::encoding",       "::oo::*",
                "::tcl::namespace::*", "::tcl::chan::*", "::tcl::encoding::*", "::tcl::zlib::*",
                "::tcl::unsupported::*", "::close", "::fconfigure"};
            Tcl_Obj* info = Tcl_NewStringObj("::info", -1);
            Tcl_Obj* commands = Tcl_NewStringObj("commands", -1);
            Tcl_IncrRefCount(info);
            Tcl_IncrRefCount(commands);
            bool found = true;
            for (const char* pattern : lasting) {
                Tcl_Obj* words[] = {info, commands, Tcl_NewStringObj(pattern, -1)};
                Tcl_IncrRefCount(words[2]);
                if (Tcl_EvalObjv(interp_, 3, words, TCL_EVAL_GLOBAL) != TCL_OK) found = false;
                Tcl_DecrRefCount(words[2]);
                Tcl_Obj* names = Tcl_GetObjResult(interp_);
                Tcl_IncrRefCount(names);
                int count = 0;
                Tcl_Obj** elements = nullptr;
                Tcl_ListObjGetElements(nullptr, names, &count, &elements);
                for (int i = 0; i < count; ++i) {
                    Tcl_Command token = Tcl_GetCommandFromObj(interp_, elements[i]);
                    if (token != nullptr) lasting_.insert(token);
                }
                Tcl_DecrRefCount(names);
            }
            Tcl_DecrRefCount(commands);
            Tcl_DecrRefCount(info);
            Tcl_ResetResult(interp_);
            return found && !lasting_.empty();
        }

        static int noteCall(ClientData self, Tcl_Interp*, int, const char*, Tcl_Command command, int,
                            Tcl_Obj* const*) {
            auto* interp = static_cast<Interpreter*>(self);
            if (interp->lasting_.count(command) != 0) interp->changed_ = true;
            return TCL_OK;
        }

        Tcl_Interp* interp_;
        std::shared_ptr<QorSocketApi::InterpreterLink> link_;
        bool failed_ = false;
        std::unordered_set<Tcl_Command> lasting_;
        bool changed_ = false;
        Tcl_Obj* globals_ = nullptr;  // the global variables when made
    };

    // The interpreter for the next input, made anew when due.
    Interpreter* interpreter() {
        if (interp_ && inputsOnInterp_ < refreshEvery_) {
            ++inputsOnInterp_;
            return interp_.get();
        }
        interp_.reset();
        interp_ = std::make_unique<Interpreter>();
        inputsOnInterp_ = 1;
        return interp_.get();
    }

    static void startIn(StartState state) {
        QorSocketApi::protocolVersion = "";
        QorSocketApi::clientId = "";
        if (state != StartState::AwaitingVersion) QorSocketApi::protocolVersion = "v1.0";
        if (state == StartState::Registered) QorSocketApi::clientId = "fuzz";
    }

    // The interpreter's thread's turn: runs the events queued to it, the
    // evaluation among them. Tcl_ServiceEvent takes them from the queue
    // without asking the notifier, which in a threaded Tcl costs a round
    // trip to its own thread each time.
    static bool runEvents() {
        int ran = 0;
        while (ran < detail::kEventsPerTurn && Tcl_ServiceEvent(TCL_ALL_EVENTS) != 0) ++ran;
        return ran > 0;
    }

    // The network thread's part for one arrival, then the interpreter's
    // thread's, over and over until neither has anything left to do.
    static void serve(QorSocketApi::ApiConnection& connection, int peer, std::string& written) {
        using namespace QorSocketApi;
        for (int step = 0; step < detail::kStepsPerArrival; ++step) {
            bool progress = detail::drainPeer(peer, written);
            if (connection.closed()) {
                if (!progress) return;
                continue;
            }
            if (connection.outputPending()) {
                const std::size_t before = connection.sent;
                flushOutput(connection);
                if (connection.sent != before || !connection.outputPending()) progress = true;
            }
            if (connection.draining()) {
                discardAvailable(connection);
            } else if (wantsInput(connection)) {
                const std::size_t before = connection.pending.size();
                const bool ended = connection.has(QorSocketApi::kInputEnded);
                readAvailable(connection);
                const bool endedNow = connection.has(QorSocketApi::kInputEnded);
                if (connection.pending.size() != before || endedNow != ended) progress = true;
            }
            const bool wasClosed = connection.closed();
            if (connection.draining()) settleDraining(connection);
            if (connection.closed() != wasClosed) progress = true;
            if (connection.waiting && !waitsForEvaluations(connection.waiting->command, connection.waiting->nonBlocking)) {
                const ApiConnection::WaitingRequest request = std::move(*connection.waiting);
                connection.waiting.reset();
                executeCommand(connection, request.command, request.nonBlocking);
                progress = true;
            } else if (mayServe(connection) && (connection.session || mayStartBlockingEvaluation()) &&
                       requestWaiting(connection)) {
                // A session's requests never wait for the interpreter.
                handleRequest(connection);
                progress = true;
            }
            if (!progress && !runEvents()) return;
        }
    }

    // Sends pieces on a new connection that evaluates in link, one arrival
    // each, then the end of file; the replies of each arrival go to
    // arrivals. Returns true when the module closed the connection itself;
    // the connection is freed either way.
    bool stream(const std::shared_ptr<QorSocketApi::InterpreterLink>& link, const std::vector<std::string>& pieces,
                std::vector<std::string>& arrivals, Outcome& outcome) {
        using namespace QorSocketApi;
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) {
            outcome.violations.push_back("no socket pair for the stream");
            return false;
        }
        const int peer = ends[1];
        auto record = std::make_unique<ApiConnection>(++streams_, ends[0], link);
        record->peerHost = "127.0.0.1";
        ApiConnection& connection = *record;
        directory_.serving = record.get();
        arrivals.assign(pieces.size(), std::string());
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            const std::string& piece = pieces[i];
            std::size_t put = 0;
            // A piece larger than the socket takes goes in parts, served in between.
            for (int tries = 0; put < piece.size() && tries < detail::kStepsPerArrival; ++tries) {
                const ssize_t count = ::send(peer, piece.data() + put, piece.size() - put, MSG_NOSIGNAL);
                if (count > 0) put += static_cast<std::size_t>(count);
                if (count <= 0 && errno != EAGAIN && errno != EINTR) break;
                if (put < piece.size()) serve(connection, peer, arrivals[i]);
            }
            serve(connection, peer, arrivals[i]);
        }
        ::shutdown(peer, SHUT_WR);
        serve(connection, peer, arrivals.back());
        const bool closed = connection.closed();
        directory_.serving = nullptr;
        record.reset();
        ::close(peer);
        return closed;
    }

    static void checkModuleState(Outcome& outcome) {
        using namespace QorSocketApi;
        const std::string version = protocolVersion.c_str() != nullptr ? protocolVersion.c_str() : "";
        const std::string id = clientId.c_str() != nullptr ? clientId.c_str() : "";
        if (!version.empty() && version != "v1.0") {
            outcome.violations.push_back("a protocol version other than v1.0 was accepted: " + version);
        }
        if (!id.empty() && version.empty()) {
            outcome.violations.push_back("an identifier was accepted before the version");
        }
        if (repliesOwed()) outcome.violations.push_back("a blocking evaluation is still running");
    }

    // Once the stream has ended, a registered client's "Query" must collect
    // the result of a non-blocking command the stream left uncollected, and
    // get no reply at all when nothing is pending; never the acknowledgement
    // of one still running. A second "Query" then finds the module idle, and
    // a command after it is evaluated. Each request is an arrival of its own.
    void checkIdleAnswer(const std::shared_ptr<QorSocketApi::InterpreterLink>& link, Outcome& outcome) {
        using namespace QorSocketApi;
        if (clientId.c_str() == nullptr || clientId.compare("", 1) == 0) return;
        std::vector<std::string> arrivals;
        const bool closed =
            stream(link, {"<command>Query</command>", "<command>Query</command>", "<command></command>"}, arrivals,
                   outcome);
        for (const std::string& replies : arrivals) outcome.probeReplies += replies;
        if (!closed) outcome.violations.push_back("the Query connection was not closed at end of file");
        const std::string& collected = arrivals[0];
        if (collected == detail::kQueryAck) {
            outcome.violations.push_back("an evaluation was still running after its stream had ended");
        } else if (!collected.empty() &&
                   (!detail::startsWith(collected, 0, detail::kResPrefix) || !detail::endsWith(collected, "</result>\r\n"))) {
            outcome.violations.push_back("a Query did not collect the result of the ended evaluation");
        }
        if (!arrivals[1].empty()) outcome.violations.push_back("the module is still busy after its result was collected");
        if (arrivals[2] != detail::kEmptyCommandReply) {
            outcome.violations.push_back("the idle module did not evaluate the next command");
        }
    }

    int refreshEvery_;
    std::unique_ptr<Interpreter> interp_;
    int inputsOnInterp_ = 0;
    QorSocketApi::ConnectionId streams_ = 0;
    Directory directory_;
};

// The one harness of the process (the module's state is process-wide anyway).
inline Harness& harness() {
    static Harness instance;
    return instance;
}

}  // namespace request_path
