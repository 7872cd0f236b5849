// The request path driven in process by the fuzzing harness: the seed corpus
// replayed, a few streams with their exact replies (so that the harness is
// known to see the bytes a client would), and every input the fuzzer has
// found to break one of the harness's rules.
//
// The input format (first byte: the handshake state; 0xff: a cut between two
// network deliveries) and the rules are described in fuzz/RequestPathHarness.h.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../../fuzz/RequestPathHarness.h"

namespace {

namespace fs = std::filesystem;

// The state byte is joined to a std::string as a single char, so even this zero byte becomes a
// real first character; as a string literal it would add nothing.
constexpr char kAwaitingVersion = '\x00';
constexpr char kRegistered = '\x02';
constexpr char kCut = '\xff';

// A fresh interpreter for every input, so that no case depends on another.
request_path::Harness& freshHarness() {
    // The static is built on the first call and lives as long as the process, so both stream
    // tests, the jobs test and the seed replay share one harness object.
    static request_path::Harness harness(1);
    return harness;
}

// Ends each violation with "; ", so {"a", "b"} gives "a; b; " and the result is empty exactly when
// the list is. Comparing it with "" therefore checks for no violations and prints them when there
// are some.
std::string joined(const std::vector<std::string>& violations) {
    std::string text;
    for (const std::string& violation : violations) text += violation + "; ";
    return text;
}

// Binary mode and stream-buffer iterators keep every byte, line ends and whitespace included, as
// the input format needs. A file that cannot be opened yields an empty string, not an error.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An empty type leaves the attribute out altogether. The script goes in unescaped, so a caller who
// needs a literal < in it has to write &lt;.
std::string packet(const std::string& script, const std::string& type = "") {
    return (type.empty() ? "<command>" : "<command type='" + type + "'>") + script + "</command>";
}

// Cuts text after every character: each one arrives in a read of its own.
std::string byteByByte(const std::string& text) {
    // A cut follows the last character too: "ab" becomes a, 0xff, b, 0xff. The text itself must
    // hold no 0xff byte, since that would read as one more cut; UTF-8 text has none.
    std::string out;
    for (char c : text) {
        out += c;
        out += kCut;
    }
    return out;
}

// The constants of this file that build on one another rely on their order: within one file,
// namespace-scope objects are initialized from top to bottom, so kIntResult has to stand before
// kIntReply, and ack() is usable for kQueryAck.
const std::string kIntResult = "qorsocketapi::result int n 3";
const std::string kIntReply =
    "<result type='res' command='" + kIntResult + "'>\r\n<element name='n' valtype='int'>3</element>\r\n</result>\r\n";

// One row of the two stream tests. The input includes its leading state byte; the replies are
// compared as a whole, so a missing, extra or reordered reply fails the row. The session test
// replaces run numbers before it compares.
struct StreamCase {
    const char* name;
    std::string input;
    std::string replies;  // exactly what the client receives
    const char* why;
};

std::string ack(const std::string& script) { return "<result type='ack' command='" + script + "'></result>\r\n"; }

const std::string kQueryAck = ack("Query");
const std::string kEmoji = "\xF0\x9F\x98\x80";  // U+1F600, beyond U+FFFF

// Most rows join a state byte, packets and cuts, and expect everything the client receives as one
// string. Where a cut stands matters: a non-blocking command and a Query in one delivery give two
// acknowledgements, while a cut between them lets the evaluation run first, so that the Query
// brings the result.
TEST(RequestPath, StreamsGetTheirExactReplies) {
    const std::string version = packet("version v1.0", "handshake");
    // With its tags the packet is 5019 bytes, beyond the 4096 named in the expected refusal. That
    // refusal carries an empty command attribute, not the long script.
    const std::string tooLong = packet(std::string(5000, 'x'));
    // Tcl builds the 400000 characters itself, so the request stays far below the packet limit
    // while its reply is large.
    const std::string big = "qorsocketapi::result str v [string repeat x 400000]";
    const std::string bigReply = "<result type='res' command='" + big + "'>\r\n<element name='v' valtype='str'>" +
                                 std::string(400000, 'x') + "</element>\r\n</result>\r\n";
    // The reply echoes the script as it was sent, lower case and double quotes included; the value
    // alone is changed, from a and b to A and B around the emoji.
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
        // std::string equality compares lengths as well, so the row with an embedded NUL is
        // checked to its end.
        EXPECT_EQ(outcome.replies, c.replies) << c.why;
        // Checked in every row, so a connection left open after its input has ended fails even
        // when the replies are right.
        EXPECT_TRUE(outcome.closedItself);
        EXPECT_EQ(joined(outcome.violations), "");
    }
}

