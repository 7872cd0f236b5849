// Helpers of the threading scenarios: a command run in either mode and
// checked byte for byte, a ulvo-host whose stdout the test reads, requests
// written without waiting (for clients that flood or stream), and the paths
// of the scenario scripts and stock shells.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "ExecProtocol.h"
#include "RawConnection.h"

namespace threading_test {

using namespace exec_protocol;
using testing_support::ChildOptions;
using testing_support::ChildProcess;
using testing_support::HostProcess;

// True in a build whose programs carry a sanitizer: a stock tclsh or wish
// cannot load such a library, and the host's resident memory says nothing
// (freed blocks stay in quarantine).
#ifdef QORSOCKETAPI_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

inline std::string scriptFile(const std::string& name) { return std::string(THREADING_SCRIPTS_DIR) + "/" + name; }

// ---- One command, in either mode ----

enum class Mode { Blocking, NonBlocking };

inline void PrintTo(Mode mode, std::ostream* out) { *out << (mode == Mode::Blocking ? "Blocking" : "NonBlocking"); }

struct Step {
    Mode mode;
    std::string command;
    std::string body;  // the reply text between the opening and the closing
};

// Sends step's command and returns its result reply: a blocking command's
// only reply, or a non-blocking command's acknowledgement (checked) and
// then the reply that Query brings once it has ended. The returned text is
// "ack: ..." when the acknowledgement was wrong. The request carries the
// command with "&", "<" and ">" escaped, or requestText as it is when given.
inline std::string runStep(ulvo::RawConnection& connection, const Step& step, const std::string& requestText = "") {
    const std::string text = requestText.empty() ? xmlText(step.command) : requestText;
    const std::string expected = resultReply(step.command, step.body);
    if (step.mode == Mode::Blocking) return exchange(connection, wire_text::blockingRaw(text), expected);
    const std::string ack = acknowledgement(step.command);
    const std::string gotAck = exchange(connection, wire_text::noblockRaw(text), ack);
    if (gotAck != ack) return "ack: " + gotAck;
    return pollForResult(connection);
}

// ---- A ulvo-host whose stdout is kept whole ----

// ulvo-host with --port 0 and args, its stdout in a file (so a script's
// `puts stdout` lands where the test can read it), once it has printed
// "listening on 127.0.0.1:PORT".
class HostWithStdout {
public:
    explicit HostWithStdout(std::vector<std::string> args = {}) : process_(hostArgs(std::move(args)), outputOptions()) {
        const std::string prefix = "listening on 127.0.0.1:";
        if (!process_.waitForOut("\n", 20s) || process_.out().rfind(prefix, 0) != 0) {
            process_.stop(SIGKILL, 5s);
            throw std::runtime_error("ulvo-host did not start: '" + process_.out() + "' " + process_.stderrText());
        }
        const std::string out = process_.out();
        port_ = std::stoi(out.substr(prefix.size(), out.find('\n') - prefix.size()));
    }
    int port() const { return port_; }
    pid_t pid() const { return process_.pid(); }
    ChildProcess& process() { return process_; }

private:
    static std::vector<std::string> hostArgs(std::vector<std::string> args) {
        args.insert(args.begin(), {ULVO_HOST_PATH, "--port", "0", "-v"});
        return args;
    }
    static ChildOptions outputOptions() {
        ChildOptions options;
        options.stdoutToFile = true;
        options.stdinFromNull = true;
        return options;
    }
    ChildProcess process_;
    int port_ = -1;
};

// ---- Writing without waiting ----

enum class SendOutcome { Sent, Full, Closed };

// Writes as much of bytes as the socket takes now, never waiting; removes
// what was written from bytes. Full: the socket took nothing (or part);
// Closed: the peer has gone.
inline SendOutcome sendWithoutWaiting(int fd, std::string_view& bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return SendOutcome::Full;
            return SendOutcome::Closed;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return SendOutcome::Sent;
}

// Reads whatever has arrived already, without waiting for more.
inline void takeWhatHasArrived(ulvo::RawConnection& connection) {
    for (int reads = 0; reads < 100000; ++reads) {
        const std::size_t before = connection.buffered().size();
        if (!connection.receive(0ms) || connection.buffered().size() == before) return;
    }
}

// Reads until count bytes have arrived, the peer closes, or timeout passes;
// returns what arrived (the test compares its length with count).
inline std::string readUpTo(ulvo::RawConnection& connection, std::size_t count, Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    while (connection.buffered().size() < count && Clock::now() < deadline) {
        if (!connection.receive(50ms)) break;
    }
    return connection.take(count);
}

}  // namespace threading_test
