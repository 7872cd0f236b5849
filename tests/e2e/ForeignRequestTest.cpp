// Clients of another protocol on the host's port: HTTP requests (GET, POST,
// OPTIONS; request lines longer than any look ahead, in any case, CONNECT
// among them; HTTP/0.9; a header line first; white space beyond what a
// client of ours sends), a TLS ClientHello and text before the first command,
// each followed by commands that would create a marker file, sent whole, in
// small pieces and one byte at a time, before and after another client has
// registered. The host must close each at once with no reply, log one line
// saying what it saw, evaluate nothing of it, and serve a real client
// afterwards byte for byte. A real client whose first command has a "Host:"
// line in it is served as always.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "ForeignInputSupport.h"
#include "ProtocolFixture.h"

namespace {

using namespace protocol;
using foreign_input_test::kSawHttp;
using foreign_input_test::kSawOther;
using foreign_input_test::kSawTls;
using foreign_input_test::longPath;
using foreign_input_test::refusalLine;
using foreign_input_test::sessionSmuggled;
using foreign_input_test::smuggledCommands;
using foreign_input_test::TempDir;

// A foreign client's bytes, given the host's port and the marker file.
struct ForeignCase {
    const char* name;
    std::string (*bytes)(int port, const std::string& marker);
    const char* seen;
};

std::string httpRequest(const std::string& method, int port, const std::string& body,
                        const std::string& target = "/") {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A ClientHello record as a TLS 1.2 client starts it (the rest of the hello
// does not matter: the host must not wait for it).
std::string tlsClientHello() {
    std::string hello("\x16\x03\x01\x00\x2f\x01\x00\x00\x2b\x03\x03", 11);
    hello += std::string(32, '\x5a');                   // client random
    hello += std::string("\x00\x00\x02\x00\x2f\x01\x00", 7);  // no session, one suite, no compression
    return hello;
}

const ForeignCase kForeignCases[] = {
    {"Post", [](int port, const std::string& marker) { return httpRequest("POST", port, smuggledCommands(marker)); },
     kSawHttp},
    {"Get", [](int port, const std::string& marker) { return httpRequest("GET", port, smuggledCommands(marker)); },
     kSawHttp},
    {"Options",
     [](int port, const std::string& marker) { return httpRequest("OPTIONS", port, smuggledCommands(marker)); },
     kSawHttp},
    {"TlsClientHello", [](int, const std::string& marker) { return tlsClientHello() + smuggledCommands(marker); },
     kSawTls},
    // Starts that run on past any look ahead before they show their
    // protocol, or never show it: the first packet would end in the body.
    {"LongPathPost",
     [](int port, const std::string& marker) {
         return httpRequest("POST", port, sessionSmuggled(marker), longPath());
     },
     kSawHttp},
    {"LongLowercasePost",
     [](int port, const std::string& marker) {
         return httpRequest("post", port, sessionSmuggled(marker), longPath());
     },
     kSawHttp},
    {"LongConnect",
     [](int port, const std::string& marker) {
         return httpRequest("CONNECT", port, sessionSmuggled(marker), std::string(4100, 'h') + ":443");
     },
     kSawHttp},
    {"Http09Get", [](int, const std::string& marker) { return "GET /\r\n" + sessionSmuggled(marker); }, kSawHttp},
    {"LongLeadingSpace",
     [](int, const std::string& marker) { return std::string(4100, ' ') + sessionSmuggled(marker); }, kSawHttp},
    {"LongFirstHeaderLine",
     [](int port, const std::string& marker) {
         return "X-Padding: " + std::string(4100, 'a') + "\r\nHost: 127.0.0.1:" + std::to_string(port) +
                "\r\n\r\n" + sessionSmuggled(marker);
     },
     kSawHttp},
    {"TextBeforeTheFirstCommand",
     [](int, const std::string& marker) { return "hello\r\n" + sessionSmuggled(marker); }, kSawOther},
};

// How the bytes go out: in one write, in writes of this many bytes.
struct Split {
    const char* name;
    std::size_t piece;  // 0: whole
};
const Split kSplits[] = {{"Whole", 0}, {"SmallPieces", 7}, {"ByteByByte", 1}};

void PrintTo(const ForeignCase& c, std::ostream* out) { *out << c.name; }
void PrintTo(const Split& split, std::ostream* out) { *out << split.name; }

using Params = std::tuple<ForeignCase, Split, bool>;

std::string caseName(const ::testing::TestParamInfo<Params>& info) {
    return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name +
           (std::get<2>(info.param) ? "AfterRegistration" : "FirstClient");
}

// Sends bytes in pieces of the given size, each in a segment of its own,
// until they are all out or the host has closed the connection.
void sendInPieces(ulvo::RawConnection& connection, const std::string& bytes, std::size_t piece) {
    if (piece == 0) piece = bytes.size();
    int on = 1;
    setsockopt(connection.descriptor(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    try {
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            connection.send(bytes.substr(at, piece));
            if (piece < bytes.size()) std::this_thread::sleep_for(1ms);
        }
    } catch (const ulvo::ConnectionError&) {
        // Closed by the host part-way: what matters is what it did with the rest.
    }
}

bool exists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

class ForeignClient : public ::testing::TestWithParam<Params> {};

TEST_P(ForeignClient, ClosedAtOnceAndNothingEvaluated) {
    const ForeignCase& c = std::get<0>(GetParam());
    const Split& split = std::get<1>(GetParam());
    const bool registeredBefore = std::get<2>(GetParam());
    TempDir folder;
    const std::string marker = folder.path() + "/marker";
    auto host = startHost();
    ulvo::RawConnection registered;
    if (registeredBefore) registered = session::registeredConnection(host.port(), "owner");

    ulvo::RawConnection foreignClient = connectTo(host);
    const int foreignPort = localPort(foreignClient);
    sendInPieces(foreignClient, c.bytes(host.port(), marker), split.piece);
    EXPECT_TRUE(foreignClient.waitForClose(kReplyTimeout)) << "the host must close the connection";
    EXPECT_EQ(foreignClient.buffered(), "") << "a foreign client gets no reply";
    EXPECT_TRUE(host.waitForStderr(refusalLine(foreignPort, c.seen), kReplyTimeout)) << host.stderrText();

    // A real client is served next, byte for byte: the foreign bytes settled
    // nothing of the handshake, and evaluated nothing.
    if (registeredBefore) {
        EXPECT_EQ(exchange(registered, blocking("set after 1"), resultReply("set after 1")),
                  resultReply("set after 1"));
    } else {
        auto next = connectTo(host);
        EXPECT_EQ(exchange(next, handshake("version v1.0"), successReply("version v1.0")),
                  successReply("version v1.0"));
    }
    EXPECT_FALSE(exists(marker)) << "a command of the foreign client ran";
    EXPECT_EQ(host.stderrText().find(commandLogLine("exec touch " + marker)), std::string::npos)
        << host.stderrText();
}

INSTANTIATE_TEST_SUITE_P(ForeignInput, ForeignClient,
                         ::testing::Combine(::testing::ValuesIn(kForeignCases), ::testing::ValuesIn(kSplits),
                                            ::testing::Bool()),
                         caseName);

// A real client's first command may hold lines that look like HTTP headers
// and arrive one byte at a time; it is served as always, and so is what
// follows it on the same connection.
TEST(ForeignInput, CommandWithHeaderLinesIsServed) {
    auto host = startHost();
    auto owner = connectTo(host);
    registerClient(owner);
    auto client = connectTo(host);
    const std::string script = "set headers {\nHost: 127.0.0.1\nGET / HTTP/1.1\n}";
    const std::string request = "\r\n" + blocking(script) + blocking("set next 2");
    const std::string expected = resultReply(script) + resultReply("set next 2");
    sendInPieces(client, request, 1);
    EXPECT_EQ(client.readExactly(expected.size(), kReplyTimeout), expected);
    EXPECT_EQ(host.stderrText().find("Refused"), std::string::npos) << host.stderrText();
}

}  // namespace