// Sessions through the same path. Run numbers are the process's and
// depend on the cases before: they are written N here.
std::string withoutRuns(const std::string& packets) {
    // Compiled once and reused. It matches digits in a run attribute alone: run='12' becomes
    // run='N', while a missing or non-numeric run stays as it is and still fails the comparison.
    static const std::regex run("run='[0-9]+'");
    return std::regex_replace(packets, run, "run='N'");
}

// The attributes are placed directly after the id's closing quote, so they must begin with a
// space: " job='a'" gives <command type='query' id='q' job='a'></command>. Nothing is escaped
// here, which lets a case send malformed text such as <b> on purpose.
std::string sessionRequest(const std::string& kind, const std::string& id, const std::string& text = "",
                           const std::string& attributes = "") {
    return "<command type='" + kind + "' id='" + id + "'" + attributes + ">" + text + "</command>";
}

const std::string kOpen = packet("session fz", "handshake");
// The literals join into one line, ended by LF alone where the replies to plain commands end in CR
// LF. The whole line is compared, the tcl and features attributes included.
const std::string kOpening =
    "<session version='2.0' client='fz' tcl='8.6.13' features='value output error jobs cancel deadline status "
    "progress'/>\n";

// The first row opens its session from the awaiting-version state and the others from the
// registered one; both expect the same opening packet. Once in a session, a further handshake is
// rejected.
TEST(RequestPath, SessionStreamsGetTheirExactPackets) {
    const std::string cancelled =
        "<result id='a' run='N' status='cancelled'><error line='0'><message>The job was cancelled.</message><code>"
        "QORSOCKETAPI CANCELLED</code></error></result>\n";
    // In the base64 row puts writes the bytes 01 0A, which encode as AQo=. In the row of rejected
    // requests, 1e400 is beyond the range of a double and 18446744073709551616 is 2^64, one more
    // than 64 bits hold. Two of those requests would have set h; the last eval asks whether h
    // exists, and its 0 shows that neither ran.
    const StreamCase cases[] = {
        {"a value, output of both streams and a failure",
         kAwaitingVersion + kOpen +
             sessionRequest("eval", "1", "puts -nonewline a; puts stderr b; set x &lt;3&gt;") + kCut +
             sessionRequest("eval", "2", "error boom {} {DEMO X}"),
         kOpening + "<output id='1' stream='stdout'>a</output>\n<output id='1' stream='stderr'>b&#10;</output>\n"
                    "<result id='1' run='N' status='ok'><value>&lt;3&gt;</value></result>\n"
                    "<result id='2' run='N' status='error'><error line='1'><message>boom</message><code>DEMO X</code>"
                    "<info>boom&#10;    while executing&#10;&quot;error boom {} {DEMO X}&quot;</info></error></result>\n",
         "each packet one line, escaped"},
        {"output XML cannot hold goes as base64", kRegistered + kOpen + sessionRequest("eval", "b", "puts \\x01"),
         kOpening + "<output id='b' stream='stdout' encoding='base64'>AQo=</output>\n"
                    "<result id='b' run='N' status='ok'><value></value></result>\n",
         "a control character"},
        {"a submit queried and cancelled before it starts",
         kRegistered + kOpen + sessionRequest("submit", "a", "set y 1") +
             sessionRequest("query", "q", "", " job='a'") + sessionRequest("cancel", "c", "", " job='a'"),
         kOpening + "<accepted id='a' run='N'/>\n<job id='q' run='N' state='queued'/>\n" + cancelled +
             "<cancelling id='c' count='1'/>\n",
         "the cancelled job's result comes before the cancel's answer"},
        {"hostile requests are each rejected",
         kRegistered + kOpen + sessionRequest("eval", std::string(65, 'i'), "set h 1") +
             sessionRequest("eval", "d", "set h 1", " deadline='1e400'") + sessionRequest("run", "k") + kOpen +
             sessionRequest("query", "q", "", " run='18446744073709551616'") + sessionRequest("eval", "m", "<b>") +
             sessionRequest("eval", "h", "info exists h"),
         kOpening + "<rejected id='" + std::string(65, 'i') + "' reason='id'>The request has no valid id.</rejected>\n"
                    "<rejected id='d' reason='deadline'>The deadline must be a number of seconds above 0 and at most "
                    "31536000.</rejected>\n"
                    "<rejected id='k' reason='kind'>Unknown request kind &apos;run&apos;.</rejected>\n"
                    "<rejected id='' reason='handshake'>This connection is in a session already.</rejected>\n"
                    "<rejected id='q' reason='unknown'>No job &apos;18446744073709551616&apos; is known "
                    "here.</rejected>\n"
                    "<rejected id='' reason='syntax'>The request is not a well-formed command element.</rejected>\n"
                    "<result id='h' run='N' status='ok'><value>0</value></result>\n",
         "nothing of a rejected request runs"},
        {"too long", kRegistered + kOpen + sessionRequest("eval", "1", std::string(5000, 'x')) +
                         sessionRequest("eval", "2", "set a 1"),
         kOpening + "<rejected id='' reason='toolong'>The request is longer than the 4096 bytes a request may "
                    "hold.</rejected>\n",
         "then the connection is closed, and nothing after it runs"},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        const request_path::Outcome outcome = freshHarness().run(c.input);
        // Only the received packets pass through withoutRuns, because the expected ones are
        // written with N from the start.
        EXPECT_EQ(withoutRuns(outcome.replies), c.replies) << c.why;
        EXPECT_TRUE(outcome.closedItself);
        EXPECT_EQ(joined(outcome.violations), "");
    }
}

