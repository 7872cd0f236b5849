// ulvo::Client: runs Tcl scripts in a QorSocketApi host over TCP.
//
// Installed, this is the target QorSocketApi::client of the CMake package
// QorSocketApi (find_package(QorSocketApi)), header "UlvoClient.h" in
// PREFIX/include/qorsocketapi/client; inside this project's build, the target
// ulvoclient.
//
//   ulvo::Client client({"127.0.0.1", 4444});
//   ulvo::Result r = client.run("design_info");
//   if (r.failed()) std::cerr << *r.error;
//   long long cells = r["cells"].asInteger();
//
//   client.submit("slow_sum 200000");           // non-blocking
//   ulvo::Result done = client.wait(std::chrono::seconds(30));
//
//   ulvo::Result left = client.collect(std::chrono::seconds(30));  // a result another client left behind
//
// Sessions. The constructor first asks the host for a session (docs/protocol.md,
// "Sessions"); a host that offers none answers with an error reply, and the
// client then goes on with version 1.0 on the same connection, silently
// (ClientOptions::trySessions = false asks for version 1.0 alone). sessions()
// tells which one it speaks. In a session a Result also holds the script's
// value, its output, its status and a TclError with code, stack and line:
//
//   ulvo::RunOptions how;
//   how.onOutput = [](const ulvo::OutputChunk& chunk) { std::cout << chunk.text; };  // as it arrives, not kept
//   how.deadline = std::chrono::seconds(5);      // the host cancels the job after 5 s
//   ulvo::Result r = client.run("puts a; after 800; puts b; set x 3", how);   // r.value == "3"
//
//   ulvo::Job job = client.submit("long_task");  // several jobs may be outstanding
//   ulvo::HostStatus status = client.status();   // answered at once, also while busy
//   job.cancel();                                // its result says JobStatus::Cancelled
//   ulvo::Result ended = job.wait(std::chrono::seconds(10));
//
// Version 1.0. The handshake is the protocol version, then the client
// identifier. The host's registration is shared by all its clients, so a
// host that some earlier client registered is accepted as it is.
//
// What a caller may rely on:
// - Every wait is bounded: a reply that does not come within the time-out
//   throws TimeoutError. In version 1.0 the host sends no reply at all to a
//   command while it is busy with another one and to a "Query" while it is
//   idle; the client tracks its own command in progress so that it never
//   asks for what cannot come, and reports the host's silence with a message
//   that says why. In a session a job whose result does not come in time is
//   cancelled on the host before TimeoutError is thrown.
// - Closing a client (or destroying it) with a submitted command in progress
//   never leaves the host holding a result nobody collects: see close().
// - A script that fails on the host is a normal result: run() returns it with
//   error set. Call result.throwIfFailed(), or runChecked(), to get an
//   EvalError instead.
// - Errors: ConnectionError (cannot connect, connection lost), TimeoutError
//   (no reply in time), BusyError (a TimeoutError: the host ignored a command
//   because it is busy, or this client still has a command in progress),
//   ProtocolError (an unreadable reply: bytes that are no whole reply in
//   time, a reply over maxReplyBytes, or bytes that arrive after a reply
//   when none is due; raw() holds them, and the connection is closed, since
//   the stream is out of step), RefusedError
//   (the host answered with an error reply: it does not let this client in
//   at all, "the host refused this client: ...", or it refused a handshake
//   step or a request), StateError (a call that makes no
//   sense now; nothing was sent), std::invalid_argument (a script the protocol
//   cannot carry, a deadline out of range).
// - Memory is bounded: a job's output is handed to its callback and not
//   kept, or kept up to maxKeptOutputBytes; a reply or packet is read up to
//   maxReplyBytes and no further. Errors quote at most kQuotedBytes of what
//   the host sent.
// - Scripts travel escaped, so any text (quotes, "<", "&", non-ASCII UTF-8,
//   line ends) reaches the host as it is.
// - The output and progress callbacks run on the calling thread, inside the
//   call that reads the host's packets (run(), wait(), poll(), status()...).
//
// A Client is movable, not copyable, and not thread-safe: use one from one
// thread at a time (its Jobs included).
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "RawConnection.h"
#include "ReplyParser.h"
#include "UlvoResult.h"

