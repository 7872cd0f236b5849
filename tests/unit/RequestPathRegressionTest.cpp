// The request path driven in process by the fuzzing harness: the seed corpus
// replayed, a few streams with their exact replies (so that the harness is
// known to see the bytes a client would), and every input the fuzzer has
// found to break one of the harness's rules.
//
// The input format (first byte: the handshake state; 0xff: a cut between two
// network deliveries) and the rules are described in fuzz/RequestPathHarness.h.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../../fuzz/RequestPathHarness.h"

namespace {

namespace fs = std::filesystem;

constexpr char kAwaitingVersion = '\x00';
constexpr char kRegistered = '\x02';
constexpr char kCut = '\xff';

// A fresh interpreter for every input, so that no case depends on another.
request_path::Harness& freshHarness() {
    static request_path::Harness harness(1);
    return harness;
}

std::string joined(const std::vector<std::string>& violations) {
    std::string text;
    for (const std::string& violation : violations) text += violation + "; ";
    return text;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string packet(const std::string& script, const std::string& type = "") {
    return (type.empty() ? "<command>" : "<command type='" + type + "'>") + script + "</command>";
}

// Cuts text after every character: each one arrives in a read of its own.
std::string byteByByte(const std::string& text) {
    std::string out;
    for (char c : text) {
        out += c;
        out += kCut;
    }
    return out;
}

const std::string kIntResult = "qorsocketapi::result int n 3";
const std::string kIntReply =
    "<result type='res' command='" + kIntResult + "'>\r\n<element name='n' valtype='int'>3</element>\r\n</result>\r\n";

struct StreamCase {
    const char* name;
    std::string input;
    std::string replies;  // exactly what the client receives
    const char* why;
};

std::string ack(const std::string& script) { return "<result type='ack' command='" + script + "'></result>\r\n"; }

const std::string kQueryAck = ack("Query");
const std::string kEmoji = "\xF0\x9F\x98\x80";  // U+1F600, beyond U+FFFF

TEST(RequestPath, StreamsGetTheirExactReplies) {
    const std::string version = packet("version v1.0", "handshake");
    const std::string tooLong = packet(std::string(5000, 'x'));
    const std::string big = "qorsocketapi::result str v [string repeat x 400000]";
    const std::string bigReply = "<result type='res' command='" + big + "'>\r\n<element name='v' valtype='str'>" +
                                 std::string(400000, 'x') + "</element>\r\n</result>\r\n";
    const std::string upper = "qorsocketapi::result str v [string toupper \"a" + kEmoji + "b\"]";
    const std::string nul = "qorsocketapi::result str v \"a\\u0000b\\ud800c\"";
    const StreamCase cases[] = {
        {"version handshake", kAwaitingVersion + version,
         "<result type='res' command='version v1.0'><element>Success!</element></result>",
         "the success reply has no line end"},
        {"blocking result", kRegistered + packet(kIntResult), kIntReply, "a typed element and the closing line"},
        {"one byte per read", kRegistered + byteByByte(packet(kIntResult)), kIntReply,
         "the end tag is found across reads of one character each"},
        {"two packets in one read", kRegistered + packet(kIntResult) + packet(kIntResult), kIntReply + kIntReply,
         "both packets of one read are answered, in order"},
        {"non-blocking then Query in the next read",
         kRegistered + packet(kIntResult, "noblock") + kCut + packet("Query"),
         "<result type='ack' command='" + kIntResult + "'></result>\r\n" + kIntReply,
         "the evaluation ran after its arrival, so the next arrival's Query collects the result"},
        {"non-blocking then Query in the same read", kRegistered + packet(kIntResult, "noblock") + packet("Query"),
         ack(kIntResult) + kQueryAck, "the network side answers the Query before the evaluation has run"},
        {"busy: a second command is refused", kRegistered + packet(kIntResult, "noblock") + packet("set b 2") + kCut +
             packet("Query"),
         ack(kIntResult) + kIntReply, "no reply to the refused command, and the first one's result is intact"},
        {"Kill before the command has run", kRegistered + packet(kIntResult, "noblock") + packet("Kill") + kCut +
             packet("Query") + kCut + packet(kIntResult),
         ack(kIntResult) + kIntReply,
         "no reply to Kill nor to the Query after it; the stopped command never reports, and the next one runs"},
        {"Kill after the command has ended", kRegistered + packet(kIntResult, "noblock") + kCut + packet("Kill") + kCut +
             packet("Query"),
         ack(kIntResult), "Kill forgets the uncollected result"},
        {"a reply larger than the socket takes at once", kRegistered + packet(big) + packet(kIntResult),
         bigReply + kIntReply, "sent whole across many writes, and the next request waits for it"},
        {"a character beyond U+FFFF", kRegistered + packet(upper),
         "<result type='res' command='" + upper +
             "'>\r\n<element name='v' valtype='str'>A" + kEmoji + "B</element>\r\n</result>\r\n",
         "string commands are safe on it, and it leaves in its 4-byte form"},
        {"NUL and a lone surrogate from Tcl", kRegistered + packet(nul),
         "<result type='res' command='" + nul + "'>\r\n<element name='v' valtype='str'>" + std::string("a\0b", 3) +
             "\xEF\xBF\xBD" + "c</element>\r\n</result>\r\n",
         "NUL leaves as 00, a lone surrogate as U+FFFD: the reply is UTF-8"},
        {"Query while idle", kRegistered + packet("Query"), "", "no reply at all"},
        {"incomplete packet at end of file", kRegistered + "<command>set a", "",
         "dropped without a reply, and the connection still closes"},
        {"too long", kRegistered + tooLong + packet(kIntResult),
         "<result type='res' command=''> <errMsg>Request is too long: a request may hold at most 4096 "
         "bytes.</errMsg> </result>\r\n",
         "one refusal, and nothing after it is evaluated"},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        const request_path::Outcome outcome = freshHarness().run(c.input);
        EXPECT_EQ(outcome.replies, c.replies) << c.why;
        EXPECT_TRUE(outcome.closedItself);
        EXPECT_EQ(joined(outcome.violations), "");
    }
}

// Every seed of the fuzz targets keeps to the rules; a seed that stops
// doing so shows a change in the module (or a seed that needs updating).
TEST(RequestPath, SeedCorpusKeepsToTheRules) {
    const fs::path corpus = fs::path(__FILE__).parent_path() / ".." / ".." / "fuzz" / "corpus" / "request";
    ASSERT_TRUE(fs::is_directory(corpus)) << corpus;
    int seeds = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(corpus)) {
        if (!entry.is_regular_file()) continue;
        SCOPED_TRACE(entry.path().filename().string());
        const request_path::Outcome outcome = freshHarness().run(readFile(entry.path()));
        EXPECT_EQ(joined(outcome.violations), "");
        EXPECT_TRUE(outcome.closedItself);
        ++seeds;
    }
    EXPECT_GT(seeds, 0) << "the seed corpus is empty";
}

}  // namespace