// More jobs at once than a connection may have outstanding: the host reads
// no more of its requests while 256 are, and none is refused for being
// busy; each is accepted and ended once, in the order sent.
TEST(RequestPath, ASessionOverItsOutstandingJobsIsReadLater) {
    // Must stay above the 256 outstanding jobs a connection may have, or the test no longer
    // reaches the limit.
    constexpr int kJobs = 300;
    std::string input = kRegistered + kOpen;
    // Job j7 runs "set a 7", whose value is 7, so each result shows which script produced it.
    for (int i = 0; i < kJobs; ++i) input += sessionRequest("submit", "j" + std::to_string(i), "set a " + std::to_string(i));
    const request_path::Outcome outcome = freshHarness().run(input);
    EXPECT_EQ(joined(outcome.violations), "");
    // rfind from position 0 is a test for a prefix. It has to be an ASSERT: the substr below would
    // throw if the replies were shorter than the opening packet.
    ASSERT_EQ(outcome.replies.rfind(kOpening, 0), 0u);
    int accepted = 0;
    int ended = 0;
    std::istringstream lines(withoutRuns(outcome.replies.substr(kOpening.size())));
    for (std::string line; std::getline(lines, line);) {
        // The counters supply the expected id: the next job to be accepted for an accepted line,
        // the next to end for any other line. A gap, a duplicate or a swap in either sequence
        // therefore fails at the line where it occurs.
        const std::string id = "j" + std::to_string(line.rfind("<accepted ", 0) == 0 ? accepted : ended);
        if (line.rfind("<accepted ", 0) == 0) {
            ASSERT_EQ(line, "<accepted id='" + id + "' run='N'/>");
            ++accepted;
        } else {
            ASSERT_EQ(line, "<result id='" + id + "' run='N' status='ok'><value>" + std::to_string(ended) +
                                "</value></result>");
            // Compares the count before the increment: the result of j5 needs at least 6 accepted
            // jobs, so no result may come ahead of its own acceptance.
            ASSERT_LT(ended++, accepted);
        }
    }
    // The loop would also be content with a stream that stops early; the two totals make sure that
    // all 300 jobs were accepted and ended.
    EXPECT_EQ(accepted, kJobs);
    EXPECT_EQ(ended, kJobs);
}

