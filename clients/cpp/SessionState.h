// What a Client keeps of its session: the jobs it has started and the answers
// to its other requests, by id. Internal to the client library; the Client's
// own thread owns all of it (a Client is used from one thread at a time).
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "SessionPacket.h"
#include "UlvoClient.h"

namespace ulvo {

// A job of this connection, from its request to the moment its result is taken.
struct Client::SessionJob {
    std::string script;
    bool submitted = false;  // by submit(): poll(), wait() and kill() find it
    bool accepted = false;
    bool abandoned = false;  // nobody waits for it: its packets are dropped
    OutputHandler onOutput;
    ProgressHandler onProgress;
    Result partial;  // the output kept so far
    std::size_t keptOutput = 0;  // bytes of it
    std::optional<Result> result;
    std::optional<session_wire::Node> rejected;
};

struct Client::Session {
    std::string tcl;
    std::vector<std::string> features;
    unsigned long long lastId = 0;
    std::map<std::string, SessionJob> jobs;
    // Ids of submitted jobs whose results are not taken, in submission order.
    std::deque<std::string> submitted;
    // Packets that answer requests other than jobs (cancel, status), by id.
    std::map<std::string, session_wire::Node> answers;
    // Ids of requests whose answers nobody waits for.
    std::set<std::string> ignored;
    bool opened = false;  // the host's session line has been read
    // The host's message when it refused a request and closed the connection.
    std::optional<std::string> closingRefusal;
};

}  // namespace ulvo
