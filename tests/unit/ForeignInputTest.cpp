// The classifier that tells from a connection's first bytes whether its
// client speaks HTTP or TLS instead of our protocol. Every case is judged
// whole and as it grows one byte at a time: the verdict must settle at the
// byte named, and never change once settled.
#include <gtest/gtest.h>

#include <string>

#include "CaseName.h"
#include "wire/ForeignInput.h"

namespace {

using QorSocketApi::foreign_input::classify;
using QorSocketApi::foreign_input::kInspectLimit;
using Verdict = QorSocketApi::foreign_input::Verdict;

const char* nameOf(Verdict verdict) {
    switch (verdict) {
        case Verdict::Undecided: return "Undecided";
        case Verdict::Ours: return "Ours";
        case Verdict::Http: return "Http";
        case Verdict::Tls: return "Tls";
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

const StartCase kCases[] = {
    // HTTP requests: settled once the request line reaches its version.
    {"Get", "GET / HTTP/1.1\r\nHost: 127.0.0.1:4444\r\n\r\n", Verdict::Http, "GET / HTTP/"},
    {"PostCarryingCommands", kPostWithCommands, Verdict::Http, "POST / HTTP/"},
    {"OptionsPreflight", "OPTIONS * HTTP/1.1\r\nOrigin: http://127.0.0.1:8000\r\n", Verdict::Http, "OPTIONS * HTTP/"},
    {"WebSocketUpgrade", "GET /chat HTTP/1.1\r\nUpgrade: websocket\r\n", Verdict::Http, "GET /chat HTTP/"},
    {"LowercaseRequestLine", "get /x?a=1 http/1.0\r\n", Verdict::Http, "get /x?a=1 http/"},
    {"Http2Preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", Verdict::Http, "PRI * HTTP/"},
    {"BlankLineBeforeRequestLine", "\r\nGET / HTTP/1.1\r\n", Verdict::Http, "\r\nGET / HTTP/"},
    // Header lines show HTTP where the request line is not one we know.
    {"HostAfterOddRequestLine", "GET /a b HTTP/1.1\r\nHost: x\r\n", Verdict::Http, "GET /a b HTTP/1.1\r\nHost:"},
    {"OriginAfterDoubleSpace", "GET  / HTTP/1.1\r\nOrigin: null\r\n", Verdict::Http,
     "GET  / HTTP/1.1\r\nOrigin:"},
    {"LowercaseHostFirst", "host: 127.0.0.1\r\n", Verdict::Http, "host:"},
    // A partial request line settles nothing, even with an end tag in it.
    {"PartialRequestLine", "GET /index.html", Verdict::Undecided, ""},
    {"EndTagInsideRequestTarget", "GET /</command>", Verdict::Undecided, ""},
    {"HeaderNamePrefix", "x\r\nHos", Verdict::Undecided, ""},
    // TLS: a handshake record of version 3.
    {"TlsClientHello", kTlsClientHello, Verdict::Tls, std::string("\x16\x03", 2)},
    {"HandshakeByteAlone", "\x16", Verdict::Undecided, ""},
    {"HandshakeByteThenText", "\x16<command>x</command>", Verdict::Ours, "\x16<"},
    // Our own requests, settled by their first '<'.
    {"Handshake", "<command type='handshake'>version v1.0</command>", Verdict::Ours, "<"},
    {"WhiteSpaceBeforeCommand", " \r\n\t<command>set x 1</command>", Verdict::Ours, " \r\n\t<"},
    {"CommandWithHostLine", "<command>puts {\nHost: 127.0.0.1\nGET / HTTP/1.1\n}</command>", Verdict::Ours, "<"},
    {"MalformedElement", "<commando>cell_count</command>", Verdict::Ours, "<"},
    // Malformed starts without a sign of HTTP stay ours once the first
    // command has ended.
    {"TextBeforeEndTag", "x</command>", Verdict::Ours, "x</command>"},
    {"WordsBeforeEndTag", "set a 1</command>", Verdict::Ours, "set a 1</command>"},
    {"LineThenCommand", "hello\r\n<command>x</command>", Verdict::Ours, "hello\r\n<command>x</command>"},
    {"HostAfterTheFirstCommand", "x</command>\r\nHost: y\r\n", Verdict::Ours, "x</command>"},
    {"NothingYet", "", Verdict::Undecided, ""},
    {"OnlyWhiteSpace", " \r\n", Verdict::Undecided, ""},
    // What is still undecided at the inspection limit is ours.
    {"UndecidedUpToTheLimit", std::string(kInspectLimit, 'a'), Verdict::Ours, std::string(kInspectLimit, 'a')},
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
}

INSTANTIATE_TEST_SUITE_P(ForeignInput, ForeignStart, ::testing::ValuesIn(kCases), testing_support::CaseName());

}  // namespace