namespace ulvo {

// A progress report of a running job (a host command called
// qorsocketapi::progress): fraction from 0 to 1 and an optional text.
struct Progress {
    double fraction = 0;
    std::string text;
};

using OutputHandler = std::function<void(const OutputChunk&)>;
using ProgressHandler = std::function<void(const Progress&)>;
using Seconds = std::chrono::duration<double>;

struct ClientOptions {
    std::string host = "127.0.0.1";
    int port = 4444;
    // The identifier registered with the host; empty means "ulvo-client-<pid>".
    std::string clientId;
    // The longest wait for connecting and for each reply.
    std::chrono::milliseconds timeout = std::chrono::seconds(10);
    // How long close() lets a submitted command still in progress end before
    // it sends Kill.
    std::chrono::milliseconds closeWait = std::chrono::seconds(1);
    // The largest reply (in a session: the largest packet) taken; a longer
    // one is an unreadable reply (a ProtocolError): the client stops reading
    // it once it is over the limit and closes the connection, since the rest
    // of it would be read as the next reply.
    std::size_t maxReplyBytes = std::size_t{256} << 20;
    // Sessions: the most output a job's Result keeps when the job has no
    // output callback; what comes beyond is counted in
    // Result::clientDroppedOutput. With a callback, output is handed to it
    // and not kept at all.
    std::size_t maxKeptOutputBytes = std::size_t{64} << 20;
    // Ask for a session first (the default); false speaks version 1.0 only.
    bool trySessions = true;
    // Sessions: the defaults of every job, which RunOptions may override.
    // Called with each output packet as it arrives (the Result then holds
    // none of the output), and with each progress report.
    OutputHandler onOutput;
    ProgressHandler onProgress;
    // The longest a job may run on the host, once it has started; none when empty.
    std::optional<Seconds> deadline;
};

// How one script is run; what is not set comes from the ClientOptions.
struct RunOptions {
    // The longest wait for the result.
    std::optional<std::chrono::milliseconds> timeout;
    // Sessions only: the job's deadline on the host, and its callbacks.
    std::optional<Seconds> deadline;
    OutputHandler onOutput;
    ProgressHandler onProgress;
};

// What status() tells of the script that is running now.
struct RunningScript {
    long long run = 0;
    std::string peer;    // the client's address and port
    std::string client;  // its session's name; empty for a client of version 1.0
    double seconds = 0;  // how long it has run
    std::string script;  // the start of its text
};

// The host's state, answered at once, also while a script runs (sessions only).
struct HostStatus {
    bool busy = false;
    int connections = 0;      // clients served now
    int sessions = 0;         // of them, those in a session
    int queued = 0;           // jobs and commands waiting to run
    long long served = 0;     // scripts evaluated since the server opened
    double uptime = 0;        // seconds since then
    std::optional<RunningScript> running;
};

class Client;

// A submitted script. It stays usable while its Client lives (moving the
// Client along is fine); afterwards its calls throw StateError.
class Job {
public:
    Job() = default;
    // The request's id in a session; "noblock" in version 1.0.
    const std::string& id() const { return id_; }
    // The run number the host gave it (0 in version 1.0).
    long long run() const { return run_; }
    // True once its result has arrived (reads what the host has sent, never
    // waits). Like wait(), StateError once the result has been taken.
    bool done();
    // Its result; throws TimeoutError after timeout, leaving the job as it is.
    Result wait(std::chrono::milliseconds timeout);
    // Its result, or nothing when it has not come within timeout (the job goes on).
    std::optional<Result> waitFor(std::chrono::milliseconds timeout);
    // Asks the host to cancel it: its result then says JobStatus::Cancelled
    // (or how it ended, when it ended first); wait() takes it. In version 1.0
    // this is kill(): the host forgets the result and wait() has none to take.
    void cancel();

private:
    friend class Client;
    Client& client() const;

    std::weak_ptr<Client*> client_;
    std::string id_;
    long long run_ = 0;
};

class Client {
public:
    using Millis = std::chrono::milliseconds;

    // Connects and does the handshake.
    explicit Client(ClientOptions options);
    // close()
    ~Client();
    Client(Client&& other) noexcept;
    Client& operator=(Client&& other) noexcept;

    // True when the connection is in a session; false when it speaks version 1.0.
    bool sessions() const { return session_ != nullptr; }
    // Sessions: the host's Tcl patch level and the features it offers.
    const std::string& hostTclVersion() const;
    const std::vector<std::string>& hostFeatures() const;

    // True when the host had been registered by an earlier client (version 1.0).
    bool wasRegistered() const { return wasRegistered_; }
    // The identifier this client sent.
    const std::string& clientId() const { return options_.clientId; }
    // The identifier the host holds (it may be an earlier client's). Version
    // 1.0 only: a session has no registration (StateError).
    std::string registeredId();

    // Runs script and waits for its result, at most timeout (default: the
    // client's time-out). Throws BusyError while a submitted command is in
    // progress, TimeoutError when no result comes in time.
    // In a session, a job whose result has not come in time is cancelled
    // (its answer awaited at most closeWait) before TimeoutError is thrown.
    Result run(const std::string& script, std::optional<Millis> timeout = std::nullopt);
    Result run(const std::string& script, const RunOptions& how);
    // run(), then throwIfFailed().
    Result runChecked(const std::string& script, std::optional<Millis> timeout = std::nullopt);

