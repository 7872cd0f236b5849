// The host services the module stands on: HostString's null and empty
// values and its operations, the token parser the handshake splits with,
// the XML reader every request goes through (including what it must refuse),
// and the message reporter (sinks, debug switch, threads).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CaseName.h"
#include "ChildProcess.h"
#include "host/HostString.h"
#include "host/MessageReporter.h"
#include "host/TokenParser.h"
#include "host/XmlReader.h"

namespace {

using QorSocketApi::HostString;
using QorSocketApi::Message;
using QorSocketApi::MessageReporter;
using QorSocketApi::MessageSeverity;
using QorSocketApi::TokenParser;
using QorSocketApi::XmlReader;

// Gives a null string the visible form "<null>", so in the comparisons below a null result can't
// pass for an empty one. Other strings are built from pointer and length, which keeps bytes after
// an embedded NUL.
std::string textOf(const HostString& s) { return s.c_str() == nullptr ? "<null>" : std::string(s.c_str(), s.length()); }

using testing_support::CaseName;

// ---- HostString ----

TEST(HostString, NullAndEmptyAreDifferent) {
    // The cast makes the argument a null character pointer, so the null state comes from the text
    // constructor, not from a default-constructed string, which is checked separately below as
    // empty.
    const HostString null(static_cast<const char*>(nullptr));
    EXPECT_EQ(null.c_str(), nullptr) << "an absent attribute is told by a null c_str";
    EXPECT_TRUE(null.isNull());
    EXPECT_EQ(null.length(), 0u);
    // The result of compare is read like that of strcmp: 0 means equal, anything else different.
    // Null and "" both have length 0, so a check of the length alone could not tell them apart.
    EXPECT_NE(null.compare("", 1), 0) << "null is not the empty text";

    const HostString empty("");
    ASSERT_NE(empty.c_str(), nullptr) << "an empty string has character data";
    EXPECT_EQ(empty.c_str()[0], '\0');
    EXPECT_EQ(empty.length(), 0u);
    EXPECT_FALSE(empty.isNull());
    EXPECT_EQ(empty.compare("", 1), 0) << "the handshake tests its strings against \"\"";

    const HostString fresh;
    EXPECT_NE(fresh.c_str(), nullptr) << "a default-constructed string is empty, not null";
    EXPECT_EQ(fresh.compare("", 1), 0);
}

// Appending to the copy and then reading both strings shows whether they share character data. The
// assignments then reuse one object, so each must replace the whole former value: after "replaced"
// the length must be 8, with nothing left over from "abc" or "old text".
TEST(HostString, ValueSemantics) {
    HostString original("abc");
    HostString copy(original);
    copy += "def";
    EXPECT_EQ(textOf(original), "abc") << "copies are independent";
    EXPECT_EQ(textOf(copy), "abcdef");

    HostString assigned("old text");
    assigned = original;
    EXPECT_EQ(textOf(assigned), "abc");
    assigned = "replaced";
    EXPECT_EQ(textOf(assigned), "replaced");
    EXPECT_EQ(assigned.length(), 8u);
    assigned = static_cast<const char*>(nullptr);
    EXPECT_EQ(assigned.c_str(), nullptr) << "assigning a null text makes a null string";

    // The explicit length is what carries the NUL into the string; a constructor given only the
    // pointer could not see past the "a".
    const HostString withNul("a\0b", 3);
    EXPECT_EQ(withNul.length(), 3u) << "length counts bytes, not up to the first NUL";
}

TEST(HostString, AppendAndConcatenate) {
    HostString text("ab");
    text += HostString("cd");
    text += "ef";
    // Null can arrive in two ways, as a bare character pointer and as a HostString that is itself
    // null; this line and the next take one each.
    text += static_cast<const char*>(nullptr);
    text += HostString(static_cast<const char*>(nullptr));
    EXPECT_EQ(textOf(text), "abcdef") << "appending null adds nothing";

    // Starts from null, not empty, so the append has no existing character data to extend and must
    // create it.
    HostString grown(static_cast<const char*>(nullptr));
    grown += "x";
    EXPECT_EQ(textOf(grown), "x") << "appending to a null string makes it non-null";

    const HostString middle("mid");
    EXPECT_EQ(textOf("<" + middle), "<mid");
    EXPECT_EQ(textOf(middle + ">"), "mid>");
    EXPECT_EQ(textOf(middle + HostString("dle")), "middle");
    // The sum is evaluated from the left, and the HostString in the middle is what makes both +
    // signs legal, since two literals can't be added. The "%s" must come through unexpanded,
    // because concatenation does no formatting.
    EXPECT_EQ(textOf("Version Number " + HostString("%s") + " is not supported."),
              "Version Number %s is not supported.")
        << "a \"%\" is a character like any other";
    EXPECT_EQ(textOf(middle), "mid") << "+ leaves its operands unchanged";
}

// One comparison: text becomes the HostString, other is passed as plain characters, and equal says
// whether compare must return 0. The reason in why is printed only when the check fails.
struct CompareCase {
    const char* name;
    const char* text;
    const char* other;
    bool equal;
    const char* why;
};

// GoogleTest finds this overload through the argument's type and uses it to print a parameter;
// without it, a failure would show the raw bytes of the struct. The other case types have one for
// the same reason.
void PrintTo(const CompareCase& c, std::ostream* out) { *out << c.name; }

class HostStringCompare : public ::testing::TestWithParam<CompareCase> {};

// Only zero or non-zero is checked, not the sign, so these cases promise equality and say nothing
// about sort order.
TEST_P(HostStringCompare, KindOneIsExact) {
    const CompareCase& c = GetParam();
    EXPECT_EQ(HostString(c.text).compare(c.other, 1) == 0, c.equal) << c.why;
}

const CompareCase kCompareCases[] = {
    {"ControlWord", "Query", "Query", true, "the control word itself"},
    {"LowerCaseQuery", "query", "Query", false, "a host command named query is no Query"},
    {"LowerCaseKill", "Kill", "kill", false, "case matters"},
    {"UpperCaseType", "noblock", "NOBLOCK", false, "request types are exact too"},
    {"TrailingSpace", "v1.0", "v1.0 ", false, "a trailing space makes another text"},
    {"Prefix", "pleq", "pleqx", false, "a prefix is not equal"},
    {"Longer", "pleqx", "pleq", false, "nor is a longer text"},
    {"BothEmpty", "", "", true, "empty equals empty"},
    {"BlankIsNotEmpty", "", " ", false, "a blank is not empty"},
};

INSTANTIATE_TEST_SUITE_P(HostString, HostStringCompare, ::testing::ValuesIn(kCompareCases), CaseName());

// One call of extract. The indices are signed because callers compute them as length minus 10,
// which drops below zero for short text.
struct ExtractCase {
    const char* name;
    const char* text;
    long first;
    long last;
    const char* expected;
    const char* why;
};

void PrintTo(const ExtractCase& c, std::ostream* out) { *out << c.name; }

class HostStringExtract : public ::testing::TestWithParam<ExtractCase> {};

// Both ends count, so a range inside the text yields last - first + 1 characters: 1 to 3 of
// "abcdef" gives "bcd".
TEST_P(HostStringExtract, YieldsTheInclusiveRange) {
    const ExtractCase& c = GetParam();
    EXPECT_EQ(textOf(HostString(c.text).extract(c.first, c.last)), c.expected) << c.why;
}

// In the first case the start tag takes 9 characters, "Query" 5 and the end tag 10, 24 in all, so
// the end tag lies at 14 to 23. "ommand>" has 7, so its last ten begin at 7 - 10 = -3, and
// clamping yields the whole text. When last lies below first or the range misses the text, the
// result is empty.
const ExtractCase kExtractCases[] = {
    {"EndTagOfPacket", "<command>Query</command>", 14, 23, "</command>", "length - 10 to length - 1 is the end tag"},
    {"EndTagAlone", "</command>", 0, 9, "</command>", "the end tag alone"},
    {"Middle", "abcdef", 1, 3, "bcd", "both indices inclusive"},
    {"OneCharacter", "abcdef", 2, 2, "c", "one character"},
    {"FirstBelowZero", "ommand>", -3, 6, "ommand>", "a first index below zero is clamped, never read through"},
    {"LastTenOfShortText", "abc", -7, 2, "abc", "the last ten characters of a short text"},
    {"WhollyBefore", "abc", -20, -11, "", "a range wholly before the text is empty"},
    {"LastPastEnd", "abc", 1, 99, "bc", "a last index past the end is clamped"},
    {"EmptyRange", "abc", 2, 1, "", "an empty range"},
    {"EmptyText", "", -10, -1, "", "the last ten characters of nothing"},
};

INSTANTIATE_TEST_SUITE_P(HostString, HostStringExtract, ::testing::ValuesIn(kExtractCases), CaseName());

// Joins extract and compare the way an end-of-packet test uses them. A fragment shorter than the
// tag must be reported as different, not matched by reading outside it.
TEST(HostString, ExtractOfShortTextNeverEqualsEndTag) {
    const HostString shortText("mmand>");
    // The length is cast to long before the subtraction so that 6 - 10 is -4. The range -4 to 5 is
    // then clamped to all six characters, which are not the end tag.
    EXPECT_NE(shortText.extract(static_cast<long>(shortText.length()) - 10,
                                static_cast<long>(shortText.length()) - 1)
                  .compare("</command>", 1),
              0);
}

// ---- TokenParser ----

struct TokenCase {
    // token is what the call must return and rest what it must leave in source; the two are
    // checked together because one call produces both.
    const char* name;
    const char* source;
    char delimiter;
    const char* token;
    const char* rest;
    const char* why;
};

void PrintTo(const TokenCase& c, std::ostream* out) { *out << c.name; }

class TakeToken : public ::testing::TestWithParam<TokenCase> {};

// takeToken changes the string it is given: it returns the part before the first delimiter, drops
// that one delimiter and leaves the remainder in source. Hence source is a local, non-const copy,
// examined after the call.
TEST_P(TakeToken, SplitsAtTheFirstDelimiter) {
    const TokenCase& c = GetParam();
    HostString source(c.source);
    const HostString token = TokenParser::takeToken(source, c.delimiter, HostString(""));
    EXPECT_EQ(textOf(token), c.token) << c.why;
    EXPECT_EQ(textOf(source), c.rest) << c.why;
}

// "a  b" split at a blank gives "a" and leaves " b", as the second blank is not skipped; a further
// call would thus return an empty token. Without a delimiter the source ends up empty, so an empty
// rest does not tell whether one was found.
const TokenCase kTokenCases[] = {
    {"Keyword", "version v1.0", ' ', "version", "v1.0", "the keyword of a handshake"},
    {"NoDelimiter", "v1.0", '<', "v1.0", "", "no delimiter: all of the source, which is left empty"},
    {"KeywordAlone", "version", ' ', "version", "", "a keyword alone"},
    {"EmptySource", "", ' ', "", "", "an empty source yields an empty token"},
    {"TrailingDelimiter", "pleq ", ' ', "pleq", "", "a trailing delimiter leaves an empty rest"},
    {"LeadingDelimiter", " lead", ' ', "", "lead", "a leading delimiter yields an empty token"},
    {"RepeatedDelimiter", "a  b", ' ', "a", " b", "only the first delimiter is removed"},
    {"IdentifierWithSpaces", "my test client", '<', "my test client", "", "an identifier with spaces is one token for '<'"},
    {"FirstAngleBracket", "abc<def<g", '<', "abc", "def<g", "the identifier ends at the first '<'"},
    {"TrailingWords", "v1.0 and more", '<', "v1.0 and more", "", "trailing words belong to the version"},
};

INSTANTIATE_TEST_SUITE_P(TokenParser, TakeToken, ::testing::ValuesIn(kTokenCases), CaseName());

// The order of the calls matters, since each works on what the one before left. The first cuts
// "version v1.0" at the blank; the second finds no '<' and takes all of "v1.0", which is also how
// a second token may contain blanks.
TEST(TokenParser, HandshakeTakesTwoTokensInTurn) {
    HostString work("version v1.0");
    EXPECT_EQ(textOf(TokenParser::takeToken(work, ' ', HostString(""))), "version");
    EXPECT_EQ(textOf(TokenParser::takeToken(work, '<', HostString(""))), "v1.0");
    EXPECT_EQ(textOf(work), "");

    HostString alone("pleq");
    EXPECT_EQ(textOf(TokenParser::takeToken(alone, ' ', HostString(""))), "pleq");
    EXPECT_EQ(textOf(TokenParser::takeToken(alone, '<', HostString(""))), "")
        << "a keyword alone has an empty second token";
}

// ---- XmlReader ----

struct XmlCase {
    // A null type means the attribute must be absent, while "" means it is present with an empty
    // value; the reader has to keep the two apart.
    const char* name;
    std::string text;
    const char* type;  // nullptr: the attribute is absent
    std::string content;
};

void PrintTo(const XmlCase& c, std::ostream* out) { *out << c.name; }

class XmlGood : public ::testing::TestWithParam<XmlCase> {};

TEST_P(XmlGood, GivesTypeAndText) {
    const XmlCase& c = GetParam();
    const auto element = XmlReader::parse(HostString(c.text.data(), c.text.size()), true);
    // Must be an assertion that ends the test, because the lines below dereference the handle.
    ASSERT_TRUE(element) << c.text;
    if (c.type == nullptr) {
        EXPECT_EQ(element->attribute("type"), nullptr);
    } else {
        ASSERT_NE(element->attribute("type"), nullptr);
        EXPECT_STREQ(element->attribute("type"), c.type);
    }
    EXPECT_EQ(element->attribute("id"), nullptr) << "an attribute the element lacks is null";
    EXPECT_EQ(std::string(element->text()), c.content);
}

// The character references 65 and hex 42 are "A" and "B", and hex 2713 becomes the three UTF-8
// bytes e2 9c 93. In the Utf8 case the literal is split before "e" because e is a hex digit and
// would otherwise be read as part of the escape \x9f. OnlyOwnText skips the child's "inner" but
// joins the text on both sides of it.
const XmlCase kGoodCases[] = {
    {"Handshake", "<command type='handshake'>version v1.0</command>", "handshake", "version v1.0"},
    {"NoType", "<command>set x 1</command>", nullptr, "set x 1"},
    {"DoubleQuotes", "<command type=\"noblock\">after 10</command>", "noblock", "after 10"},
    {"EmptyType", "<command type=''>x</command>", "", "x"},
    {"EntitiesDecoded", "<command>a &lt; b &amp;&amp; c &gt; d &quot;q&quot; &apos;s&apos;</command>", nullptr,
     "a < b && c > d \"q\" 's'"},
    {"CharacterReferences", "<command>&#65;&#x42;&#x2713;</command>", nullptr, "AB\xe2\x9c\x93"},
    {"Cdata", "<command><![CDATA[if {$a<$b} {puts &}]]></command>", nullptr, "if {$a<$b} {puts &}"},
    {"Empty", "<command></command>", nullptr, ""},
    {"SelfClosing", "<command type='handshake'/>", "handshake", ""},
    {"Utf8", "<command>set s \"gr\xc3\xb6\xc3\x9f" "e\"</command>", nullptr, "set s \"gr\xc3\xb6\xc3\x9f" "e\""},
    {"NewlinesKept", "<command>set a 1\nset b 2</command>", nullptr, "set a 1\nset b 2"},
    {"OnlyOwnText", "<command>a<b>inner</b>c</command>", nullptr, "ac"},
    {"XmlDeclaration", "<?xml version='1.0'?><command>x</command>", nullptr, "x"},
};

INSTANTIATE_TEST_SUITE_P(XmlReader, XmlGood, ::testing::ValuesIn(kGoodCases), CaseName());

struct XmlBadCase {
    const char* name;
    std::string text;
};

void PrintTo(const XmlBadCase& c, std::ostream* out) { *out << c.name; }

class XmlRefused : public ::testing::TestWithParam<XmlBadCase> {};

// Refusal is told by a handle that converts to false, so callers must test it before use. The text
// is passed with its size; otherwise the cases with a NUL inside would be cut short and test
// something else.
TEST_P(XmlRefused, GivesAnEmptyHandle) {
    const XmlBadCase& c = GetParam();
    EXPECT_FALSE(XmlReader::parse(HostString(c.text.data(), c.text.size()), true)) << c.text;
}

// Each level refers ten times to the one below, so lol9 stands for 10 to the 8th copies of "lol",
// 300,000,000 characters from less than a thousand bytes of input. It must stay above kBadCases,
// whose initializer copies it, since objects in one file are initialized in order.
const std::string kBillionLaughs =
    "<?xml version='1.0'?><!DOCTYPE lolz [<!ENTITY lol 'lol'>"
    "<!ENTITY lol2 '&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;'>"
    "<!ENTITY lol3 '&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;'>"
    "<!ENTITY lol4 '&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;'>"
    "<!ENTITY lol5 '&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;'>"
    "<!ENTITY lol6 '&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;'>"
    "<!ENTITY lol7 '&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;'>"
    "<!ENTITY lol8 '&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;'>"
    "<!ENTITY lol9 '&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;'>"
    "]><command>&lol9;</command>";

// The explicit sizes 22 and 15 keep the NUL bytes, at which a plain literal would end. The Doctype
// case declares no entity and is refused all the same, so a document type declaration is enough
// for refusal, whatever it holds.
const XmlBadCase kBadCases[] = {
    {"EmptyText", ""},
    {"EndTagAlone", "</command>"},
    {"NoEndTag", "<command>set x 1"},
    {"NoStartTag", "set x 1</command>"},
    {"MismatchedTags", "<command type='handshake'>version v1.0</wrong></command>"},
    {"TwoRoots", "<command>a</command><command>b</command>"},
    {"BareAmpersand", "<command>a & b</command>"},
    {"BareLessThan", "<command>if {$a < $b} {}</command>"},
    {"UnknownEntity", "<command>&nbsp;</command>"},
    {"UnquotedAttribute", "<command type=handshake>pleq</command>"},
    {"DuplicateAttribute", "<command type='a' type='b'>x</command>"},
    {"EmbeddedNul", std::string("<command>a\0b</command>", 22)},
    {"InvalidUtf8", "<command>\xff\xfe</command>"},
    {"ControlCharacter", "<command>\x01</command>"},
    {"Garbage", std::string("\x00\x01\x02\x03 <<<>>> &&&", 15)},
    {"Doctype", "<!DOCTYPE command><command>x</command>"},
    {"InternalEntity", "<!DOCTYPE command [<!ENTITY e 'expanded'>]><command>&e;</command>"},
    {"ExternalEntity", "<!DOCTYPE command [<!ENTITY e SYSTEM 'file:///etc/passwd'>]><command>&e;</command>"},
    {"ParameterEntity", "<!DOCTYPE command [<!ENTITY % p 'x'> %p;]><command>x</command>"},
    {"BillionLaughs", kBillionLaughs},
};

INSTANTIATE_TEST_SUITE_P(XmlReader, XmlRefused, ::testing::ValuesIn(kBadCases), CaseName());

// Separate from the EmptyText case, because a null HostString has no character data at all to hand
// to the parser.
TEST(XmlReader, NullTextGivesAnEmptyHandle) {
    EXPECT_FALSE(XmlReader::parse(HostString(static_cast<const char*>(nullptr)), true));
}

// ---- MessageReporter ----

// Captures every message while it lives, then restores the default sink.
class CapturedMessages {
public:
    // The sink is installed in the body, when both members already exist. It keeps the address of
    // this object, so the object must stay where it is until the sink is replaced.
    CapturedMessages() {
        MessageReporter::setSink([this](const Message& message) {
            std::lock_guard<std::mutex> lock(mutex_);
            messages_.push_back(message);
        });
    }
    // Runs before the members are destroyed, so the reporter no longer holds a sink that points at
    // them. It sets the default rather than the sink found at construction, so captures don't
    // nest: after an inner one ends, an outer one receives nothing more.
    ~CapturedMessages() { MessageReporter::setSink({}); }
    // A copy would not be known to the reporter, yet its destructor would remove the sink of the
    // original.
    CapturedMessages(const CapturedMessages&) = delete;
    CapturedMessages& operator=(const CapturedMessages&) = delete;
    // Returns a copy made under the lock, so the caller can index it freely while the sink may
    // still be adding messages.
    std::vector<Message> messages() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }

private:
    // Mutable so that the const messages() can lock it.
    mutable std::mutex mutex_;
    std::vector<Message> messages_;
};

