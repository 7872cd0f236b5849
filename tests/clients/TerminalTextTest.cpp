// How ulvo-client shows the host's text on a terminal (TerminalText.h): each
// kind of control character in its visible form, everything else as it is,
// and a character cut between two pieces of output shown whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TerminalText.h"

namespace {

using ulvo_cli::StreamEscaper;
using ulvo_cli::visibleText;

struct VisibleCase {
    const char* why;
    std::string text;
    std::string shown;
};

TEST(TerminalText, ControlCharactersShowVisibly) {
    const std::vector<VisibleCase> cases = {
        {"plain text", "cells: 5", "cells: 5"},
        {"line feed and tab stay", "a\tb\nc", "a\tb\nc"},
        {"ESC of a colour sequence", "\x1b[31mred", "^[[31mred"},
        {"a title sequence ended by BEL", "\x1b]0;owned\x07", "^[]0;owned^G"},
        {"carriage return, NUL, DEL", std::string("a\rb\0c\x7f", 6), "a^Mb^@c^?"},
        {"C1 CSI and the first and last C1", "\xc2\x9b" "2J \xc2\x80 \xc2\x9f", "\\u009b2J \\u0080 \\u009f"},
        {"UTF-8 beyond ASCII stays", "\xc3\xa9 \xc2\xa0 \xe2\x82\xac \xf0\x9f\x98\x80", "\xc3\xa9 \xc2\xa0 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"a lone byte that a terminal of 8-bit bytes reads as CSI", "a\x9b" "b", "a\\x9bb"},
        {"an overlong form and a surrogate", "\xc0\xaf \xed\xa0\x80", "\\xc0\\xaf \\xed\\xa0\\x80"},
        {"a character cut at the end", "x\xe2\x82", "x\\xe2\\x82"},
    };
    for (const VisibleCase& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(visibleText(c.text), c.shown);
    }
    EXPECT_EQ(visibleText("a\tb\nc", false), "a^Ib^Jc") << "a one-line label shows its layout too";
}

// Output comes in packets whose edges may fall inside a character.
TEST(TerminalText, ACharacterCutBetweenPiecesShowsWhole) {
    const std::vector<std::vector<std::string>> streams = {
        {"\xe2", "\x82\xac!"},
        {"a\xf0\x9f", "\x98", "\x80" "b"},
        {"\xc2", "\x9b" "c"},
    };
    const std::vector<std::string> shown = {"\xe2\x82\xac!", "a\xf0\x9f\x98\x80" "b", "\\u009bc"};
    for (std::size_t i = 0; i < streams.size(); ++i) {
        SCOPED_TRACE(shown[i]);
        StreamEscaper escaper;
        std::string out;
        for (const std::string& piece : streams[i]) out += escaper.next(piece);
        out += escaper.finish();
        EXPECT_EQ(out, shown[i]);
    }
    StreamEscaper escaper;
    EXPECT_EQ(escaper.next("x\xe2\x82"), "x") << "the start of a character waits";
    EXPECT_EQ(escaper.next("y"), "\\xe2\\x82y") << "and is no character when the next piece does not end it";
    EXPECT_EQ(escaper.next("\xe2"), "");
    EXPECT_EQ(escaper.finish(), "\\xe2") << "the stream ended inside a character";
}

}  // namespace