    // Starts script without waiting for its result. In version 1.0 throws
    // BusyError when a command is in progress already or the host does not
    // acknowledge it; a session may have many jobs outstanding.
    Job submit(const std::string& script, const RunOptions& how = {});
    // True between a successful submit() and the moment its result is taken or
    // it is killed (in a session: while any submitted job is).
    bool inProgress() const;
    // Asks once: the result when the command has finished, nothing while it
    // runs. In a session: the earliest submitted job that is still outstanding.
    std::optional<Result> poll();
    // Polls with a short back-off until the result arrives; throws TimeoutError
    // after timeout, leaving the command in progress. (Session: that job's wait().)
    Result wait(Millis timeout);
    // Gives up the submitted command: the host forgets its result (the script
    // itself runs to its end; in a session it is cancelled). Returns false,
    // sending nothing, when no command is in progress: the host would take
    // "Kill" as a script then.
    bool kill();

    // Sessions: cancels every job of this connection; returns how many the
    // host hit. Their results follow (Job::wait() takes them). In version 1.0,
    // kill() and 1 or 0.
    int cancel();
    // Sessions: the host's status (StateError in version 1.0).
    HostStatus status();

    // Takes the result of a non-blocking command that the host holds: this
    // client's own (as wait() does) or one that another connection submitted
    // and left behind. Polls while it still runs, at most timeout. Throws
    // TimeoutError when the host holds none: it answers no Query then.
    Result collect(Millis timeout);

    // False once the connection is closed: by close(), or because the host
    // closed it after refusing a request that is too long.
    bool connected() const { return connection_.isOpen(); }

    // Closes the connection. A submitted command still in progress gets
    // closeWait to end (its result is then taken and dropped); after that it
    // is killed. Either way the host holds no result that nobody will collect.
    // Never throws.
    void close() noexcept;

private:
    friend class Job;
    struct Session;
    struct SessionJob;

    void handshake();
    // Asks for a session; false when the host offers none (the connection
    // then goes on with version 1.0).
    bool openSession();
    // The session's parts, in SessionClient.cpp.
    std::string sessionSend(const char* kind, const std::string& attributes, const std::string& text);
    std::string startJob(const char* kind, const std::string& script, const RunOptions& how);
    // Reads and dispatches packets until done() or timeout (TimeoutError with silence).
    template <class Done>
    void pump(Done done, Millis timeout, const char* silence);
    void dispatch(const std::string& line);
    Result takeResult(const std::string& id);
    Result sessionWait(const std::string& id, Millis timeout);
    bool sessionDone(const std::string& id);
    void sessionCancel(const std::string& id);
    // Cancels a job nobody waits for any more; its answer is awaited at most closeWait.
    void abandon(const std::string& id);
    int cancelJobs(const std::string& target);
    // Version 1.0 jobs.
    void submitV1(const std::string& script);
    Result jobWait(Millis timeout);
    bool jobDone();

    // Sends request after making sure that nothing is left unread: stray
    // bytes mean the stream is out of step (ProtocolError, connection closed).
    void send(const std::string& request);
    // Closes the connection and returns the ProtocolError to throw.
    ProtocolError outOfStep(const std::string& message, std::string_view raw);
    // Closes the connection of a stream out of step, forgetting what was due on it.
    void dropConnection();
    // Reads one reply: the result or handshake answer for resultCommand, an
    // acknowledgement for ackCommand, or an error reply.
    // Without resultCommand, any command's result reply is taken.
    Reply readReply(const std::optional<std::string>& resultCommand, const std::string& ackCommand, Millis timeout,
                    const char* silence);
    // The RefusedError for a refusal; closes the connection when the host closes its side too.
    RefusedError refused(const Reply& reply, const std::string& what);

    ClientOptions options_;
    RawConnection connection_;
    bool wasRegistered_ = false;
    // The script submitted and not yet collected or killed.
    std::optional<std::string> submitted_;
    // A blocking script whose reply did not come in time; it may come late,
    // ahead of the next reply, and is then skipped.
    std::optional<std::string> lateReply_;
    // The start of the last reply read (kQuotedBytes at most), for errors that quote it.
    std::string lastReply_;
    // Version 1.0: a result that Job::done() took from poll(), for Job::wait().
    std::optional<Result> polled_;
    // The session's state; null in version 1.0.
    std::unique_ptr<Session> session_;
    // What this client's Jobs refer to; follows the Client when it is moved,
    // null once it is closed for good.
    std::shared_ptr<Client*> self_;
};

}  // namespace ulvo