TEST(MessageReporter, SinkReceivesCategoryPositionAndText) {
    CapturedMessages captured;
    MessageReporter::create("ULVO", "Server.cpp", 42, "1.0.0").status("opened at port: %d\n", 4444);
    MessageReporter::create("ULVO", "Framing.cpp", 7, "1.0.0").error("putpkt write error\n");
    const auto messages = captured.messages();
    // Stops the test on a wrong count, since the lines below index both elements.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].severity, MessageSeverity::Status);
    EXPECT_EQ(messages[0].category, "ULVO");
    EXPECT_EQ(messages[0].file, "Server.cpp");
    EXPECT_EQ(messages[0].line, 42);
    EXPECT_EQ(messages[0].revision, "1.0.0");
    EXPECT_EQ(messages[0].text, "opened at port: 4444\n");
    EXPECT_EQ(messages[1].severity, MessageSeverity::Error);
    EXPECT_EQ(messages[1].file, "Framing.cpp");
    EXPECT_EQ(messages[1].text, "putpkt write error\n");
}

TEST(MessageReporter, ModuleMacroNamesThisFileAndLine) {
    CapturedMessages captured;
    // The reporting call must stay on the very next line. Anything put between the two, even a
    // comment, makes the expected number wrong.
    const int line = __LINE__ + 1;
    ULVO_MESSAGE().status("%s\n", "hello");
    const auto messages = captured.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].category, "ULVO");
    EXPECT_EQ(messages[0].file, "HostServicesTest.cpp") << "the file name without its folders";
    EXPECT_EQ(messages[0].line, line);
    EXPECT_FALSE(messages[0].revision.empty());
}

