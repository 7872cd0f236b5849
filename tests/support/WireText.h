// WireText: the exact bytes of requests and replies, built from their parts.
//
// Replies are written with the host's default socket translation, so every
// "\n" of a reply text reaches the client as "\r\n": the reply builders that
// say so return wire bytes (onWire applied); the element and error-line
// builders return reply text, to be joined into a body of resultReply.
//
// Requests come in two forms: blocking/noblock/handshake/typed write the
// script's "&", "<" and ">" as entities (the server decodes them back into
// the command text); blockingRaw/noblockRaw put the text between the tags
// as it is, for scenarios that send exactly what they are given.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>

namespace wire_text {

// A reply text as it arrives: every "\n" becomes "\r\n".
inline std::string onWire(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// The request text of a command: "&", "<" and ">" are written as entities.
inline std::string xmlText(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '&') {
            out += "&amp;";
        } else if (c == '<') {
            out += "&lt;";
        } else if (c == '>') {
            out += "&gt;";
        } else {
            out += c;
        }
    }
    return out;
}

// ---- Requests ----
inline std::string blockingRaw(const std::string& text) { return "<command>" + text + "</command>"; }
inline std::string noblockRaw(const std::string& text) { return "<command type='noblock'>" + text + "</command>"; }
inline std::string typed(const std::string& type, const std::string& script) {
    return "<command type='" + type + "'>" + xmlText(script) + "</command>";
}
inline std::string handshake(const std::string& text) { return typed("handshake", text); }
inline std::string blocking(const std::string& script) { return blockingRaw(xmlText(script)); }
inline std::string noblock(const std::string& script) { return noblockRaw(xmlText(script)); }
inline std::string query() { return "<command>Query</command>"; }

// ---- Reply text (before the wire's "\r\n") ----
inline std::string strElement(const std::string& name, const std::string& value) {
    return "<element name='" + name + "' valtype='str'>" + value + "</element>\n";
}
inline std::string intElement(const std::string& name, const std::string& value) {
    return "<element name='" + name + "' valtype='int'>" + value + "</element>\n";
}
inline std::string listElement(const std::string& name, std::initializer_list<std::string> entries) {
    std::string text = "<element name='" + name + "' valtype='list'>\n";
    for (const std::string& entry : entries) text += "\t<element valtype='str'>" + entry + "</element>\n";
    return text + "</element>\n";
}
// The line that marks a failed evaluation, before the closing.
inline std::string errorLine(const std::string& message) { return "<errMsg>" + message + "</errMsg>\n"; }
// The result reply of command: opening, body (elements, error line), closing.
inline std::string resultText(const std::string& command, const std::string& body = "") {
    return "<result type='res' command='" + command + "'>\n" + body + "</result>\n";
}

// ---- Replies, as wire bytes ----
inline std::string resultReply(const std::string& command, const std::string& body = "") {
    return onWire(resultText(command, body));
}
inline std::string acknowledgement(const std::string& command) {
    return onWire("<result type='ack' command='" + command + "'></result>\n");
}
inline std::string queryAck() { return acknowledgement("Query"); }
// The handshake's success reply: the only reply without a line end.
inline std::string successReply(const std::string& command) {
    return "<result type='res' command='" + command + "'><element>Success!</element></result>";
}
// The reply to a request the server refuses, with its message.
inline std::string errorReply(const std::string& command, const std::string& message) {
    return onWire("<result type='res' command='" + command + "'> <errMsg>" + message + "</errMsg> </result>\n");
}

// How many times needle occurs in text, counting occurrences that do not overlap.
inline std::size_t countOf(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

}  // namespace wire_text
