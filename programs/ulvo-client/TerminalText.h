// Host text made safe for a terminal. What a host sends (a script's output,
// values, elements, its error messages) may hold control characters that a
// terminal would obey: ESC starts sequences that move the cursor, set the
// window title or rewrite the screen, BEL rings. Shown on a terminal they are
// written visibly instead, as cat -v and less do:
//
//   - C0 controls and DEL in caret notation: ESC "^[", BEL "^G", CR "^M",
//     NUL "^@", DEL "^?"; line feed and tab stay as they are;
//   - C1 controls (U+0080 to U+009F, two bytes in UTF-8) as "\u0080" to "\u009f";
//   - a byte that is no part of valid UTF-8 as "\xNN" (a lone 0x9b is CSI to
//     a terminal that reads 8-bit bytes).
//
// Every other character, valid UTF-8 beyond ASCII included, stays as it is.
// Pure functions; a StreamEscaper belongs to whoever holds it.
#pragma once

#include <string>
#include <string_view>

namespace ulvo_cli {

// The length of the UTF-8 character that text (not empty) starts with: 0
// when it starts with no valid one; -1 when it is the valid start of a
// character that text ends before.
int utf8CharacterLength(std::string_view text);

// text as a terminal may show it; with keepLayout false, line feed and tab
// are written visibly too (for a one-line label).
std::string visibleText(std::string_view text, bool keepLayout = true);

// visibleText() for a stream that comes in pieces: a UTF-8 character cut
// between two pieces is shown whole with the second one.
class StreamEscaper {
public:
    // The visible form of the next piece; an unfinished character at its end waits.
    std::string next(std::string_view piece);
    // What waits, shown as it is (the stream ended in the middle of a character).
    std::string finish();

private:
    std::string pending_;  // at most 3 bytes: the start of a UTF-8 character
};

}  // namespace ulvo_cli
