// The reply reader on the replies a host can send, the awkward ones above all:
// the host inserts command texts and values without escaping, and its socket
// writes every "\n" as "\r\n". No host is needed: the bytes are given.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "ReplyParser.h"

namespace {

using ulvo::Element;
using ulvo::ReplyKind;
using Strings = std::vector<std::string>;

// One whole reply and the reading expected of it. Two tests walk the same table: one parses the
// full bytes, the other checks that every shorter prefix is incomplete. A new entry therefore has
// to meet both demands.
struct ReplyCase {
    const char* why;
    std::string bytes;
    // The command text the parser is told to expect. It differs from command only in the reply to
    // an unreadable request, where "x" was sent and the reply names "".
    std::string sent;
    ReplyKind kind;
    std::string command;
    // Holds the identifier of a ClientId reply or the message of a Refusal, and is empty for the
    // other kinds.
    std::string text;
    std::vector<Element> elements;
    std::optional<std::string> error;
};

Element str(const std::string& name, const std::string& value) { return {name, value}; }
// The static type of the second member selects the kind of value the Element holds, so a literal
// such as -42 is widened to long long before it gets there.
Element integer(const std::string& name, long long value) { return {name, value}; }
// An empty list and a list with an empty entry are different expectations: {} matches a list
// element with no lines inside, while {"inv_x1", ""} needs two entry lines, the second without
// text.
Element list(const std::string& name, Strings entries) { return {name, std::move(entries)}; }

const std::vector<ReplyCase>& readableReplies() {
    // Built once, on the first call, and kept until the program ends, so callers may hold the
    // reference.
    static const std::vector<ReplyCase> cases = {
        {"handshake success has no line end",
         "<result type='res' command='version v1.0'><element>Success!</element></result>", "version v1.0",
         ReplyKind::Success, "version v1.0", "", {}, std::nullopt},
        {"the registered identifier, with its tabs and spaces before the element",
         "<result type='res' command='pleq'> \t\t\t\t\t\t   <element name='pleq' valtype='str'>first id</element></result>",
         "pleq", ReplyKind::ClientId, "pleq", "first id", {}, std::nullopt},
        {"an error reply: the message between the fixed fragments",
         "<result type='res' command='pleq me'> <errMsg>pleq ID has already been set! It cannot be changed now."
         "</errMsg> </result>\r\n",
         "pleq me", ReplyKind::Refusal, "pleq me", "pleq ID has already been set! It cannot be changed now.", {},
         std::nullopt},
        {"an error reply to an unreadable request names no command",
         "<result type='res' command=''> <errMsg>Request is not a well-formed command element.</errMsg> </result>\r\n",
         "x", ReplyKind::Refusal, "", "Request is not a well-formed command element.", {}, std::nullopt},
        {"an acknowledgement", "<result type='ack' command='slow_sum 5'></result>\r\n", "slow_sum 5",
         ReplyKind::Acknowledgement, "slow_sum 5", "", {}, std::nullopt},
        {"a result with nothing reported", "<result type='res' command='set a 1'>\r\n</result>\r\n", "set a 1",
         ReplyKind::Result, "set a 1", "", {}, std::nullopt},
        {"an empty command text", "<result type='res' command=''>\r\n</result>\r\n", "", ReplyKind::Result, "", "",
         {}, std::nullopt},
        {"each value type, a negative integer and an empty list entry",
         "<result type='res' command='report_all'>\r\n"
         "<element name='name' valtype='str'>demo_top</element>\r\n"
         "<element name='negative' valtype='int'>-42</element>\r\n"
         "<element name='cells' valtype='list'>\r\n"
         "\t<element valtype='str'>inv_x1</element>\r\n"
         "\t<element valtype='str'></element>\r\n"
         "</element>\r\n"
         "<element name='none' valtype='list'>\r\n"
         "</element>\r\n"
         "</result>\r\n",
         "report_all", ReplyKind::Result, "report_all", "",
         {str("name", "demo_top"), integer("negative", -42), list("cells", {"inv_x1", ""}), list("none", {})},
         std::nullopt},
        {"a failed script: the elements before the failure, then the error line",
         "<result type='res' command='fail'>\r\n<element name='before' valtype='str'>x</element>\r\n"
         "<errMsg>invalid command name \"fail\"</errMsg>\r\n</result>\r\n",
         "fail", ReplyKind::Result, "fail", "", {str("before", "x")}, std::string("invalid command name \"fail\"")},
        {"an error text over several lines",
         "<result type='res' command='e'>\r\n<errMsg>line one\r\nline two</errMsg>\r\n</result>\r\n", "e",
         ReplyKind::Result, "e", "", {}, std::string("line one\nline two")},
        {"a command text with quotes, angle brackets and a closing tag of its own",
         "<result type='res' command='echo_text {'</result>\r\n<&>'}'>\r\n"
         "<element name='text' valtype='str'>'</result>\r\n<&>'</element>\r\n</result>\r\n",
         "echo_text {'</result>\n<&>'}", ReplyKind::Result, "echo_text {'</result>\n<&>'}", "",
         {str("text", "'</result>\n<&>'")}, std::nullopt},
        {"values with line ends: each \\r\\n on the wire is one \\n",
         "<result type='res' command='report_lines'>\r\n"
         "<element name='lines' valtype='str'>first\r\nsecond\r\n</element>\r\n"
         "<element name='entries' valtype='list'>\r\n\t<element valtype='str'>a\r\nb</element>\r\n"
         "\t<element valtype='str'>c</element>\r\n</element>\r\n</result>\r\n",
         "report_lines", ReplyKind::Result, "report_lines", "",
         {str("lines", "first\nsecond\n"), list("entries", {"a\nb", "c"})}, std::nullopt},
        {"a value holding the element end tag and a line end: what follows the tag decides",
         "<result type='res' command='t'>\r\n<element name='v' valtype='str'>a</element>\r\nb</element>\r\n"
         "<element name='w' valtype='str'>x</element>y</element>\r\n</result>\r\n",
         "t", ReplyKind::Result, "t", "", {str("v", "a</element>\nb"), str("w", "x</element>y")}, std::nullopt},
        {"a list entry holding the element end tag",
         "<result type='res' command='t'>\r\n<element name='l' valtype='list'>\r\n"
         "\t<element valtype='str'>p</element>\r\nq</element>\r\n</element>\r\n</result>\r\n",
         "t", ReplyKind::Result, "t", "", {list("l", {"p</element>\nq"})}, std::nullopt},
        {"a carriage return alone in a value is kept",
         "<result type='res' command='t'>\r\n<element name='v' valtype='str'>a\rb\r\r\n</element>\r\n</result>\r\n",
         "t", ReplyKind::Result, "t", "", {str("v", "a\rb\r\n")}, std::nullopt},
        {"names may repeat and keep their order",
         "<result type='res' command='t'>\r\n<element name='n' valtype='int'>2</element>\r\n"
         "<element name='n' valtype='int'>1</element>\r\n</result>\r\n",
         "t", ReplyKind::Result, "t", "", {integer("n", 2), integer("n", 1)}, std::nullopt},
        {"non-ASCII text passes byte for byte",
         "<result type='res' command='echo_text Grüße €'>\r\n<element name='text' valtype='str'>Grüße €</element>\r\n"
         "</result>\r\n",
         "echo_text Grüße €", ReplyKind::Result, "echo_text Grüße €", "", {str("text", "Grüße €")}, std::nullopt},
    };
    return cases;
}

TEST(ReplyParser, ReadsEveryReplyKind) {
    for (const ReplyCase& c : readableReplies()) {
        SCOPED_TRACE(c.why);
        // parseReply throws ProtocolError on bytes it cannot read, which ends the test at that
        // case, whereas a mismatch in the EXPECT lines below lets the remaining cases run.
        const ulvo::Reply reply = ulvo::parseReply(c.bytes, c.sent);
        EXPECT_EQ(reply.kind, c.kind);
        EXPECT_EQ(reply.command, c.command);
        EXPECT_EQ(reply.text, c.text);
        EXPECT_EQ(reply.result.elements, c.elements);
        EXPECT_EQ(reply.result.error, c.error);
        // The result's own command is checked for this kind alone; for the others the table makes
        // no claim about it.
        if (c.kind == ReplyKind::Result) {
            EXPECT_EQ(reply.result.command, c.command);
        }
    }
}

// Every prefix of a reply is incomplete, never a reply of its own and never
// unreadable: the client reads on until the whole reply is there.
TEST(ReplyParser, EveryPrefixOfAReplyIsIncomplete) {
    for (const ReplyCase& c : readableReplies()) {
        SCOPED_TRACE(c.why);
        // Starts at 0, so that no bytes at all count as incomplete too, and stops one short of the
        // full size. For a reply ending in "</result>\r\n" the last prefix lacks just the "\n" and
        // still has to be incomplete.
        for (std::size_t length = 0; length < c.bytes.size(); ++length) {
            // The awkward prefix is the one of the echo_text case that ends in "{'</result>\r\n":
            // it looks closed, and only the sent command shows that the command text is still
            // going on. The string_view keeps each step from copying the bytes.
            const ulvo::ReplyScan scan = ulvo::scanReply(std::string_view(c.bytes).substr(0, length), c.sent, c.sent);
            ASSERT_EQ(scan.status, ulvo::ReplyScan::Incomplete) << "prefix of " << length << " bytes";
        }
    }
}

// A value or an error text may hold the very lines that close a reply. The
// host writes a reply at once, so the closing that ends the bytes is the real one.
TEST(ReplyParser, TextsHoldingTheClosingLinesEndAtTheLastClosing) {
    // A reader that stopped at the first closing would return an empty value and leave
    // "</element>\r\n</result>\r\n" over. The first closing is followed by more bytes, so it
    // belongs to the value, and its two "\r\n" come out as "\n".
    const ulvo::Reply value = ulvo::parseReply(
        "<result type='res' command='t'>\r\n<element name='v' valtype='str'></element>\r\n</result>\r\n"
        "</element>\r\n</result>\r\n",
        "t");
    EXPECT_EQ(value.result.elements, (std::vector<Element>{str("v", "</element>\n</result>\n")}));
    const ulvo::Reply error = ulvo::parseReply(
        "<result type='res' command='t'>\r\n<errMsg>a</errMsg>\r\n</result>\r\nb</errMsg>\r\n</result>\r\n", "t");
    // Same rule for errMsg: the "b" behind the first "</result>\r\n" shows that the error text had
    // not ended there.
    EXPECT_EQ(error.result.error, std::optional<std::string>("a</errMsg>\n</result>\nb"));
}

TEST(ReplyParser, TakesNoReplyThatBytesFollow) {
    // A reply is whole only up to the last byte received: with one request
    // outstanding, bytes behind a reply are none of it, and nothing is left
    // to be read as the next one.
    const std::string first = "<result type='res' command='version v1.0'><element>Success!</element></result>";
    const std::string next = "<result type='res' command='pleq a'><element>Success!</element></result>";
    // The handshake reply has no line end, so the second reply starts directly behind its closing
    // tag. The scan must not answer Complete with the length of the first.
    EXPECT_EQ(ulvo::scanReply(first + next, "version v1.0", "version v1.0").status, ulvo::ReplyScan::Unreadable);
    const std::string ack = "<result type='ack' command='x'></result>\r\n";
    EXPECT_EQ(ulvo::scanReply(ack + "z", "x", "x").status, ulvo::ReplyScan::Unreadable);
    // Both acknowledgements name the command that was sent, so it is the extra bytes alone, not a
    // wrong name, that make this unreadable.
    EXPECT_THROW(ulvo::parseReply(ack + ack, "x"), ulvo::ProtocolError);
}

// The reply cases that every client reads the same way (reply_cases.txt).
struct SharedCase {
    std::string name;
    std::string command;
    // The reply with its escapes resolved, joined from as many "bytes" lines as the case has.
    std::string bytes;
    std::string reading;  // incomplete, unreadable, refused or complete
    // Compared only when reading is "refused".
    std::string refusal;
    std::vector<Element> elements;
    std::optional<std::string> error;
};

// Resolves \r, \n and \t; any other character behind a backslash stands for itself. Pairs are
// consumed from left to right, so two backslashes and an n give one backslash and the letter n,
// not a line end.
std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A backslash at the very end has no partner and is kept. Without the size check the step
        // below would read the string's terminator and append a NUL byte.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        out += c == 'r' ? '\r' : c == 'n' ? '\n' : c == 't' ? '\t' : c;
    }
    return out;
}

