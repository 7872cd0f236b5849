// RequestPathHarness: one client stream through the module's request path,
// in process and on one thread, with no sockets and no event loop.
//
// Used by the libFuzzer target fuzz/RequestPathFuzzer.cpp and by the unit
// test tests/unit/RequestPathRegressionTest.cpp, which replays the seed
// corpus and every input the fuzzer has found to break a rule.
//
// Input: the first byte picks the handshake state the stream starts in
// (byte % 3: awaiting the version, awaiting the identifier, registered); the
// rest is what the client sends, in pieces cut at every 0xff byte (the same
// convention as fuzz/RequestFuzzer.cpp, so the two share a corpus). The
// stream goes through a channel type of the harness's own: each read hands
// out at most what is left of the current piece, then the next read finds
// nothing (EAGAIN) as if the network had not delivered more yet, and after
// the last piece the channel is at end of file. The channel is handed to
// acceptConnection exactly as the listening socket would hand over a client,
// and its readable handlers are called directly with Tcl_NotifyChannel,
// once per arrival, until the connection has closed itself at end of file.
//
// Non-blocking commands run on a worker thread that the harness joins before
// the module goes on, so an input always behaves the same way; a scripted
// "Query" after the acknowledgement therefore always collects the result.
//
// Every input gets a fresh interpreter, made safe: no files, sockets,
// processes, no waiting (after, vwait), no child interpreters, no opening of
// a listening server; a command and a time limit bound every evaluation.
//
// After each stream the harness checks what must hold whatever was sent,
// and returns what broke (see Outcome::violations).
#pragma once

#include <fcntl.h>
#include <tcl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "QorSocketApi_SocketApiUtils.h"
#include "host/MessageReporter.h"
#include "server/ApiServer.h"
#include "server/Connections.h"
#include "server/ModuleState.h"