TEST(MessageReporter, PercentInAnArgumentIsPrintedAsIs) {
    CapturedMessages captured;
    // The argument holds conversions of its own, %n among them. It must be formatted once only:
    // were the finished text used as a format again, these would read arguments that don't exist.
    MessageReporter::create("ULVO", "f.cpp", 1, "r").status("%s \n", "100% sure: %d %s %n");
    MessageReporter::debug("pkt:%s\n", "%x");
    const auto messages = captured.messages();
    ASSERT_EQ(messages.size(), 1u) << "debug is off";
    EXPECT_EQ(messages[0].text, "100% sure: %d %s %n \n");
}

TEST(MessageReporter, LongMessageArrivesWhole) {
    CapturedMessages captured;
    // With "<" before it and ">" and a newline after it, the message is 100,003 characters long,
    // so any fixed buffer smaller than that would show up as a cut text.
    const std::string text(100000, 'x');
    MessageReporter::create("ULVO", "f.cpp", 1, "r").status("<%s>\n", text.c_str());
    const auto messages = captured.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "<" + text + ">\n");
}

TEST(MessageReporter, DebugIsOffUntilEnabled) {
    CapturedMessages captured;
    EXPECT_FALSE(MessageReporter::debugEnabled());
    MessageReporter::debug("SocketApiUtils::Received -1 from getpkt, pkt:%s\n", "");
    EXPECT_TRUE(captured.messages().empty()) << "debug messages are dropped by default";

    // The switch belongs to the process, not to this test. It is turned off again below because
    // other tests, such as the one on percent signs, count on debug messages being dropped.
    MessageReporter::setDebugEnabled(true);
    MessageReporter::debug("SocketApiUtils::Received -1 from getpkt, pkt:%s\n", "");
    MessageReporter::setDebugEnabled(false);
    MessageReporter::debug("dropped again\n");
    const auto messages = captured.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].severity, MessageSeverity::Debug);
    EXPECT_EQ(messages[0].text, "SocketApiUtils::Received -1 from getpkt, pkt:\n");
}