// Splits at the real tabs first and unescapes each part afterwards, so a tab written as \t stays
// inside its value. Empty parts are kept: n tabs always give n + 1 parts.
Strings fields(const std::string& line) {
    Strings parts;
    std::size_t from = 0;
    for (std::size_t tab = line.find('\t'); tab != std::string::npos; tab = line.find('\t', from)) {
        parts.push_back(unescape(line.substr(from, tab - from)));
        from = tab + 1;
    }
    // What follows the last tab, or the whole line if it has none; empty when the line ends in a
    // tab.
    parts.push_back(unescape(line.substr(from)));
    return parts;
}

// Reads the case file line by line: a "case" line opens an entry and the lines after it fill the
// newest one through back(), so no other keyword may come before the first "case". A file that
// cannot be opened yields no cases, which the test reports as a failure.
std::vector<SharedCase> sharedCases() {
    std::ifstream file(QORSOCKETAPI_REPLY_CASES);
    std::vector<SharedCase> cases;
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') continue;
        const std::size_t space = line.find(' ');
        // The keyword ends at the first space or tab, whichever comes first. npos is the largest
        // value, so a missing separator loses in min, and a line with neither is a keyword as a
        // whole.
        const std::string word = line.substr(0, std::min(space, line.find('\t')));
        // Of use only to keywords followed by a space. In a tab-separated element line whose value
        // is "a b" this would be just "b", which is why the element and error branches split the
        // full line again.
        const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        if (word == "case") {
            cases.push_back({rest, "", "", "", "", {}, std::nullopt});
        } else if (word == "command") {
            cases.back().command = unescape(rest);
        } else if (word == "bytes") {
            // Appends, so a long reply can be spread over several lines. The file's own line ends
            // are not carried over; those of the reply have to be written as escapes.
            cases.back().bytes += unescape(rest);
        } else if (word == "refused") {
            cases.back().reading = word;
            cases.back().refusal = unescape(rest);
        } else if (word == "element") {
            Strings parts = fields(line);
            // at() throws when a line has too few fields, which stops the test instead of reading
            // past the end.
            const std::string& type = parts.at(2);
            if (type == "int") cases.back().elements.push_back(integer(parts.at(1), std::stoll(parts.at(3))));
            if (type == "str") cases.back().elements.push_back(str(parts.at(1), parts.at(3)));
            // The entries start at field 3. A line that ends after its type gives an empty list,
            // one with a further tab and nothing behind it gives a single empty entry.
            if (type == "list") cases.back().elements.push_back(list(parts.at(1), Strings(parts.begin() + 3, parts.end())));
        } else if (word == "error") {
            cases.back().error = fields(line).at(1);
        } else if (word != "end") {
            // Takes "incomplete", "unreadable" and "complete". A misspelt keyword lands here as
            // well, and if it remains the reading, the test fails on it.
            cases.back().reading = word;
        }
    }
    return cases;
}

