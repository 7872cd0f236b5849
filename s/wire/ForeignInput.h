// ForeignInput: tells from a connection's first bytes whether its client
// speaks another protocol than ours.
//
// A web page can make the browser open a TCP connection to any loopback port,
// and that connection belongs to the host's own user; its HTTP headers and a
// body full of <command> elements would otherwise reach the handshake. A
// client of ours starts its stream with "<command" (after white space at the
// most); an HTTP request starts with a request line, and a TLS client with a
// handshake record. The classifier says "foreign" only on positive evidence of
// HTTP or TLS; every other start, malformed ones included, is ours to handle
// as before.
//
// Pure: bytes in, verdict out; no sockets, no Tcl, safe from any thread.
#pragma once

#include <cstddef>

namespace QorSocketApi {
namespace foreign_input {

enum class Verdict {
    Undecided,  // the bytes seen so far settle nothing: look again when more have come
    Ours,       // our protocol, or a malformed request of it: handle as usual
    Http,       // an HTTP request (a request line, or header lines before the first command)
    Tls,        // a TLS handshake record (a ClientHello)
};

// Bytes of a connection's start that are looked at; a start that is still
// undecided after as many is ours.
constexpr std::size_t kInspectLimit = 4096;

// The verdict on a connection's input from its first byte: start[0..size).
// Decides as soon as the bytes settle it, so input that arrives one byte at
// a time is judged as early as input that arrives whole; a text that ends
// the first command ("</command>") before any sign of HTTP is ours.
Verdict classify(const char* start, std::size_t size);

// What the host saw, for its log ("looks like an HTTP request: refused; ...");
// null for Undecided and Ours.
const char* describe(Verdict verdict);

}  // namespace foreign_input
}  // namespace QorSocketApi
