#include "wire/ForeignInput.h"

#include <cstring>

namespace QorSocketApi {
namespace foreign_input {
namespace {

constexpr unsigned char kTlsHandshakeRecord = 0x16;
constexpr unsigned char kTlsMajorVersion = 0x03;
constexpr char kElementStart = '<';

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// An HTTP token character (a method or a header name).
bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// What follows a first word: a space begins a request line's target (of
// HTTP/1.x or 0.9, whatever its length), a colon a header line's value.
Verdict afterFirstWord(char c) { return c == ' ' || c == ':' ? Verdict::Http : Verdict::Other; }

}  // namespace

Verdict classify(const char* start, std::size_t size) {
    if (size == 0) return Verdict::Undecided;
    if (static_cast<unsigned char>(start[0]) == kTlsHandshakeRecord) {
        if (size < 2) return Verdict::Undecided;
        return static_cast<unsigned char>(start[1]) == kTlsMajorVersion ? Verdict::Tls : Verdict::Other;
    }
    std::size_t at = 0;
    while (at < size && at <= kLeadingSpaceLimit && isSpace(start[at])) ++at;
    // HTTP servers skip blank lines before a request line; clients of ours
    // send none or a few.
    if (at > kLeadingSpaceLimit) return Verdict::Http;
    if (at == size) return Verdict::Undecided;
    if (start[at] == kElementStart) return Verdict::Ours;
    if (!isTokenChar(start[at])) return Verdict::Other;

    const std::size_t wordStart = at;
    while (at < size && at - wordStart < kFirstWordLimit && isTokenChar(start[at])) ++at;
    if (at - wordStart >= kFirstWordLimit) return Verdict::Other;
    if (at == size) return Verdict::Undecided;
    return afterFirstWord(start[at]);
}

const char* describe(Verdict verdict) {
    switch (verdict) {
        case Verdict::Http:
            return "looks like an HTTP request: refused; a web page may have tried to reach this port";
        case Verdict::Tls:
            return "looks like a TLS handshake: refused";
        case Verdict::Other:
            return "does not start with a command element: refused";
        case Verdict::Undecided:
        case Verdict::Ours:
            break;
    }
    return nullptr;
}

}  // namespace foreign_input
}  // namespace QorSocketApi
