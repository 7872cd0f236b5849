#include "wire/ForeignInput.h"

#include <cstring>

namespace QorSocketApi {
namespace foreign_input {
namespace {

// How far a line goes towards a pattern: it cannot match, it may once more
// bytes have come, or it does.
enum class Match { No, Maybe, Yes };

constexpr unsigned char kTlsHandshakeRecord = 0x16;
constexpr unsigned char kTlsMajorVersion = 0x03;
constexpr char kEndTag[] = "</command>";
constexpr std::size_t kEndTagLength = sizeof kEndTag - 1;

// Header names that browsers and HTTP clients send on every request, or on
// the cross-origin ones a page can make.
constexpr const char* kHeaderNames[] = {"host",   "origin",         "user-agent", "referer",    "accept",
                                        "cookie", "content-length", "content-type", "connection", "upgrade"};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// An HTTP token character (a method or a header name).
bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// A character of a request target: anything visible.
bool isTargetChar(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7f;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares line[0..size) with the start of the lowercase word, ignoring case.
Match matchWord(const char* line, std::size_t size, const char* word, bool lineComplete) {
    const std::size_t length = std::strlen(word);
    const std::size_t shared = size < length ? size : length;
    for (std::size_t i = 0; i < shared; ++i) {
        if (lower(line[i]) != word[i]) return Match::No;
    }
    if (size >= length) return Match::Yes;
    return lineComplete ? Match::No : Match::Maybe;
}

// "METHOD SP target SP HTTP/": the request line, settled once its version
// has begun.
Match matchRequestLine(const char* line, std::size_t size, bool lineComplete) {
    std::size_t at = 0;
    while (at < size && isTokenChar(line[at])) ++at;
    if (at == 0 && size > 0) return Match::No;
    if (at < size && line[at] != ' ') return Match::No;
    const std::size_t targetStart = ++at;
    while (at < size && isTargetChar(line[at])) ++at;
    if (at < size && (at == targetStart || line[at] != ' ')) return Match::No;
    if (at >= size) return lineComplete ? Match::No : Match::Maybe;
    ++at;
    return matchWord(line + at, size - at, "http/", lineComplete);
}

// "Name:" for one of the header names above.
Match matchHeaderLine(const char* line, std::size_t size, bool lineComplete) {
    Match best = Match::No;
    for (const char* name : kHeaderNames) {
        const std::size_t length = std::strlen(name);
        Match match = matchWord(line, size, name, lineComplete);
        if (match == Match::Yes) {
            if (size == length) match = lineComplete ? Match::No : Match::Maybe;
            else if (line[length] != ':') match = Match::No;
        }
        if (match == Match::Yes) return Match::Yes;
        if (match == Match::Maybe) best = Match::Maybe;
    }
    return best;
}

bool holdsEndTag(const char* line, std::size_t size) {
    if (size < kEndTagLength) return false;
    for (std::size_t at = 0; at + kEndTagLength <= size; ++at) {
        if (line[at] == '<' && std::memcmp(line + at, kEndTag, kEndTagLength) == 0) return true;
    }
    return false;
}

}  // namespace

Verdict classify(const char* start, std::size_t size) {
    if (size == 0) return Verdict::Undecided;
    if (static_cast<unsigned char>(start[0]) == kTlsHandshakeRecord) {
        if (size < 2) return Verdict::Undecided;
        return static_cast<unsigned char>(start[1]) == kTlsMajorVersion ? Verdict::Tls : Verdict::Ours;
    }
    const bool cut = size >= kInspectLimit;
    const std::size_t end = cut ? kInspectLimit : size;
    const Verdict unsettled = cut ? Verdict::Ours : Verdict::Undecided;
    std::size_t at = 0;
    while (at < end && isSpace(start[at])) ++at;
    if (at == end) return unsettled;
    if (start[at] == '<') return Verdict::Ours;

    for (bool firstLine = true; at < end; firstLine = false) {
        const void* feed = std::memchr(start + at, '\n', end - at);
        const std::size_t lineEnd = feed != nullptr ? static_cast<std::size_t>(static_cast<const char*>(feed) - start) : end;
        const bool complete = feed != nullptr;
        const char* line = start + at;
        const std::size_t length = lineEnd - at;
        const Match header = matchHeaderLine(line, length, complete);
        const Match request = firstLine ? matchRequestLine(line, length, complete) : Match::No;
        if (header == Match::Yes || request == Match::Yes) return Verdict::Http;
        if (header == Match::Maybe || request == Match::Maybe) return unsettled;
        // The first command ends before any sign of HTTP: whatever follows
        // is that client's next request.
        if (holdsEndTag(line, length)) return Verdict::Ours;
        if (!complete) return unsettled;
        at = lineEnd + 1;
    }
    return unsettled;
}

const char* describe(Verdict verdict) {
    switch (verdict) {
        case Verdict::Http:
            return "looks like an HTTP request: refused; a web page may have tried to reach this port";
        case Verdict::Tls:
            return "looks like a TLS handshake: refused";
        case Verdict::Undecided:
        case Verdict::Ours:
            break;
    }
    return nullptr;
}

}  // namespace foreign_input
}  // namespace QorSocketApi