namespace request_path {

// What one stream produced.
struct Outcome {
    std::string replies;                  // every byte the module wrote to the client
    bool closedItself = false;            // the module closed the connection at end of file
    std::string probeReplies;             // the answer to the idle check (see checkIdleAnswer)
    std::vector<std::string> violations;  // the rules that broke, in words; empty when all held
};

// The handshake state a stream starts in.
enum class StartState { AwaitingVersion = 0, AwaitingId = 1, Registered = 2 };

namespace detail {

constexpr int kCommandsPerInput = 2000;
constexpr long kMillisecondsPerInput = 500;
// Requests longer than this are refused; small, so that the fuzzer gets there.
constexpr std::size_t kMaxPacket = 4096;

constexpr char kResPrefix[] = "<result type='res' command='";
constexpr char kAckPrefix[] = "<result type='ack' command='";
constexpr char kClosing[] = "</result>";

// The client end of one stream, as the channel driver sees it.
struct StreamState {
    std::vector<std::string> pieces;  // what arrives, one piece per network delivery
    std::size_t piece = 0;            // the piece being read
    std::size_t offset = 0;           // bytes of it already handed out
    std::string* written = nullptr;   // where the module's writes go (owned by the caller)
    bool* closed = nullptr;           // set when Tcl closes the channel (owned by the caller)
    int descriptor = -1;              // what the channel reports as its handle
};

inline int closeStream(ClientData instance, Tcl_Interp*) {
    std::unique_ptr<StreamState> state(static_cast<StreamState*>(instance));
    *state->closed = true;
    return 0;
}

inline int readStream(ClientData instance, char* buffer, int toRead, int* errorCode) {
    auto* state = static_cast<StreamState*>(instance);
    if (state->piece >= state->pieces.size()) return 0;  // end of file
    const std::string& current = state->pieces[state->piece];
    if (state->offset < current.size() && toRead > 0) {
        const std::size_t count = std::min(current.size() - state->offset, static_cast<std::size_t>(toRead));
        std::memcpy(buffer, current.data() + state->offset, count);
        state->offset += count;
        return static_cast<int>(count);
    }
    // This delivery has been read: nothing more until the next one arrives.
    ++state->piece;
    state->offset = 0;
    *errorCode = EAGAIN;
    return -1;
}

inline int writeStream(ClientData instance, const char* buffer, int toWrite, int*) {
    auto* state = static_cast<StreamState*>(instance);
    state->written->append(buffer, static_cast<std::size_t>(toWrite));
    return toWrite;
}

inline void watchStream(ClientData, int) {}

inline int streamHandle(ClientData instance, int, ClientData* handle) {
    auto* state = static_cast<StreamState*>(instance);
    *handle = reinterpret_cast<ClientData>(static_cast<std::intptr_t>(state->descriptor));
    return TCL_OK;
}

inline int streamBlockMode(ClientData, int) { return 0; }

inline const Tcl_ChannelType* streamChannelType() {
    static const Tcl_ChannelType type = {
        "requestpathfuzz",
        TCL_CHANNEL_VERSION_5,
        closeStream,
        readStream,
        writeStream,
        nullptr,  // seek
        nullptr,  // set option
        nullptr,  // get option
        watchStream,
        streamHandle,
        nullptr,  // close2
        streamBlockMode,
        nullptr,  // flush
        nullptr,  // handler
        nullptr,  // wide seek
        nullptr,  // thread action
        nullptr,  // truncate
    };
    return &type;
}

// Stands in for Tcl_CreateThread: the worker runs and ends before the module
// goes on, so the outcome of an input never depends on timing. It still runs
// on a thread of its own, as evalThreadMain expects (it drops the thread's
// standard channels and finalises the thread's Tcl data on its way out).
inline int runWorkerToEnd(Tcl_ThreadId* id, Tcl_ThreadCreateProc* proc, ClientData data, int stackSize, int) {
    if (Tcl_CreateThread(id, proc, data, stackSize, TCL_THREAD_JOINABLE) != TCL_OK) return TCL_ERROR;
    int state = 0;
    Tcl_JoinThread(*id, &state);
    return TCL_OK;
}

inline bool startsWith(const std::string& text, std::size_t at, const char* prefix) {
    return text.compare(at, std::strlen(prefix), prefix) == 0;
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

// What the access check finds for a harness stream: a client of this
// process's user, on loopback.
inline std::optional<QorSocketApi::ConnectionEnds> loopbackEnds(int) {
    QorSocketApi::IpEndpoint end;
    end.family = AF_INET;
    end.bytes[0] = 127;
    end.bytes[3] = 1;
    return QorSocketApi::ConnectionEnds{end, end};
}
inline QorSocketApi::SocketOwner ownedByThisProcess(const QorSocketApi::IpEndpoint&, const QorSocketApi::IpEndpoint&) {
    QorSocketApi::SocketOwner owner;
    owner.found = true;
    owner.uid = geteuid();
    return owner;
}

}  // namespace detail

class Harness {
public:
    // refreshEvery: the most inputs one interpreter serves (1: a fresh one for
    // every input, so that an input's outcome never depends on the ones before).
    explicit Harness(int refreshEvery = 256) : refreshEvery_(refreshEvery) {
        QorSocketApi::MessageReporter::setSink([](const QorSocketApi::Message&) {});
        Tcl_FindExecutable(nullptr);
        devNull_ = open("/dev/null", O_RDWR | O_CLOEXEC);
        QorSocketApi::SocketApiUtils::SetApiServerPort(0);  // results are collected
        QorSocketApi::SocketApiUtils::SetMaxPacketSize(detail::kMaxPacket);
        QorSocketApi::createWorkerThread = detail::runWorkerToEnd;
        // The harness's streams are this process's own client on loopback.
        QorSocketApi::accessProbes.connectionEnds = detail::loopbackEnds;
        QorSocketApi::accessProbes.socketOwner = detail::ownedByThisProcess;
    }
    ~Harness() {
        interp_.reset();
        if (devNull_ >= 0) close(devNull_);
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
        auto server = std::make_shared<QorSocketApi::ApiServer>(interp->get(), 0);
        startIn(static_cast<StartState>(data[0] % 3));

        std::vector<std::string> pieces(1);
        for (std::size_t i = 1; i < size; ++i) {
            if (data[i] == 0xff) {
                pieces.emplace_back();
            } else {
                pieces.back().push_back(static_cast<char>(data[i]));
            }
        }
        const int before = QorSocketApi::openConnections;
        outcome.closedItself = stream(*server, std::move(pieces), outcome.replies);
        if (!outcome.closedItself) outcome.violations.push_back("the connection was not closed at end of file");
        if (QorSocketApi::openConnections != before) {
            outcome.violations.push_back("the count of open connections did not return to where it was");
        }
        if (!detail::isRunOfReplies(outcome.replies)) {
            outcome.violations.push_back("what was written is not a run of whole replies");
        }
        checkModuleState(outcome);
        checkIdleAnswer(*server, outcome);
        server.reset();
        if (!interp->tidy()) interp_.reset();
        return outcome;
    }

    Outcome run(const std::string& bytes) {
        return run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }

private:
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
            if (!noteLastingCommands()) failed_ = true;
            if (Tcl_Eval(interp_, "::info globals") != TCL_OK) failed_ = true;
            globals_ = Tcl_DuplicateObj(Tcl_GetObjResult(interp_));
            Tcl_IncrRefCount(globals_);
            Tcl_ResetResult(interp_);
            Tcl_CreateObjTrace(interp_, 0, TCL_ALLOW_INLINE_COMPILATION, noteCall, this, nullptr);
        }
        ~Interpreter() {
            Tcl_DecrRefCount(globals_);
            Tcl_DeleteInterp(interp_);
        }
        Interpreter(const Interpreter&) = delete;
        Interpreter& operator=(const Interpreter&) = delete;