TEST(MessageReporter, SetSinkReturnsThePreviousOne) {
    std::vector<std::string> first;
    std::vector<std::string> second;
    MessageReporter::setSink([&first](const Message& m) { first.push_back(m.text); });
    // Swaps the second sink in and keeps the first, which is later moved back. "to second" is
    // issued between the two swaps and "to first" after them, so each vector must end with exactly
    // one text.
    auto previous = MessageReporter::setSink([&second](const Message& m) { second.push_back(m.text); });
    MessageReporter::create("ULVO", "f.cpp", 1, "r").status("to second\n");
    MessageReporter::setSink(std::move(previous));
    MessageReporter::create("ULVO", "f.cpp", 1, "r").status("to first\n");
    // Both sinks refer to local vectors, so the default must be back before the function returns.
    MessageReporter::setSink({});
    EXPECT_EQ(first, std::vector<std::string>{"to first\n"});
    EXPECT_EQ(second, std::vector<std::string>{"to second\n"});
}

// The default sink: one line per message on stderr, with category, severity
// and source position. stderr goes to a file while the test runs.
// The default sink writes to the stderr the process had when the module was
// loaded, so its scenarios run in a child: this test program again, with one
// scenario named in its environment and stderr a file from its start.
constexpr char kSinkScenario[] = "ULVO_SINK_SCENARIO";

