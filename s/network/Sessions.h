// Sessions: a connection that opened one with the handshake word "session"
// sends requests with ids (eval, submit, query, cancel, status) and gets the
// packets of wire/SessionText.h back. Its jobs are evaluations like every
// other command (CommandExecution.h keeps their order with everyone's); this
// file keeps what belongs to sessions: each connection's outstanding jobs,
// their output on its way to the client, deadlines, the results kept for
// jobs whose connection has closed, the host's status, and the bounds on
// all that the host holds for sessions: what a client has not read, the
// requests that wait behind a connection's jobs, the scripts of jobs not
// ended, kept jobs and kept results.
//
// Network thread only, except where a function says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/HostString.h"
#include "interpreter/Evaluation.h"
#include "network/Connections.h"

namespace QorSocketApi {

// Jobs a connection may have outstanding. Beyond these, its job requests
// (and the queries and cancels that name one of them) are held until one
// ends, and its other requests are answered meanwhile; once as many
// requests are held as may be, none of its requests is read until one ends.
constexpr std::size_t kMaxOutstandingJobs = 256;

// True when command (a handshake's text) asks for a session and the host
// offers them.
bool asksForSession(const HostString& command);
// Opens the session and answers the handshake.
void openSession(ApiConnection& connection, const HostString& command);
// Handles one packet of a connection in a session.
void handleSessionPacket(ApiConnection& connection, const HostString& packet);
// A request of a session connection was longer than the packet limit: says
// so; the caller closes the connection.
void refuseLongSessionRequest(ApiConnection& connection);

// A session's job has ended (from CommandExecution's evaluationEnded).
void sessionJobEnded(EvaluationOutcome& outcome);
// The client has taken every byte sent to it: output that waited for that
// goes on.
void sessionWritable(ApiConnection& connection);
// The connection is closing: its queued jobs are dropped and its running one
// cancelled, except the jobs that asked to be kept.
void sessionConnectionClosed(ApiConnection& connection);

// Timers of sessions (output sent a little later, deadlines): the
// milliseconds until the next is due (-1: none), and running those due.
int sessionTimeout();
void runSessionTimers();
// True while a submitted job is under way (the host's events are then
// served inside it).
bool submittedJobUnderWay();

// Forgets every session's jobs, kept results and counts (the module is
// going away; the network thread has stopped).
void resetSessions();

// The host's status, as the status request and qorsocketapi::stats give it.
struct HostStatus {
    bool busy = false;
    std::size_t connections = 0;
    std::size_t sessions = 0;
    std::size_t queued = 0;
    std::uint64_t served = 0;
    double uptime = 0;
    RunningEvaluation running;  // evaluation 0: nothing runs
    std::string peer;           // host:port of the running one's client
    std::string client;         // its session's client name
};
HostStatus hostStatus();

}  // namespace QorSocketApi