TEST(ReplyParser, ReadsTheSharedCasesAsEveryClientDoes) {
    const std::vector<SharedCase> cases = sharedCases();
    // Without this a missing or empty file would run the loop zero times and pass.
    ASSERT_FALSE(cases.empty()) << "no cases in " << QORSOCKETAPI_REPLY_CASES;
    for (const SharedCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ulvo::ReplyScan scan = ulvo::scanReply(c.bytes, c.command, c.command);
        if (c.reading == "incomplete") {
            EXPECT_EQ(scan.status, ulvo::ReplyScan::Incomplete);
        } else if (c.reading == "unreadable") {
            EXPECT_EQ(scan.status, ulvo::ReplyScan::Unreadable);
        } else {
            ASSERT_EQ(scan.status, ulvo::ReplyScan::Complete) << scan.problem;
            // A complete reply has to account for every byte given, in line with the rule that
            // nothing may follow it.
            EXPECT_EQ(scan.length, c.bytes.size());
            if (c.reading == "refused") {
                EXPECT_EQ(scan.reply.kind, ReplyKind::Refusal);
                EXPECT_EQ(scan.reply.text, c.refusal);
            } else {
                ASSERT_EQ(c.reading, "complete");
                EXPECT_EQ(scan.reply.kind, ReplyKind::Result);
                EXPECT_EQ(scan.reply.result.elements, c.elements);
                EXPECT_EQ(scan.reply.result.error, c.error);
            }
        }
    }
}