// Starts this program again with a filter that selects only SinkScenario.Run and returns what it
// wrote to stderr. An exit code of 0 also means that no check inside the child failed; otherwise
// the child's own output is shown as the reason.
std::string sinkScenarioStderr(const std::string& scenario) {
    testing_support::ChildProcess child({"/proc/self/exe", "--gtest_filter=SinkScenario.Run"},
                                        testing_support::ChildOptions{{{kSinkScenario, scenario}}, {}, true, true});
    EXPECT_EQ(child.waitForExit(std::chrono::seconds(60)), 0) << child.out();
    return child.stderrText();
}

// Declared here because the scenario below calls it, while its definition follows further down
// with the constants it uses.
void issueFromThreads();

// Does its work only when the environment names a scenario; in an ordinary run of all tests it
// skips itself. The strings compared here must match those passed to sinkScenarioStderr.
TEST(SinkScenario, Run) {
    const char* scenario = std::getenv(kSinkScenario);
    if (scenario == nullptr) GTEST_SKIP() << "runs only as the child of a message sink test";
    const std::string name = scenario;
    if (name == "whole") {
        MessageReporter::create("ULVO", "File.cpp", 12, "1.0.0").status("Closed ULVO remote connection\n");
        MessageReporter::create("ULVO", "File.cpp", 13, "1.0.0").error("putpkt write error\n");
    } else if (name == "threads") {
        issueFromThreads();
    } else if (name == "stderr-closed") {
        // A script closes stderr; the next socket made takes descriptor 2.
        ASSERT_EQ(close(STDERR_FILENO), 0);
        int pair[2];
        // A new descriptor takes the lowest free number, so with 0 and 1 open the first end
        // becomes 2, which the next line verifies. Non-blocking mode matters for the recv below:
        // with nothing to read it returns -1 at once instead of waiting forever.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
        ASSERT_EQ(pair[0], STDERR_FILENO);
        MessageReporter::create("ULVO", "File.cpp", 14, "1.0.0").status("set secret_password hunter2\n");
        char byte = 0;
        // Reads at the other end of the pair, where anything written to descriptor 2 would arrive.
        EXPECT_EQ(recv(pair[1], &byte, 1, 0), -1) << "log text reached the socket on descriptor 2";
    }
}

