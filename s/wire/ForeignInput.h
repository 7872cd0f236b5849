// ForeignInput: tells from a connection's first bytes whether its client
// speaks our protocol.
//
// A web page can make the browser open a TCP connection to any loopback port,
// and that connection belongs to the host's own user; its HTTP request line
// and headers, and a body full of <command> elements, would otherwise reach
// the handshake. The verdict rests on the shape of our own start, not on how
// far a foreign one goes: a client of ours starts its stream with "<command"
// after a little white space at the most, so the first byte after that white
// space settles it. A '<' there is ours (a malformed element among them, which
// the host answers as before); anything else is not, and the few bytes after
// it only say what the host saw for its log: an HTTP request line or header
// line, a TLS handshake record, or something else. No HTTP request, however
// long its line, and no TLS record can start with '<'.
//
// Pure: bytes in, verdict out; no sockets, no Tcl, safe from any thread.
#pragma once

#include <cstddef>

namespace QorSocketApi {
namespace foreign_input {

enum class Verdict {
    Undecided,  // the bytes seen so far settle nothing: look again when more have come
    Ours,       // '<' after a little white space: our protocol, or a malformed request of it; handle as usual
    Http,       // a method or header name and its separator, or more white space than a client of ours sends
    Tls,        // a TLS handshake record (a ClientHello)
    Other,      // any other start: not ours, nor a protocol named above
};

// White space (SP, HT, CR, LF) that may come before our first '<'; one byte
// more is not a client of ours.
constexpr std::size_t kLeadingSpaceLimit = 64;
// A first word (an HTTP method or header name) is shorter; one that reaches
// this length is Other.
constexpr std::size_t kFirstWordLimit = 64;

// The verdict on a connection's input from its first byte: start[0..size).
// Settled within the first kLeadingSpaceLimit + kFirstWordLimit bytes, and
// never changes once settled, so input that arrives one byte at a time is
// judged at the same byte as input that arrives whole.
Verdict classify(const char* start, std::size_t size);

// What the host saw, for its log ("looks like an HTTP request: refused; ...");
// null for Undecided and Ours.
const char* describe(Verdict verdict);

}  // namespace foreign_input
}  // namespace QorSocketApi