TEST(ReplyParser, QueryAnswersNameEitherQueryOrTheSubmittedScript) {
    // The answer to a query names "Query" while the script still runs and the script itself once
    // it is done. The client cannot know which will come, so both scans pass the same pair of
    // names.
    const ulvo::ReplyScan running =
        ulvo::scanReply("<result type='ack' command='Query'></result>\r\n", "slow_sum 9", "Query");
    ASSERT_EQ(running.status, ulvo::ReplyScan::Complete);
    EXPECT_EQ(running.reply.kind, ReplyKind::Acknowledgement);
    const ulvo::ReplyScan done = ulvo::scanReply(
        "<result type='res' command='slow_sum 9'>\r\n<element name='terms' valtype='int'>9</element>\r\n</result>\r\n",
        "slow_sum 9", "Query");
    // Has to hold before the reply is read below, since the lookup of "terms" relies on a
    // completed scan.
    ASSERT_EQ(done.status, ulvo::ReplyScan::Complete);
    EXPECT_EQ(done.reply.result["terms"].asInteger(), 9);
}

struct BadCase {
    const char* why;
    std::string bytes;
    std::string sent;
};

TEST(ReplyParser, RefusesWhatIsNoReplyAndKeepsTheRawBytes) {
    const std::vector<BadCase> cases = {
        {"not a result tag", "HTTP/1.1 400 Bad Request\r\n\r\n", "x"},
        {"a result for another command", "<result type='res' command='other'>\r\n</result>\r\n", "mine"},
        {"an acknowledgement for another command", "<result type='ack' command='other'></result>\r\n", "mine"},
        {"an integer that is no integer",
         "<result type='res' command='t'>\r\n<element name='n' valtype='int'>12a</element>\r\n</result>\r\n", "t"},
        {"an integer too large for 64 bits",
         "<result type='res' command='t'>\r\n<element name='n' valtype='int'>99999999999999999999</element>\r\n"
         "</result>\r\n",
         "t"},
        {"an integer of a million digits",
         "<result type='res' command='t'>\r\n<element name='n' valtype='int'>" + std::string(1000000, '9') +
             "</element>\r\n</result>\r\n",
         "t"},
        {"an unknown value type",
         "<result type='res' command='t'>\r\n<element name='n' valtype='float'>1.5</element>\r\n</result>\r\n", "t"},
        {"an element line without a value type",
         "<result type='res' command='t'>\r\n<element name='n'>1</element>\r\n</result>\r\n", "t"},
        {"a stray line in the body", "<result type='res' command='t'>\r\nhello\r\n</result>\r\n", "t"},
        {"a stray line in a list",
         "<result type='res' command='t'>\r\n<element name='l' valtype='list'>\r\nx\r\n</element>\r\n</result>\r\n",
         "t"},
        {"bytes after the reply", "<result type='res' command='t'>\r\n</result>\r\nextra", "t"},
        {"a reply cut short", "<result type='res' command='t'>\r\n<element name='v' valtype='str'>a", "t"},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.why);
        try {
            ulvo::parseReply(c.bytes, c.sent);
            ADD_FAILURE() << "accepted";
        } catch (const ulvo::ProtocolError& error) {
            // What an error quotes is short, however long the bytes.
            EXPECT_EQ(error.raw(), c.bytes.substr(0, ulvo::kQuotedBytes));
            EXPECT_EQ(error.rawSize(), c.bytes.size());
        }
    }
}