// The session rules the fuzz targets check see each kind of fault: so a
// clean run means something.
TEST(RequestPath, SessionRulesSeeBrokenPackets) {
    // The requests the packets are judged against: job a is submitted, so it has an accepted
    // packet and then a result, while b is an eval and has a result alone. Both ids and both
    // results have to be accounted for.
    const std::string sent = sessionRequest("submit", "a", "x") + sessionRequest("eval", "b", "y");
    const std::string accepted = "<accepted id='a' run='1'/>\n";
    const std::string resultA = "<result id='a' run='1' status='ok'><value/></result>\n";
    const std::string resultB = "<result id='b' run='2' status='ok'><value/></result>\n";
    struct RuleCase {
        const char* name;
        std::string packets;
        bool broken;
    };
    // The first row is a correct exchange and must pass, which guards against a check that
    // complains about everything. The others depart from it; substr(0, size() - 1) drops just the
    // final line end.
    const RuleCase cases[] = {
        {"all well", kOpening + accepted + resultA + resultB, false},
        {"no line end at the end", kOpening + accepted + resultA + resultB.substr(0, resultB.size() - 1), true},
        {"two elements on one line", kOpening + accepted + resultA.substr(0, resultA.size() - 1) + resultB, true},
        {"not well-formed", kOpening + accepted + resultA + "<result id='b' run='2'><value></result>\n", true},
        {"a raw CR", kOpening + accepted + resultA + "<result id='b' run='2' status='ok'><value>\r</value></result>\n",
         true},
        {"an unknown kind", kOpening + accepted + resultA + resultB + "<done id='b'/>\n", true},
        {"no id", kOpening + accepted + resultA + "<result run='2' status='ok'><value/></result>\n", true},
        {"an id no request used", kOpening + accepted + resultA + resultB + "<output id='z' stream='stdout'/>\n", true},
        {"a job without its result", kOpening + accepted + resultB, true},
        {"a result twice", kOpening + accepted + resultA + resultB + resultB, true},
        {"a result with another run", kOpening + accepted + "<result id='a' run='7' status='ok'><value/></result>\n" +
                                          resultB,
         true},
    };
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new list for each row, so that a violation found in one row cannot make the next one
        // look broken.
        std::vector<std::string> violations;
        session_packets::check(c.packets, &sent, violations);
        // Compares whether there was any violation, not which one; the text of the violations is
        // printed on a mismatch.
        EXPECT_EQ(!violations.empty(), c.broken) << joined(violations);
    }
}

// Every seed of the fuzz targets keeps to the rules; a seed that stops
// doing so shows a change in the module (or a seed that needs updating).
TEST(RequestPath, SeedCorpusKeepsToTheRules) {
    // Found relative to this source file, so the test needs the source tree at the path it was
    // compiled from.
    const fs::path corpus = fs::path(__FILE__).parent_path() / ".." / ".." / "fuzz" / "corpus" / "request";
    // Stops here if the directory is missing, because the iterator below would throw.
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
    // With no files the loop checks nothing and would pass, so an empty corpus has to fail here.
    EXPECT_GT(seeds, 0) << "the seed corpus is empty";
}

}  // namespace
