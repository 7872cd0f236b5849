// The classifier that tells from a connection's first bytes whether its
// client speaks our protocol, HTTP, TLS or something else. Every case is
// judged whole and as it grows one byte at a time: the verdict must settle at
// the byte named, and never change once settled. Requests far longer than
// any look ahead are settled by their first word, as early as short ones.
#include <gtest/gtest.h>

#include <string>

#include "CaseName.h"
#include "wire/ForeignInput.h"

namespace {

using QorSocketApi::foreign_input::classify;
using QorSocketApi::foreign_input::kFirstWordLimit;
using QorSocketApi::foreign_input::kLeadingSpaceLimit;
using Verdict = QorSocketApi::foreign_input::Verdict;

const char* nameOf(Verdict verdict) {
    switch (verdict) {
        case Verdict::Undecided: return "Undecided";
        case Verdict::Ours: return "Ours";
        case Verdict::Http: return "Http";
        case Verdict::Tls: return "Tls";
        case Verdict::Other: return "Other";
    }
    return "?";
}

struct StartCase {
    const char* name;
    std::string input;
    Verdict verdict;       // for the whole input
    std::string settledBy;  // the shortest start of input with that verdict ("" when it stays undecided)
};

void PrintTo(const StartCase& c, std::ostream* out) { *out << c.name; }

const std::string kPostWithCommands =
    "POST / HTTP/1.1\r\nHost: 127.0.0.1:4444\r\nContent-Type: text/plain\r\nContent-Length: 46\r\n\r\n"
    "<command>exec touch marker</command>";
const std::string kTlsClientHello = std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
// What a page's request carries after its headers: the end of a first packet,
// then a handshake and a command.
const std::string kSmuggled =
    "</command><command type='handshake'>session x</command><command type='eval' id='1'>exec touch marker</command>";
// A path longer than any look ahead at a connection's start.
const std::string kLongPath = "/" + std::string(4100, 'a');

const StartCase kCases[] = {
    // HTTP request lines: settled by the method and its space, whatever
    // follows and however long.
    {"Get", "GET / HTTP/1.1\r\nHost: 127.0.0.1:4444\r\n\r\n", Verdict::Http, "GET "},
    {"PostCarryingCommands", kPostWithCommands, Verdict::Http, "POST "},
    {"OptionsPreflight", "OPTIONS * HTTP/1.1\r\nOrigin: http://127.0.0.1:8000\r\n", Verdict::Http, "OPTIONS "},
    {"WebSocketUpgrade", "GET /chat HTTP/1.1\r\nUpgrade: websocket\r\n", Verdict::Http, "GET "},
    {"LowercaseRequestLine", "get /x?a=1 http/1.0\r\n", Verdict::Http, "get "},
    {"Http2Preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", Verdict::Http, "PRI "},
    {"BlankLineBeforeRequestLine", "\r\nGET / HTTP/1.1\r\n", Verdict::Http, "\r\nGET "},
    {"OddRequestLine", "GET /a b HTTP/1.1\r\nHost: x\r\n", Verdict::Http, "GET "},
    {"DoubleSpaceInRequestLine", "GET  / HTTP/1.1\r\nOrigin: null\r\n", Verdict::Http, "GET "},
    {"LongPathPost", "POST " + kLongPath + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + kSmuggled, Verdict::Http,
     "POST "},
    {"LongPathLowercasePost", "post " + kLongPath + " HTTP/1.1\r\n\r\n" + kSmuggled, Verdict::Http, "post "},
    {"LongConnect", "CONNECT " + std::string(4100, 'h') + ":443 HTTP/1.1\r\n\r\n" + kSmuggled, Verdict::Http,
     "CONNECT "},
    {"LongPropfind", "PROPFIND " + kLongPath + kSmuggled, Verdict::Http, "PROPFIND "},
    {"Http09", "GET /\r\n" + kSmuggled, Verdict::Http, "GET "},
    {"Http09Path", "GET /index.html\r\n", Verdict::Http, "GET "},
    {"EndTagInsideRequestTarget", "GET /</command>", Verdict::Http, "GET "},
    {"BareScriptLine", "set a 1</command>", Verdict::Http, "set "},
    // Header lines first: settled by the name's colon.
    {"LowercaseHostFirst", "host: 127.0.0.1\r\n", Verdict::Http, "host:"},
    {"LongFirstHeaderLine", "X-Padding: " + std::string(4100, 'a') + "\r\nHost: x\r\n\r\n" + kSmuggled,
     Verdict::Http, "X-Padding:"},
    // White space beyond what a client of ours sends.
    {"LongLeadingSpace", std::string(4100, ' ') + "<command type='handshake'>version v1.0</command>" + kSmuggled,
     Verdict::Http, std::string(kLeadingSpaceLimit + 1, ' ')},
    {"LeadingBlankLines", std::string(40, '\n') + std::string(40, '\r') + "<command>x</command>", Verdict::Http,
     std::string(40, '\n') + std::string(25, '\r')},
    // The longest start that settles anything: all the white space, then
    // the longest first word and its separator.
    {"LongestStart", std::string(kLeadingSpaceLimit, ' ') + std::string(kFirstWordLimit - 1, 'a') + ": x",
     Verdict::Http, std::string(kLeadingSpaceLimit, ' ') + std::string(kFirstWordLimit - 1, 'a') + ":"},
    // TLS: a handshake record of version 3.
    {"TlsClientHello", kTlsClientHello, Verdict::Tls, std::string("\x16\x03", 2)},
    {"HandshakeByteAlone", "\x16", Verdict::Undecided, ""},
    // Any other start is not ours either, nor is what follows it.
    {"HandshakeByteThenText", "\x16<command>x</command>", Verdict::Other, "\x16<"},
    {"TextBeforeEndTag", "x</command>", Verdict::Other, "x<"},
    {"LineThenCommand", "hello\r\n<command>x</command>", Verdict::Other, "hello\r"},
    {"HostAfterTheFirstCommand", "x</command>\r\nHost: y\r\n", Verdict::Other, "x<"},
    {"ByteOrderMark", "\xEF\xBB\xBF<command>x</command>", Verdict::Other, "\xEF"},
    {"NulFirst", std::string("\0<command>x</command>", 20), Verdict::Other, std::string(1, '\0')},
    {"SlashFirst", "/x</command>", Verdict::Other, "/"},
    {"LongFirstWord", std::string(100, 'a') + ": b", Verdict::Other, std::string(kFirstWordLimit, 'a')},
    // Our own requests, settled by their first '<'.
    {"Handshake", "<command type='handshake'>version v1.0</command>", Verdict::Ours, "<"},
    {"WhiteSpaceBeforeCommand", " \r\n\t<command>set x 1</command>", Verdict::Ours, " \r\n\t<"},
    {"LeadingSpaceUpToTheLimit", std::string(kLeadingSpaceLimit, ' ') + "<command>x</command>", Verdict::Ours,
     std::string(kLeadingSpaceLimit, ' ') + "<"},
    {"CommandWithHostLine", "<command>puts {\nHost: 127.0.0.1\nGET / HTTP/1.1\n}</command>", Verdict::Ours, "<"},
    {"CommandWithLongRequestLine", "<command>puts {POST " + kLongPath + " HTTP/1.1}</command>", Verdict::Ours, "<"},
    {"MalformedElement", "<commando>cell_count</command>", Verdict::Ours, "<"},
    {"EndTagFirst", "</command><command>x</command>", Verdict::Ours, "<"},
    // Starts that settle nothing yet.
    {"NothingYet", "", Verdict::Undecided, ""},
    {"OnlyWhiteSpace", " \r\n", Verdict::Undecided, ""},
    {"PartialMethod", "PROPF", Verdict::Undecided, ""},
    {"WhiteSpaceThenPartialMethod", "\r\nGE", Verdict::Undecided, ""},
};

class ForeignStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(ForeignStart, SettlesAtItsByteAndStays) {
    const StartCase& c = GetParam();
    EXPECT_STREQ(nameOf(classify(c.input.data(), c.input.size())), nameOf(c.verdict)) << "the whole input";
    ASSERT_EQ(c.input.compare(0, c.settledBy.size(), c.settledBy), 0) << "settledBy must start the input";

    std::size_t settledAt = 0;
    for (std::size_t length = 1; length <= c.input.size(); ++length) {
        const Verdict verdict = classify(c.input.data(), length);
        if (settledAt == 0 && verdict != Verdict::Undecided) settledAt = length;
        if (settledAt != 0) {
            ASSERT_STREQ(nameOf(verdict), nameOf(c.verdict)) << "after " << length << " bytes";
        }
    }
    EXPECT_EQ(settledAt, c.settledBy.size()) << "settled after " << settledAt << " bytes";
    // However the start goes on, the host knows by this many bytes.
    const std::size_t longest = kLeadingSpaceLimit + kFirstWordLimit;
    if (c.input.size() >= longest) {
        EXPECT_STRNE(nameOf(classify(c.input.data(), longest)), nameOf(Verdict::Undecided));
    }
}

INSTANTIATE_TEST_SUITE_P(ForeignInput, ForeignStart, ::testing::ValuesIn(kCases), testing_support::CaseName());

}  // namespace
