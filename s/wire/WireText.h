// Text on the wire. Tcl 8.6 holds characters beyond U+FFFF as two surrogates
// of three bytes each and NUL as the two bytes C0 80; neither is UTF-8.
// Everything that came from Tcl is turned back into UTF-8 before it is sent
// (the way in is the interpreter layer's: interpreter/TclText.h), so that
// round trips are exact; and line ends are those Tcl's sockets have always
// used.
#pragma once

#include <cstddef>
#include <string>

namespace QorSocketApi {

// Tcl's internal form as wire text, appended to out: UTF-8 (NUL as 00, a
// surrogate pair as the 4-byte form of its character, a lone surrogate as
// U+FFFD), each line feed sent as CR LF. Any thread.
void appendTclAsWireText(const char* data, std::size_t length, std::string& out);
// The same without the line-end translation: plain UTF-8, for the session
// packets, which carry line ends as character references.
void appendTclAsUtf8(const char* data, std::size_t length, std::string& out);

// UTF-8 text as wire text: each line feed sent as CR LF, as Tcl's sockets
// have always written replies. Any thread.
std::string wireText(std::string text);

// A request's line ends as Tcl's sockets have always read them: CR LF and a
// lone CR each become a line feed. Any thread.
void translateLineEnds(std::string& text);

}  // namespace QorSocketApi
