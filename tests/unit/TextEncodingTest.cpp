// Text between the wire and Tcl's internal form: what leaves must be UTF-8
// with CR LF line ends whatever Tcl holds, and what arrives must reach Tcl in
// the form its string commands can take. The special bytes are placed at
// every offset of a long run, so that the fast scan and its tail both meet them.
#include <gtest/gtest.h>
#include <tcl.h>

#include <string>

#include "CaseName.h"
#include "interpreter/TclText.h"
#include "wire/WireText.h"

namespace {

using QorSocketApi::appendTclAsWireText;
using QorSocketApi::translateLineEnds;
using QorSocketApi::utf8ToTcl;
using QorSocketApi::wireText;

// The buffer starts with 7 characters, "prefix:", because the function under test appends;
// substr(7) leaves just what it added.
std::string outgoing(const std::string& tcl) {
    std::string out = "prefix:";
    appendTclAsWireText(tcl.data(), tcl.size(), out);
    return out.substr(7);
}

struct OutCase {
    const char* name;
    std::string tcl;   // as Tcl holds it
    std::string wire;  // as it must leave
};

// U+1F600 in Tcl's form is the pair D83D DE00, each half coded as three bytes: ED A0 BD and ED B8
// 80. Joined, they leave as F0 9F 98 80; a half alone becomes U+FFFD, EF BF BD. ED 9F BF is
// U+D7FF, the last character before the surrogates, so it must pass unchanged although it shares
// their first byte.
const OutCase kOutCases[] = {
    {"PlainText", "abc", "abc"},
    {"LineFeed", "a\nb\n", "a\r\nb\r\n"},
    {"TclNul", std::string("a\xC0\x80" "b"), std::string("a\0b", 3)},
    {"SurrogatePair", "\xED\xA0\xBD\xED\xB8\x80", "\xF0\x9F\x98\x80"},
    {"LoneHighSurrogate", "x\xED\xA0\xBDy", "x\xEF\xBF\xBDy"},
    {"LoneLowSurrogate", "\xED\xB8\x80", "\xEF\xBF\xBD"},
    {"HighThenNotLow", "\xED\xA0\xBD\xED\x9F\xBF", "\xEF\xBF\xBD\xED\x9F\xBF"},
    {"PairCutAtTheEnd", "\xED\xA0\xBD\xED\xB8", "\xEF\xBF\xBD\xED\xB8"},
    {"OtherThreeByteCharacters", "\xE2\x82\xAC\xED\x9F\xBF", "\xE2\x82\xAC\xED\x9F\xBF"},
    {"C0NotFollowedBy80", "\xC0\x41", "\xC0\x41"},
};

class Outgoing : public ::testing::TestWithParam<OutCase> {};

TEST_P(Outgoing, IsWireText) { EXPECT_EQ(outgoing(GetParam().tcl), GetParam().wire); }

// Found by GoogleTest through the argument's type; without it a failure would print the raw bytes
// of the struct.
void PrintTo(const OutCase& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(TextEncoding, Outgoing, ::testing::ValuesIn(kOutCases), testing_support::CaseName());

TEST(TextEncoding, SpecialBytesAtEveryOffsetOfALongRun) {
    // The NUL is built with a count, because the literal "\0" would convert to an empty string.
    const struct {
        std::string tcl;
        std::string wire;
    } specials[] = {{"\n", "\r\n"}, {"\xC0\x80", std::string(1, '\0')}, {"\xED\xA0\xBD\xED\xB8\x80", "\xF0\x9F\x98\x80"}};
    for (const auto& special : specials) {
        for (std::size_t offset = 0; offset < 40; ++offset) {
            const std::string before(offset, 'a');
            // The run behind the special bytes shrinks from 37 to 1 as the offset goes from 0 to
            // 36, then starts again at 37, so it is never empty and its length varies along with
            // the offset.
            const std::string after(37 - offset % 37, 'b');
            EXPECT_EQ(outgoing(before + special.tcl + after), before + special.wire + after) << "offset " << offset;
        }
    }
}

TEST(TextEncoding, WireTextAndLineEnds) {
    EXPECT_EQ(wireText("a\nb"), "a\r\nb");
    EXPECT_EQ(wireText("no line feed"), "no line feed");
    // CR LF counts as one line end and a CR without LF as one of its own: in "a\r\r\nb" the first
    // CR gives a line feed and the CR LF after it a second.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {{"a\r\nb", "a\nb"}, {"a\rb", "a\nb"}, {"a\r\r\nb", "a\n\nb"}, {"a\n\rb", "a\n\nb"}, {"\r", "\n"}};
    for (const auto& c : cases) {
        std::string text = c.in;
        translateLineEnds(text);
        EXPECT_EQ(text, c.out) << c.in;
    }
}

TEST(TextEncoding, IncomingReachesTclAsItsStringCommandsTakeIt) {
    Tcl_FindExecutable(nullptr);
    Tcl_Interp* interp = Tcl_CreateInterp();
    // The literal is split before b, since b is a hex digit and would be read as part of the
    // escape \x80.
    const std::string text = utf8ToTcl("a\xF0\x9F\x98\x80" "b");
    EXPECT_EQ(text, "a\xED\xA0\xBD\xED\xB8\x80" "b") << "Tcl 8.6 holds it as a surrogate pair";
    Tcl_SetVar2Ex(interp, "s", nullptr, Tcl_NewStringObj(text.data(), static_cast<int>(text.size())), 0);
    ASSERT_EQ(Tcl_Eval(interp, "string length $s"), TCL_OK);
    // Four units: a, the two halves of the pair, and b.
    EXPECT_STREQ(Tcl_GetStringResult(interp), "4");
    ASSERT_EQ(Tcl_Eval(interp, "string reverse [string toupper $s]"), TCL_OK);
    const std::string reversed = Tcl_GetStringResult(interp);
    // outgoing() joins the halves again. Had reverse swapped them, they would leave as two U+FFFD
    // instead of the emoji.
    EXPECT_EQ(outgoing(reversed), "B\xF0\x9F\x98\x80" "A") << "the pair survives toupper and reverse";
    EXPECT_EQ(utf8ToTcl("plain \xE2\x82\xAC"), "plain \xE2\x82\xAC") << "nothing to change below U+10000";
    Tcl_DeleteInterp(interp);
}

}  // namespace