        bool failed() const { return failed_; }
        Tcl_Interp* get() const { return interp_; }

        // Sets the bounds of the next input's evaluations.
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
            if (changed_.load(std::memory_order_relaxed)) return false;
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
            return removed && !changed_.load(std::memory_order_relaxed);
        }

    private:
        // The commands whose effect outlives the input, by the token of each,
        // which a rename does not change.
        bool noteLastingCommands() {
            static const char* const lasting[] = {
                "::rename",    "::proc",          "::namespace",         "::trace",          "::chan",
                "::coroutine", "::package",       "::zlib",              "::encoding",       "::oo::*",
                "::tcl::namespace::*", "::tcl::chan::*", "::tcl::encoding::*", "::tcl::zlib::*",
                "::tcl::unsupported::*"};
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
            if (interp->lasting_.count(command) != 0) interp->changed_.store(true, std::memory_order_relaxed);
            return TCL_OK;
        }

        Tcl_Interp* interp_;
        bool failed_ = false;
        std::unordered_set<Tcl_Command> lasting_;  // read by the worker's evaluation too
        std::atomic<bool> changed_{false};          // set from the worker's evaluation too
        Tcl_Obj* globals_ = nullptr;                // the global variables when made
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
        // A result left uncollected by the previous input is forgotten.
        QorSocketApi::evaluating = false;
    }

    // Hands pieces to a new connection of server, one arrival per readable
    // call. Returns true when the module closed the connection itself;
    // otherwise closes it, so its record is freed either way.
    bool stream(QorSocketApi::ApiServer& server, std::vector<std::string> pieces, std::string& written) {
        bool closed = false;
        const std::size_t arrivals = pieces.size();
        auto state = std::make_unique<detail::StreamState>();
        state->pieces = std::move(pieces);
        state->written = &written;
        state->closed = &closed;
        state->descriptor = devNull_;
        const std::string name = "requestpath" + std::to_string(++streams_);
        Tcl_Channel channel = Tcl_CreateChannel(detail::streamChannelType(), name.c_str(), state.release(),
                                                TCL_READABLE | TCL_WRITABLE);
        // As Tcl sets up an accepted TCP socket.
        Tcl_SetChannelOption(nullptr, channel, "-translation", "auto crlf");
        char address[] = "127.0.0.1";
        QorSocketApi::acceptConnection(&server, channel, address, 0);
        // Each arrival takes one call and the end of file one more; a few
        // spare calls let a connection that is refusing input drain.
        const std::size_t calls = 2 * arrivals + 8;
        for (std::size_t call = 0; call < calls && !closed; ++call) Tcl_NotifyChannel(channel, TCL_READABLE);
        if (closed) return true;
        Tcl_Close(nullptr, channel);
        return false;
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
        if (blockingEvaluationRunning) outcome.violations.push_back("a blocking evaluation is still marked running");
        if (SocketApiUtils::IsWorkerRunning()) outcome.violations.push_back("a worker is still marked evaluating");
        if (pendingJob.load() != nullptr) outcome.violations.push_back("a non-blocking job was left pending");
    }

    // Once the stream has ended, a registered client's "Query" must collect
    // the result of a non-blocking command the stream left uncollected (its
    // worker has ended), and get no reply at all when nothing is pending.
    // A second "Query" then finds the module idle.
    void checkIdleAnswer(QorSocketApi::ApiServer& server, Outcome& outcome) {
        using namespace QorSocketApi;
        if (clientId.c_str() == nullptr || clientId.compare("", 1) == 0) return;
        const bool pending = evaluating;
        std::string written;
        const bool closed = stream(server, {"<command>Query</command><command>Query</command>"}, written);
        outcome.probeReplies = written;
        if (!closed) outcome.violations.push_back("the Query connection was not closed at end of file");
        if (!pending) {
            if (!written.empty()) outcome.violations.push_back("a reply came to a Query while idle");
        } else if (!detail::startsWith(written, 0, detail::kResPrefix) || written.size() < 11 ||
                   written.compare(written.size() - 11, 11, "</result>\r\n") != 0) {
            outcome.violations.push_back("a Query did not collect the result of the ended worker");
        }
        if (evaluating) outcome.violations.push_back("the module is still busy after its result was collected");
    }

    int refreshEvery_;
    std::unique_ptr<Interpreter> interp_;
    int inputsOnInterp_ = 0;
    int devNull_ = -1;
    unsigned long streams_ = 0;
};

// The one harness of the process (the module's state is process-wide anyway).
inline Harness& harness() {
    static Harness instance;
    return instance;
}

}  // namespace request_path
