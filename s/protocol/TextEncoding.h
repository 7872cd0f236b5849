// Text between the wire (UTF-8) and Tcl's internal form.
//
// Tcl 8.6 holds characters beyond U+FFFF as two surrogates of three bytes
// each and NUL as the two bytes C0 80; neither is UTF-8. Requests are turned
// into Tcl's form before Tcl sees them, and everything that came from Tcl is
// turned back before it is sent, so that round trips are exact.
#pragma once

#include <tcl.h>

#include <string>

namespace QorSocketApi {

// Well-formed UTF-8 in Tcl's internal form. Interpreter's thread (uses Tcl's
// own utf-8 encoding).
std::string utf8ToTcl(const std::string& text);

// Tcl's internal form as wire text, appended to out: UTF-8 (NUL as 00, a
// surrogate pair as the 4-byte form of its character, a lone surrogate as
// U+FFFD), each line feed sent as CR LF. Any thread.
void appendTclAsWireText(const char* data, std::size_t length, std::string& out);

// UTF-8 text as wire text: each line feed sent as CR LF, as Tcl's sockets
// have always written replies. Any thread.
std::string wireText(std::string text);

// A request's line ends as Tcl's sockets have always read them: CR LF and a
// lone CR each become a line feed. Any thread.
void translateLineEnds(std::string& text);

}  // namespace QorSocketApi
