// Packet framing seen from a client: a request is complete when the text
// ends with "</command>", however it is divided into pieces; packets sent
// back to back are answered one by one, in order; long, over-long, partial
// and non-ASCII requests; and a slow client never holds the others up.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ProtocolFixture.h"

namespace {

using namespace protocol;

const std::string kVersionRequest = handshake("version v1.0");

// ---- One request, divided into pieces ----

struct PiecesCase {
    const char* name;
    std::vector<std::string> pieces;  // joined, they make kVersionRequest
    Millis pause;                     // between pieces; no reply may come meanwhile
    const char* why;
};

void PrintTo(const PiecesCase& c, std::ostream* out) { *out << c.name; }

std::vector<std::string> byteByByte(const std::string& text) {
    std::vector<std::string> pieces;
    for (char c : text) pieces.emplace_back(1, c);
    return pieces;
}

class Pieces : public ::testing::TestWithParam<PiecesCase> {};

TEST_P(Pieces, RequestIsAnsweredOnceItsEndTagHasArrived) {
    const PiecesCase& c = GetParam();
    std::string joined;
    for (const auto& piece : c.pieces) joined += piece;
    ASSERT_EQ(joined, kVersionRequest) << "the pieces must make the request";

    auto host = startHost();
    auto connection = connectTo(host);
    for (std::size_t i = 0; i + 1 < c.pieces.size(); ++i) {
        connection.send(c.pieces[i]);
        ASSERT_EQ(connection.readFor(c.pause), "") << "no reply before the end tag; after piece " << i;
    }
    const std::string expected = successReply("version v1.0");
    EXPECT_EQ(exchange(connection, c.pieces.back(), expected), expected) << c.why;
    EXPECT_EQ(connection.readFor(kSilence), "");
}

const PiecesCase kPiecesCases[] = {
    {"OnePiece", {kVersionRequest}, 0ms, "the whole packet in one write"},
    {"ThreePiecesWithPauses", {"<command type='hands", "hake'>version v", "1.0</command>"}, 150ms,
     "the text read so far is kept across readable events"},
    {"EndTagSplit", {"<command type='handshake'>version v1.0</comm", "and>"}, 150ms,
     "the end tag is looked for in the whole text, not in the last read"},
    {"EndTagAfterItsFirstByte", {"<command type='handshake'>version v1.0<", "/command>"}, 150ms,
     "a '<' alone at the end is not yet an end tag"},
    {"LastByteAlone", {"<command type='handshake'>version v1.0</command", ">"}, 150ms,
     "nine of the ten end-tag bytes are not enough"},
    {"ByteByByte", byteByByte(kVersionRequest), 10ms, "one readable event per byte"},
};

INSTANTIATE_TEST_SUITE_P(Framing, Pieces, ::testing::ValuesIn(kPiecesCases), CaseName());

// ---- Several packets without waiting ----

struct BackToBackCase {
    const char* name;
    std::vector<std::string> writes;  // sent one after another, without reading
    std::string expected;             // every reply, in order
    const char* why;
};

void PrintTo(const BackToBackCase& c, std::ostream* out) { *out << c.name; }

class BackToBack : public ::testing::TestWithParam<BackToBackCase> {};

TEST_P(BackToBack, EachPacketGetsItsReplyInOrder) {
    const BackToBackCase& c = GetParam();
    auto host = startHost();
    auto connection = connectTo(host);
    for (const auto& bytes : c.writes) connection.send(bytes);
    EXPECT_EQ(connection.readExactly(c.expected.size(), kReplyTimeout), c.expected) << c.why;
    EXPECT_EQ(connection.readFor(kSilence), "");
}

const BackToBackCase kBackToBackCases[] = {
    {"TwoPacketsInOneWrite", {handshake("version v1.0") + handshake("pleq a")},
     successReply("version v1.0") + successReply("pleq a"), "two packets in one read are split at the end tag"},
    {"ThreePacketsInOneWrite", {handshake("version v1.0") + handshake("pleq a") + blocking("set x 1")},
     successReply("version v1.0") + successReply("pleq a") + resultReply("set x 1"),
     "the third packet is judged in the state the first two left"},
    {"PacketAndAHalf", {handshake("version v1.0") + "<command type='hand", "shake'>pleq a</command>"},
     successReply("version v1.0") + successReply("pleq a"), "the start of the next packet is kept for it"},
    {"MalformedInTheMiddle", {handshake("version v1.0") + "</command>" + handshake("pleq a")},
     successReply("version v1.0") + notACommandReply() + successReply("pleq a"),
     "a packet the reader cannot read loses none of its neighbours"},
    {"LineEndAfterEachPacket", {handshake("version v1.0") + "\n", handshake("pleq a") + "\r\n"},
     successReply("version v1.0") + successReply("pleq a"),
     "a client that ends each packet with a line end (as Tcl's puts does) is served"},
};

INSTANTIATE_TEST_SUITE_P(Framing, BackToBack, ::testing::ValuesIn(kBackToBackCases), CaseName());

// ---- Single scenarios ----

// The end tag alone is a packet, but not a command element.
TEST(Framing, EndTagAloneIsAnsweredAsNotACommand) {
    auto host = startHost();
    auto connection = connectTo(host);
    EXPECT_EQ(exchange(connection, "</command>", notACommandReply()), notACommandReply());
    const std::string expected = successReply("version v1.0");
    EXPECT_EQ(exchange(connection, kVersionRequest, expected), expected) << "the connection stays usable";
}

// Requests far larger than one read, and than Tcl's channel buffer, are
// ordinary: a script of 200 KB arrives whole.
TEST(Framing, LongPacketArrivesWhole) {
    auto host = startHost();
    auto connection = connectTo(host);
    registerClient(connection);
    const std::string script =
        "qorsocketapi::result int length [string length {" + std::string(200000, 'A') + "}]";
    const std::string expected = resultReply(script, intElement("length", "200000"));
    EXPECT_EQ(exchange(connection, blocking(script), expected), expected);
}

// With a limit of 4096 bytes: a packet of exactly 4096 bytes is served, a
// longer one (with or without its end tag) gets one error reply and its
// connection is closed; the host goes on serving others.
struct LimitCase {
    const char* name;
    std::size_t size;  // bytes sent
    bool endTag;       // whether the bytes end with "</command>"
    bool served;
};

void PrintTo(const LimitCase& c, std::ostream* out) { *out << c.name; }

class PacketLimit : public ::testing::TestWithParam<LimitCase> {};

constexpr std::size_t kLimit = 4096;

TEST_P(PacketLimit, OverLongPacketIsRefusedAndItsConnectionClosed) {
    const LimitCase& c = GetParam();
    auto host = startHost({"--max-packet", std::to_string(kLimit)});
    auto connection = connectTo(host);
    registerClient(connection);

    const std::string head = "<command>set x {";
    const std::string tail = c.endTag ? "}</command>" : "}";
    const std::string packet = head + std::string(c.size - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(packet.size(), c.size);
    connection.send(packet);

    if (c.served) {
        const std::string script = packet.substr(9, packet.size() - 19);
        EXPECT_EQ(connection.readExactly(resultReply(script).size(), kReplyTimeout), resultReply(script));
        EXPECT_EQ(exchange(connection, blocking("set y 2"), resultReply("set y 2")), resultReply("set y 2"));
    } else {
        EXPECT_EQ(connection.readExactly(tooLongReply(kLimit).size(), kReplyTimeout), tooLongReply(kLimit));
        EXPECT_TRUE(connection.waitForClose(kReplyTimeout)) << "the connection is closed after the error reply";
        EXPECT_EQ(connection.buffered(), "") << "nothing follows the error reply";
    }
    auto other = connectTo(host);
    EXPECT_EQ(exchange(other, blocking("set z 3"), resultReply("set z 3")), resultReply("set z 3"))
        << "the host serves other clients as before";
}

const LimitCase kLimitCases[] = {
    {"AtTheLimit", kLimit, true, true},
    {"OneByteOver", kLimit + 1, true, false},
    {"FarOverWithoutEndTag", 10 * kLimit, false, false},
};

INSTANTIATE_TEST_SUITE_P(Framing, PacketLimit, ::testing::ValuesIn(kLimitCases), CaseName());

// Half a packet, then end of file: the text is dropped, with a message, and
// nothing of it is evaluated.
TEST(Framing, HalfAPacketThenCloseIsDropped) {
    auto host = startHost();
    {
        auto connection = connectTo(host);
        connection.send("<command type='handshake'>version v1.0");
        EXPECT_EQ(connection.readFor(kSilence), "");
    }
    EXPECT_TRUE(host.waitForStderr("Dropped an incomplete request", kReplyTimeout)) << host.stderrText();
    EXPECT_TRUE(host.waitForStderr(kEofLine, kReplyTimeout));
    EXPECT_EQ(host.stderrText().find("Command is"), std::string::npos) << "the partial text is never parsed";

    auto next = connectTo(host);
    EXPECT_EQ(exchange(next, handshake("pleq"), errorReply(kVersionFirst, "pleq")), errorReply(kVersionFirst, "pleq"))
        << "the version in the dropped text was not settled";
}

TEST(Framing, ConnectAndCloseWithoutSending) {
    auto host = startHost();
    {
        // Closed once accepted: a client gone before the host could tell who
        // owned it is refused instead.
        auto connection = connectTo(host);
        ASSERT_TRUE(host.waitForStderr("Accepted a new ULVO remote connection", kReplyTimeout)) << host.stderrText();
    }
    EXPECT_TRUE(host.waitForStderr(kEofLine, kReplyTimeout)) << host.stderrText();
    const std::string messages = host.stderrText();
    EXPECT_EQ(messages.find("Dropped"), std::string::npos);
    EXPECT_EQ(messages.find("Command is"), std::string::npos);
}

// A client that stops in the middle of a packet holds nobody up: another
// client is served meanwhile, and the slow one's packet is answered, in the
// state the other left, once it is complete.
TEST(Framing, SlowClientDoesNotHoldOthers) {
    auto host = startHost();
    auto slow = connectTo(host);
    slow.send("<command type='handshake'>vers");
    EXPECT_EQ(slow.readFor(kSilence), "");

    auto quick = connectTo(host);
    EXPECT_EQ(exchange(quick, kVersionRequest, successReply("version v1.0")), successReply("version v1.0"));
    EXPECT_EQ(exchange(quick, handshake("pleq quick"), successReply("pleq quick")), successReply("pleq quick"));

    const std::string expected = errorReply(kVersionAlreadySet, "version v1.0");
    EXPECT_EQ(exchange(slow, "ion v1.0</command>", expected), expected);
}

// Requests and replies are UTF-8, whatever the host's locale: a non-ASCII
// value keeps its characters (seven of them) on the way in and out.
TEST(Framing, NonAsciiTextArrivesAndReturnsIntact) {
    // No locale: Tcl would then read and write the socket as iso8859-1.
    unsetenv("LANG");
    unsetenv("LC_ALL");
    unsetenv("LC_CTYPE");
    auto host = startHost();
    auto connection = connectTo(host);
    registerClient(connection);

    const std::string value = "gr\xc3\xb6\xc3\x9f" "e \xe2\x9c\x93";  // "größe ✓"
    const std::string set = "set s \"" + value + "\"";
    EXPECT_EQ(exchange(connection, blocking(set), resultReply(set)), resultReply(set));
    const std::string report = "qorsocketapi::result str s $s; qorsocketapi::result int n [string length $s]";
    const std::string expected = resultReply(report, strElement("s", value) + intElement("n", "7"));
    EXPECT_EQ(exchange(connection, blocking(report), expected), expected);
}

// With at most three connections, a fourth is closed at once, and the three
// keep being served; once one has gone, a new one is accepted.
TEST(Framing, ConnectionsOverTheCapAreClosedAtOnce) {
    auto host = startHost({"--max-connections", "3"});
    auto a = connectTo(host);
    auto b = connectTo(host);
    auto c = connectTo(host);
    registerClient(a);
    EXPECT_EQ(exchange(b, blocking("set b 1"), resultReply("set b 1")), resultReply("set b 1"));
    EXPECT_EQ(exchange(c, blocking("set c 1"), resultReply("set c 1")), resultReply("set c 1"));

    auto over = connectTo(host);
    EXPECT_TRUE(over.waitForClose(kReplyTimeout)) << "the fourth connection is closed";
    EXPECT_EQ(over.buffered(), "") << "without a reply";

    for (auto* connection : {&a, &b, &c}) {
        EXPECT_EQ(exchange(*connection, blocking("set x 2"), resultReply("set x 2")), resultReply("set x 2"));
    }

    c.close();
    ASSERT_TRUE(host.waitForStderr(kEofLine, kReplyTimeout));
    auto later = connectTo(host);
    EXPECT_EQ(exchange(later, blocking("set d 1"), resultReply("set d 1")), resultReply("set d 1"))
        << "a closed connection frees its place";
}

}  // namespace
