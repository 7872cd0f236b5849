// The client's reader of session packets: each host packet is one XML element
// on one line (docs/protocol.md, "Sessions"), read with expat into a small
// tree. Texts that the host sent as base64 (encoding='base64') come back
// decoded. Internal to the client library: not installed.
//
// All functions here are pure and thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ulvo {
namespace session_wire {

struct Node {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
    // The text directly inside the element (decoded when it was base64).
    std::string text;
    std::vector<Node> children;

    // The attribute's value, or empty when the element has none.
    std::string attribute(std::string_view key) const;
    bool hasAttribute(std::string_view key) const;
    // The first child named childName, or null.
    const Node* child(std::string_view childName) const;
};

// Parses one packet (its line without the "\n"). Nothing when it is no
// well-formed element, or a base64 text does not decode; problem then says why.
std::optional<Node> parsePacket(std::string_view line, std::string* problem);

// base64 (RFC 4648, with padding) to bytes; nothing when text is not base64.
std::optional<std::string> decodeBase64(std::string_view text);

// "1.5 s", "10 s": a span for messages, to the millisecond.
std::string durationText(std::chrono::milliseconds span);

}  // namespace session_wire
}  // namespace ulvo