// The prefix holds category, severity, file with line, and revision. The newline that ends each
// line here is the one at the end of the message's own text.
TEST(MessageReporter, DefaultSinkWritesEachMessageWholeToStderr) {
    EXPECT_EQ(sinkScenarioStderr("whole"),
              "[ULVO status File.cpp:12 1.0.0] Closed ULVO remote connection\n"
              "[ULVO error File.cpp:13 1.0.0] putpkt write error\n");
}

// After stderr is closed, whatever takes descriptor 2 (a client's socket)
// gets none of the log: it goes on to the stderr of the process's start.
TEST(MessageReporter, DefaultSinkNeverWritesIntoWhatTakesDescriptor2) {
    EXPECT_EQ(sinkScenarioStderr("stderr-closed"), "[ULVO status File.cpp:14 1.0.0] set secret_password hunter2\n");
}

// Messages from several threads at once (the worker of a non-blocking
// command issues messages) arrive whole, one at a time, none lost.
constexpr int kThreads = 8;
// With 8 threads this makes 1600 messages, the total both thread tests expect.
constexpr int kPerThread = 200;

// Builds the same text for the same numbers, so the checks can recompute what a thread sent.
// Thread 2 fills its message with 200 times "c"; a piece of another thread's message inside it
// would spoil the exact match.
std::string threadMessage(int thread, int index) {
    return "thread " + std::to_string(thread) + " message " + std::to_string(index) + " " +
           std::string(200, static_cast<char>('a' + thread)) + "\n";
}