// The expected texts also pin down that nothing is escaped twice: "<" has to arrive as "&lt;", not
// as "&amp;lt;", which replacing "&" after "<" would produce. A carriage return becomes a
// character reference because an XML parser turns a literal "\r\n" into "\n"; the newline itself
// can stay as it is.
TEST(RequestText, EscapesWhatXmlWouldReadOtherwise) {
    struct {
        const char* why;
        std::string script;
        std::string request;
    } cases[] = {
        {"plain text", "design_info", "<command>design_info</command>"},
        {"markup characters", "if {$a<1 && $b>2} {puts &}",
         "<command>if {$a&lt;1 &amp;&amp; $b&gt;2} {puts &amp;}</command>"},
        {"a closing command tag inside the script", "puts </command>", "<command>puts &lt;/command&gt;</command>"},
        {"quotes need nothing in text content", "puts \"it's\"", "<command>puts \"it's\"</command>"},
        {"a carriage return survives the host's line-end handling", "a\r\nb", "<command>a&#13;\nb</command>"},
        {"non-ASCII text goes as UTF-8", "puts ü€", "<command>puts ü€</command>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(ulvo::blockingRequest(c.script), c.request);
    }
    // The other two request forms differ in their type attribute and must escape their text in the
    // same way.
    EXPECT_EQ(ulvo::nonBlockingRequest("a<b"), "<command type='noblock'>a&lt;b</command>");
    EXPECT_EQ(ulvo::handshakeRequest("pleq a&b"), "<command type='handshake'>pleq a&amp;b</command>");
}

TEST(RequestText, NamesTheControlCharactersItCannotSend) {
    // Tab, newline and carriage return are the only characters below 0x20 that XML 1.0 allows; an
    // empty reason means the text can be sent.
    EXPECT_EQ(ulvo::unsendableReason("tab\tnewline\ncr\r"), "");
    // The explicit length 8 carries the NUL into the string. Built from the literal alone, it
    // would end at "nul" and hold nothing to object to.
    EXPECT_NE(ulvo::unsendableReason(std::string("nul\0here", 8)).find("0x00"), std::string::npos);
    EXPECT_NE(ulvo::unsendableReason("bell\a").find("0x07"), std::string::npos);
}

}  // namespace
