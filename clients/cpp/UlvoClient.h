// ulvo::Client: runs Tcl scripts in a QorSocketApi host over TCP.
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
// The constructor connects and does the handshake (protocol version, then the
// client identifier). The host's registration is shared by all its clients,
// so a host that some earlier client registered is accepted as it is.
//
// What a caller may rely on:
// - Every wait is bounded: a reply that does not come within the time-out
//   throws TimeoutError. The host sends no reply at all to a command while it
//   is busy with another one and to a "Query" while it is idle; the client
//   tracks its own command in progress so that it never asks for what cannot
//   come, and reports the host's silence with a message that says why.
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
//   cannot carry).
// - Scripts travel escaped, so any text (quotes, "<", "&", non-ASCII UTF-8,
//   line ends) reaches the host as it is.
//
// A Client is movable, not copyable, and not thread-safe: use one from one
// thread at a time.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "RawConnection.h"
#include "ReplyParser.h"
#include "UlvoResult.h"

namespace ulvo {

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
    // The largest reply taken; a longer one is an unreadable reply (a
    // ProtocolError), and the connection is closed since the rest of it
    // would be read as the next reply.
    std::size_t maxReplyBytes = std::size_t{256} << 20;
};

class Client {
public:
    using Millis = std::chrono::milliseconds;

    // Connects and does the handshake.
    explicit Client(ClientOptions options);
    // close()
    ~Client();
    Client(Client&& other) noexcept = default;
    Client& operator=(Client&& other) noexcept;

    // True when the host had been registered by an earlier client.
    bool wasRegistered() const { return wasRegistered_; }
    // The identifier this client sent.
    const std::string& clientId() const { return options_.clientId; }
    // The identifier the host holds (it may be an earlier client's).
    std::string registeredId();

    // Runs script and waits for its result, at most timeout (default: the
    // client's time-out). Throws BusyError while a submitted command is in
    // progress, TimeoutError when no result comes in time.
    Result run(const std::string& script, std::optional<Millis> timeout = std::nullopt);
    // run(), then throwIfFailed().
    Result runChecked(const std::string& script, std::optional<Millis> timeout = std::nullopt);

    // Starts script without waiting for its result. Throws BusyError when a
    // command is in progress already or the host does not acknowledge it.
    void submit(const std::string& script);
    // True between a successful submit() and the moment its result is taken or it is killed.
    bool inProgress() const { return submitted_.has_value(); }
    // Asks once: the result when the command has finished, nothing while it runs.
    std::optional<Result> poll();
    // Polls with a short back-off until the result arrives; throws TimeoutError
    // after timeout, leaving the command in progress.
    Result wait(Millis timeout);
    // Gives up the submitted command: the host forgets its result (the script
    // itself runs to its end). Returns false, sending nothing, when no command
    // is in progress: the host would take "Kill" as a script then.
    bool kill();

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
    void handshake();
    // Sends request after making sure that nothing is left unread: stray
    // bytes mean the stream is out of step (ProtocolError, connection closed).
    void send(const std::string& request);
    // Closes the connection and returns the ProtocolError to throw.
    ProtocolError outOfStep(const std::string& message, std::string_view raw);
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
    // The bytes of the last reply read, for errors that quote it.
    std::string lastReply_;
};

}  // namespace ulvo
