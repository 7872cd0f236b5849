// SessionPackets: what must hold of everything a host writes to a
// connection in a session, whatever the client sent. Shared by the request
// fuzz targets (fuzz/RequestFuzzer.cpp, fuzz/RequestPathHarness.h) and so by
// the corpus replay in tests/unit/RequestPathRegressionTest.cpp.
//
// Rules checked (see "Sessions" in docs/protocol.md):
// - every packet is one line ended by a single LF, which expat reads as one
//   element of a kind the protocol names;
// - every packet carries an id: a valid one that a request of the stream
//   used, except a rejection's, which repeats what the request held;
// - every request gets exactly one answer (a submit two: accepted, then its
//   result), unless the host closed the connection for a request that was
//   too long; every accepted job gets exactly one result with its run.
#pragma once

#include <expat.h>

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/HostString.h"
#include "network/Sessions.h"
#include "wire/RequestText.h"
#include "wire/SessionText.h"

namespace session_packets {

// One host packet as expat read it.
struct Packet {
    std::string name;
    std::map<std::string, std::string> attributes;

    std::string attribute(const char* key) const {
        const auto found = attributes.find(key);
        return found == attributes.end() ? std::string() : found->second;
    }
    bool has(const char* key) const { return attributes.count(key) != 0; }
};

namespace detail {

struct ParseState {
    Packet packet;
    int roots = 0;
    int depth = 0;
};

inline void onStart(void* data, const XML_Char* name, const XML_Char** attributes) {
    auto* state = static_cast<ParseState*>(data);
    if (state->depth++ == 0) {
        ++state->roots;
        state->packet.name = name;
        for (const XML_Char** at = attributes; at[0] != nullptr; at += 2) state->packet.attributes[at[0]] = at[1];
    }
}

inline void onEnd(void* data, const XML_Char*) { --static_cast<ParseState*>(data)->depth; }

// The framed requests of the client's bytes, as the host cuts them: each
// ends with the first "</command>" after the one before.
inline std::vector<std::string> requestsOf(const std::string& sent) {
    static const std::string kEndTag = "</command>";
    std::vector<std::string> requests;
    std::size_t start = 0;
    for (std::size_t end = sent.find(kEndTag); end != std::string::npos; end = sent.find(kEndTag, start)) {
        requests.push_back(sent.substr(start, end + kEndTag.size() - start));
        start = end + kEndTag.size();
    }
    return requests;
}

inline QorSocketApi::RequestText parsed(const std::string& request) {
    return QorSocketApi::parseRequest(QorSocketApi::HostString(request.data(), request.size()));
}

inline std::string attributeOf(const QorSocketApi::RequestText& request, const char* name) {
    const char* value = request.element ? request.element->attribute(name) : nullptr;
    return value != nullptr ? std::string(value) : std::string();
}

}  // namespace detail

// Reads one packet (its line end excluded); false unless it is exactly one
// well-formed element.
inline bool parsePacket(const std::string& text, Packet* packet) {
    XML_Parser parser = XML_ParserCreate("UTF-8");
    if (parser == nullptr) return false;
    detail::ParseState state;
    XML_SetUserData(parser, &state);
    XML_SetElementHandler(parser, detail::onStart, detail::onEnd);
    const bool ok = XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK &&
                    state.roots == 1 && state.depth == 0;
    XML_ParserFree(parser);
    if (ok) *packet = std::move(state.packet);
    return ok;
}

// True when request (one framed request of the client) opens a session on
// a host that offers them.
inline bool opensSession(const std::string& request) {
    const QorSocketApi::RequestText text = detail::parsed(request);
    return text.wellFormed && text.handshake && QorSocketApi::asksForSession(text.command);
}

// Checks the session part of a stream: packets, the host's bytes from its
// opening line on; sent, the client's bytes after the request that opened
// the session (nullptr when they are not known: only the packets' form and
// ids are checked then). complete: every request had its answers before the
// connection closed (false when the end of file may have cancelled jobs
// under way, whose results are then never sent: a request gets at most its
// answers). Appends each broken rule to violations.
inline void check(const std::string& packets, const std::string* sent, std::vector<std::string>& violations,
                  bool complete = true) {
    auto broken = [&violations](const std::string& what) { violations.push_back("session: " + what); };
    if (packets.rfind("<session ", 0) != 0) return broken("the packets do not begin with the opening");
    if (packets.back() != '\n') broken("the last packet does not end with a line end");

    std::vector<Packet> all;
    for (std::size_t start = 0; start < packets.size();) {
        std::size_t end = packets.find('\n', start);
        if (end == std::string::npos) end = packets.size();
        const std::string line = packets.substr(start, end - start);
        Packet packet;
        if (line.find('\r') != std::string::npos) broken("a packet holds a raw CR: " + line.substr(0, 200));
        if (!parsePacket(line, &packet)) {
            broken("a packet is not one well-formed element: " + line.substr(0, 200));
        } else {
            all.push_back(std::move(packet));
        }
        start = end + 1;
    }
    if (all.empty() || all[0].name != "session") return broken("no opening packet");

    // The requests the host framed after the opening, and their ids.
    std::vector<std::string> requests;
    if (sent != nullptr) requests = detail::requestsOf(*sent);
    std::set<std::string> ids;     // valid ids of the requests
    std::set<std::string> raw;     // every id attribute the requests held, as read
    std::map<std::string, int> jobs;  // eval and submit requests by id
    for (const std::string& request : requests) {
        const QorSocketApi::RequestText text = detail::parsed(request);
        if (!text.wellFormed) continue;
        const std::string id = detail::attributeOf(text, "id");
        const std::string kind = detail::attributeOf(text, "type");
        raw.insert(id);
        if (!QorSocketApi::session::validId(id) || text.handshake) continue;
        ids.insert(id);
        if (kind == "eval" || kind == "submit") ++jobs[id];
    }

    static const std::set<std::string> kKinds = {"output", "dropped", "progress", "result",   "job",
                                                 "accepted", "cancelling", "rejected", "status"};
    std::size_t answers = 0;   // packets that answer a request at once, or end a job
    std::size_t accepted = 0;
    bool tooLong = false;
    std::map<std::string, int> results;      // results of jobs (not of queries) by id
    std::map<std::string, std::string> open;  // accepted jobs without a result yet: run by id
    for (std::size_t i = 1; i < all.size(); ++i) {
        const Packet& packet = all[i];
        if (kKinds.count(packet.name) == 0) {
            broken("a packet of an unknown kind: " + packet.name);
            continue;
        }
        if (!packet.has("id")) {
            broken("a " + packet.name + " packet has no id");
            continue;
        }
        const std::string id = packet.attribute("id");
        if (packet.name == "rejected") {
            if (packet.attribute("reason") == "toolong") tooLong = true;
            if (sent != nullptr && !id.empty() && raw.count(id) == 0) broken("a rejection carries an id no request held: " + id);
        } else if (!QorSocketApi::session::validId(id)) {
            broken("a " + packet.name + " packet carries an invalid id: " + id);
        } else if (sent != nullptr && ids.count(id) == 0) {
            broken("a " + packet.name + " packet carries an id no request used: " + id);
        }
        if (packet.name == "output" || packet.name == "dropped" || packet.name == "progress") continue;
        // The refusal of a request too long to frame answers none of the
        // framed ones.
        if (packet.name == "rejected" && packet.attribute("reason") == "toolong") continue;
        ++answers;
        if (packet.name == "accepted") {
            ++accepted;
            if (open.count(id) != 0) broken("a second job accepted under the id " + id + " before the first ended");
            open[id] = packet.attribute("run");
        } else if (packet.name == "result" && !packet.has("job")) {
            ++results[id];
            const auto waiting = open.find(id);
            if (waiting != open.end()) {
                if (waiting->second != packet.attribute("run")) broken("the result of " + id + " has another run");
                open.erase(waiting);
            }
            if (sent != nullptr && results[id] > jobs[id]) broken("more results than jobs for the id " + id);
        }
    }
    if (sent == nullptr) return;
    if (answers > requests.size() + accepted) {
        broken(std::to_string(requests.size()) + " requests (" + std::to_string(accepted) +
               " submits accepted) got more answers: " + std::to_string(answers));
    }
    if (!complete || tooLong) return;
    if (answers != requests.size() + accepted) {
        broken(std::to_string(requests.size()) + " requests (" + std::to_string(accepted) + " submits accepted) got " +
               std::to_string(answers) + " answers");
    }
    if (!open.empty()) broken("an accepted job got no result: " + open.begin()->first);
}

// Splits a stream's bytes at the session's opening: the text before it (the
// replies of version 1.0) and the packets from it on. Returns false when no
// session was opened. The opening is the first "<session version=" at the
// start of a line after which the text before is whole replies (wholeReplies
// says so): a reply of version 1.0 may hold the same text in a value.
template <typename WholeReplies>
bool splitAtOpening(const std::string& replies, WholeReplies wholeReplies, std::string* before,
                    std::string* packets) {
    static const std::string kOpening = "<session version=";
    for (std::size_t at = replies.find(kOpening); at != std::string::npos; at = replies.find(kOpening, at + 1)) {
        if (at != 0 && replies[at - 1] != '>' && replies[at - 1] != '\n') continue;
        if (!wholeReplies(replies.substr(0, at))) continue;
        *before = replies.substr(0, at);
        *packets = replies.substr(at);
        return true;
    }
    return false;
}

// The client's bytes after the request that opened the session, or false
// when no request did.
inline bool sentAfterOpening(const std::string& sent, std::string* after) {
    std::size_t start = 0;
    for (const std::string& request : detail::requestsOf(sent)) {
        start += request.size();
        if (opensSession(request)) {
            *after = sent.substr(start);
            return true;
        }
    }
    return false;
}

}  // namespace session_packets