// Passes the thread number as the line as well, so that a receiver can check the position against
// the text. It returns only after all threads are joined, hence callers may read the results or
// remove their sink right afterwards.
void issueFromThreads() {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Takes t by value, because the loop goes on changing it while the thread runs.
        threads.emplace_back([t] {
            for (int i = 0; i < kPerThread; ++i) {
                MessageReporter::create("ULVO", "Thread.cpp", t, "1.0.0").status("%s", threadMessage(t, i).c_str());
            }
        });
    }
    for (auto& thread : threads) thread.join();
}

TEST(MessageReporter, MessagesFromSeveralThreadsArriveWhole) {
    std::mutex mutex;
    std::vector<Message> messages;
    std::atomic<int> inSink{0};
    std::atomic<bool> overlapped{false};
    MessageReporter::setSink([&](const Message& message) {
        // fetch_add returns the count before the increment, so anything but 0 means that another
        // thread is inside the sink at this moment.
        if (inSink.fetch_add(1) != 0) overlapped = true;
        {
            // Guards the vector even if calls do overlap, so that such a failure is reported by
            // the flag rather than by corrupted data.
            std::lock_guard<std::mutex> lock(mutex);
            messages.push_back(message);
        }
        inSink.fetch_sub(1);
    });
    issueFromThreads();
    MessageReporter::setSink({});

    EXPECT_FALSE(overlapped) << "the sink is called one message at a time";
    ASSERT_EQ(messages.size(), static_cast<std::size_t>(kThreads * kPerThread));
    std::set<std::string> seen;
    for (const Message& message : messages) {
        ASSERT_GE(message.line, 0);
        ASSERT_LT(message.line, kThreads);
        EXPECT_EQ(message.file, "Thread.cpp");
        const std::string prefix = "thread " + std::to_string(message.line) + " message ";
        ASSERT_EQ(message.text.rfind(prefix, 0), 0u) << "position and text belong together: " << message.text;
        seen.insert(message.text);
    }
    // There are 1600 messages in all and 1600 different expected texts. If each of these is found,
    // none was lost and none came twice.
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kPerThread; ++i) {
            EXPECT_EQ(seen.count(threadMessage(t, i)), 1u) << t << "/" << i;
        }
    }
}

TEST(MessageReporter, DefaultSinkNeverInterleavesLinesOfThreads) {
    const std::string written = sinkScenarioStderr("threads");
    std::istringstream lines(written);
    std::set<std::string> seen;
    std::string line;
    int count = 0;
    // The limit of 3200 lines, twice the expected number, bounds the work when the output is
    // broken into many pieces.
    while (std::getline(lines, line) && count < 2 * kThreads * kPerThread) {
        ++count;
        // getline removes the newline, which is put back because the expected texts from
        // threadMessage end with one.
        seen.insert(line + "\n");
    }
    // Checked along with the contents, since the set alone would hide a line written twice or an
    // extra fragment.
    EXPECT_EQ(count, kThreads * kPerThread);
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kPerThread; ++i) {
            const std::string expected =
                "[ULVO status Thread.cpp:" + std::to_string(t) + " 1.0.0] " + threadMessage(t, i);
            EXPECT_EQ(seen.count(expected), 1u) << expected;
        }
    }
}

}  // namespace
