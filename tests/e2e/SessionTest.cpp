// Sessions against a real ulvo-host: the opening, every packet byte for byte,
// jobs queued and cancelled, deadlines, status while busy, and how sessions
// and version 1.0 clients share one host. Each case starts its own host.
#include <expat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CaseName.h"
#include "HostProcess.h"
#include "RawConnection.h"
#include "Session.h"
#include "SessionScenario.h"
#include "TempFile.h"
#include "WireText.h"

namespace {

using namespace std::chrono_literals;
using namespace session_scenario;
using testing_support::HostProcess;
using Millis = std::chrono::milliseconds;

// The client name t is the default of Client's constructor, so the two have to change together.
// The tcl attribute holds an exact patch level: a host running on another Tcl fails the
// comparison.
constexpr const char* kOpening =
    "<session version='2.0' client='t' tcl='8.6.13' features='value output error jobs cancel deadline status "
    "progress'/>\n";

std::string stopped(const std::string& id, int run, const char* status, const std::string& message,
                    const std::string& code, const std::string& tail) {
    return "<result id='" + id + "' run='" + std::to_string(run) + "' status='" + status + "'><error line='" + tail +
           "<message>" + message + "</message><code>" + code + "</code>";
}
std::string cancelledBeforeStart(const std::string& id, int run) {
    return "<result id='" + id + "' run='" + std::to_string(run) +
           "' status='cancelled'><error line='0'><message>The job was cancelled.</message><code>QORSOCKETAPI "
           "CANCELLED</code></error></result>\n";
}

// ---- Opening ----

TEST(SessionOpening, AnswersWithVersionAndFeaturesAndLeavesTheVersionOneHandshakeAlone) {
    HostProcess host;
    Client client(host.port());
    EXPECT_EQ(client.opening(), kOpening);
    // The module's handshake is still unsettled for a client of version 1.0.
    ulvo::RawConnection old = session::connectTo(host.port());
    // The session on the other connection must not count as this client's registration, so a
    // command sent before its own handshake is still refused.
    const std::string refusal = wire_text::errorReply(
        "cell_count", "Protocol Version Number has to be sent before sending any commands!");
    EXPECT_EQ(session::exchange(old, wire_text::blocking("cell_count"), refusal), refusal);
    // A registered version 1.0 client is served as before beside a session.
    session::registerClient(old, "old");
    const std::string reply = wire_text::resultReply("set a 1", "");
    EXPECT_EQ(session::exchange(old, wire_text::blocking("set a 1"), reply), reply);
    // The version 1.0 command was run 1, which makes this run 2. Reading the value 1 back shows
    // that both kinds of client work in the same interpreter.
    EXPECT_EQ(client.ask(eval("1", "set a")), ok("1", 2, "1"));
    ulvo::RawConnection another = session::connectTo(host.port());
    // The pleq answer names old, the registered version 1.0 client, and not the session's t. The
    // run of blanks and tabs belongs to the reply and is compared with the rest.
    const std::string id = "<result type='res' command='pleq'> \t\t\t\t\t\t   <element name='pleq' "
                           "valtype='str'>old</element></result>";
    EXPECT_EQ(session::exchange(another, wire_text::handshake("pleq"), id), id);
}

TEST(SessionOpening, AHostWithoutSessionsAnswersAsVersionOneWould) {
    HostProcess host({"--no-sessions"});
    ulvo::RawConnection connection = session::connectTo(host.port());
    // With sessions off, "session t" is no handshake the host knows. It is refused like an
    // ordinary command sent too early, and the refusal quotes it as the command.
    const std::string refusal = wire_text::errorReply(
        "session t", "Protocol Version Number has to be sent before sending any commands!");
    EXPECT_EQ(session::exchange(connection, wire_text::handshake("session t"), refusal), refusal);
    // The connection goes on in version 1.0.
    session::registerClient(connection, "fallback");
    const std::string reply = wire_text::resultReply("set a 1", "");
    EXPECT_EQ(session::exchange(connection, wire_text::blocking("set a 1"), reply), reply);
}

// ---- What one eval gives back ----

struct EvalCase {
    const char* name;
    const char* script;
    const char* packets;  // every packet of the answer, joined
};

class SessionEval : public ::testing::TestWithParam<EvalCase> {};

TEST_P(SessionEval, AnswersWithExactPackets) {
    HostProcess host;
    Client client(host.port());
    const std::string expected = GetParam().packets;
    // One newline per packet makes the newline count the packet count. OutputInOrder expects three
    // output packets and a result, so four packets are read.
    const int count = static_cast<int>(std::count(expected.begin(), expected.end(), '\n'));
    EXPECT_EQ(client.ask(eval("j", GetParam().script), count), expected);
    // The count comes from the expected text, so a surplus packet would go unnoticed without this
    // read.
    EXPECT_EQ(client.quiet(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Packets, SessionEval,
    ::testing::Values(
        EvalCase{"Value", "expr 1+2", "<result id='j' run='1' status='ok'><value>3</value></result>\n"},
        EvalCase{"EmptyValue", "set x {}", "<result id='j' run='1' status='ok'><value></value></result>\n"},
        EvalCase{"ValueIsEscaped", "set x \"a</element>\\r\\n</result>\\r\\n'\\\"&\\t\\n\"",
                 "<result id='j' run='1' status='ok'><value>a&lt;/element&gt;&#13;&#10;&lt;/result&gt;&#13;&#10;"
                 "&apos;&quot;&amp;&#9;&#10;</value></result>\n"},
        EvalCase{"ValueXmlCannotHold", "set x \"a\\x01\\x00b\"",
                 "<result id='j' run='1' status='ok'><value encoding='base64'>YQEAYg==</value></result>\n"},
        EvalCase{"Unicode", "set x \"café 😀\"",
                 "<result id='j' run='1' status='ok'><value>café 😀</value></result>\n"},
        EvalCase{"OutputInOrder", "puts -nonewline \"a\n\"; puts -nonewline stderr \"b\n\"; puts -nonewline c; set r 1",
                 "<output id='j' stream='stdout'>a&#10;</output>\n<output id='j' stream='stderr'>b&#10;</output>\n"
                 "<output id='j' stream='stdout'>c</output>\n"
                 "<result id='j' run='1' status='ok'><value>1</value></result>\n"},
        EvalCase{"Elements",
                 "qorsocketapi::result str \"n'1\" \"a<b>\\n\"; qorsocketapi::result int n 5; "
                 "qorsocketapi::result list l {x {y z}}",
                 "<result id='j' run='1' status='ok'><element name='n&apos;1' valtype='str'>a&lt;b&gt;&#10;"
                 "</element><element name='n' valtype='int'>5</element><element name='l' valtype='list'>"
                 "<element valtype='str'>x</element><element valtype='str'>y z</element></element>"
                 "<value>x {y z}</value></result>\n"},
        EvalCase{"Error", "set a 1\nerror boom {} {MY CODE}",
                 "<result id='j' run='1' status='error'><error line='2'><message>boom</message><code>MY CODE"
                 "</code><info>boom&#10;    while executing&#10;&quot;error boom {} {MY CODE}&quot;</info></error>"
                 "</result>\n"},
        EvalCase{"ErrorKeepsElementsReportedBefore", "qorsocketapi::result int n 1; nosuch",
                 "<result id='j' run='1' status='error'><element name='n' valtype='int'>1</element><error "
                 "line='1'><message>invalid command name &quot;nosuch&quot;</message><code>TCL LOOKUP COMMAND "
                 "nosuch</code><info>invalid command name &quot;nosuch&quot;&#10;    while executing&#10;&quot;"
                 "nosuch&quot;</info></error></result>\n"},
        EvalCase{"Break", "break",
                 "<result id='j' run='1' status='error'><error line='1'><message>invoked &quot;break&quot; outside "
                 "of a loop</message><code>TCL UNEXPECTED_RESULT_CODE 3</code><info>invoked &quot;break&quot; "
                 "outside of a loop&#10;    while executing&#10;&quot;break&quot;</info></error></result>\n"},
        EvalCase{"StdinIsAtEnd", "list [gets stdin line] [eof stdin] [read stdin]",
                 "<result id='j' run='1' status='ok'><value>-1 1 {}</value></result>\n"},
        EvalCase{"Progress", "qorsocketapi::progress 0.25 {a <b>}",
                 "<progress id='j' fraction='0.25'>a &lt;b&gt;</progress>\n"
                 "<result id='j' run='1' status='ok'><value></value></result>\n"},
        EvalCase{"ProgressIsClamped", "qorsocketapi::progress 7",
                 "<progress id='j' fraction='1'></progress>\n"
                 "<result id='j' run='1' status='ok'><value></value></result>\n"}),
    testing_support::CaseName());

// Every packet is one element that expat reads, and the texts come back
// exactly, whatever they hold.
std::map<std::string, std::string> parsedTexts(const std::string& packet) {
    // names is the stack of open elements, and texts gathers character data under the name of the
    // innermost one. Elements of the same name share an entry, so their texts run together in
    // document order.
    struct State {
        std::vector<std::string> names;
        std::map<std::string, std::string> texts;
    } parsed;
    XML_Parser parser = XML_ParserCreate("UTF-8");
    XML_SetUserData(parser, &parsed);
    // Expat takes plain function pointers, so these lambdas cannot capture; they reach the state
    // through the user data pointer set above.
    XML_SetElementHandler(
        parser,
        [](void* data, const XML_Char* name, const XML_Char**) {
            static_cast<State*>(data)->names.emplace_back(name);
        },
        [](void* data, const XML_Char*) { static_cast<State*>(data)->names.pop_back(); });
    // Expat may hand over one text in several pieces, for instance around a character reference,
    // so each piece is appended and not assigned.
    XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* text, int length) {
        auto* state = static_cast<State*>(data);
        if (!state->names.empty()) state->texts[state->names.back()].append(text, static_cast<std::size_t>(length));
    });
    // The final 1 says that this is the whole document. A truncated element then counts as an
    // error, as does a second element after the first, while the newline that ends the packet is
    // allowed.
    const bool readable = XML_Parse(parser, packet.data(), static_cast<int>(packet.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    // Angle brackets cannot occur in an element name, so this key cannot clash with a real entry.
    // Texts gathered before the error stay in the map.
    if (!readable) parsed.texts["<unreadable>"] = packet;
    return parsed.texts;
}

TEST(SessionPackets, AStandardParserReadsBackWhatTheScriptMade) {
    HostProcess host;
    Client client(host.port());
    // Holds what could break a naive writer or reader: closing tags, line ends, both quotes, the
    // end of a CDATA section and characters beyond ASCII. The &amp; has to come back as those five
    // characters, not as a lone ampersand.
    const std::string tricky = "x</element>\r\n</result>\r\n<errMsg>'\"&amp; \t\r\n]]> é 😀";
    std::string tcl;  // the same as a Tcl string literal
    // Inside a double-quoted Tcl word a quote would end the word, while a dollar sign, an opening
    // bracket or a backslash would start a substitution, so these get a backslash. Working byte by
    // byte does not harm UTF-8, because the bytes of a multibyte character never equal an ASCII
    // one.
    for (const char c : tricky) {
        if (c == '\r') {
            tcl += "\\r";
        } else if (c == '\n') {
            tcl += "\\n";
        } else if (c == '\t') {
            tcl += "\\t";
        } else if (c == '"' || c == '\\' || c == '[' || c == '$') {
            tcl += std::string("\\") + c;
        } else {
            tcl += c;
        }
    }
    // Sends the text back by three routes: as output, as a reported element and as the value,
    // which is the result of the last call. With -nonewline the output is exactly the text.
    const std::string script = "set v \"" + tcl + "\"; puts -nonewline $v; qorsocketapi::result str v $v";
    const std::string out = client.ask(eval("p", script));
    const std::string result = client.packet();
    EXPECT_EQ(parsedTexts(out)["output"], tricky);
    const auto texts = parsedTexts(result);
    // Uses at, so a missing element throws and fails the test instead of comparing an empty
    // string.
    EXPECT_EQ(texts.at("value"), tricky);
    EXPECT_EQ(texts.at("element"), tricky);
}

// ---- Output on its way ----

TEST(SessionOutput, ArrivesWhileTheJobStillRuns) {
    HostProcess host;
    Client client(host.port());
    // The pause has to be much longer than the 200 ms of silence checked below, or b could arrive
    // within that check.
    client.send(eval("s", "puts a; after 1500; puts b"));
    EXPECT_EQ(client.packet(), output("s", "a&#10;"));
    // The job is still running: nothing else has come yet.
    EXPECT_EQ(client.raw().readFor(200ms), "");
    EXPECT_EQ(client.packets(2), output("s", "b&#10;") + ok("s", 1, ""));
}

TEST(SessionOutput, BeyondTheLimitIsDroppedAndCounted) {
    HostProcess host({"--max-output", "25"});
    Client client(host.port());
    // The script writes ten times ten bytes. The first 25 are sent and the other 75 are counted in
    // the dropped packet, which comes before the result.
    const std::string expected = output("d", "0123456789012345678901234") + "<dropped id='d' bytes='75'/>\n" +
                                 ok("d", 1, "");
    EXPECT_EQ(client.ask(eval("d", "for {set i 0} {$i < 10} {incr i} {puts -nonewline 0123456789}"), 3), expected);
    // The limit is per job.
    EXPECT_EQ(client.ask(eval("e", "puts -nonewline tail"), 2), output("e", "tail") + ok("e", 2, ""));
}

// Output a client has not taken yet waits with its job, and goes on as the
// client takes what went before: all of it arrives while the job still runs.
TEST(SessionOutput, OutputBeyondWhatTheClientTookGoesOnAsItReads) {
    HostProcess host;
    Client client(host.port());
    // Writes 16000 lines of 999 x and a newline, 16,000,000 bytes in all. The closing pause keeps
    // the job alive, so that output arriving before the result can be told from output flushed at
    // the end.
    client.send(eval("big", "for {set i 0} {$i < 16000} {incr i} {puts [string repeat x 999]}; after 3000"));
    std::this_thread::sleep_for(500ms);  // the client reads nothing meanwhile
    std::size_t received = 0;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (received < 16000u * 1000u && std::chrono::steady_clock::now() < deadline) {
        const std::string packet = client.packet();
        // Also ends the loop at once if the result comes too early or a read brings back no output
        // packet.
        ASSERT_EQ(packet.rfind("<output id='big' stream='stdout'>", 0), 0u) << packet.substr(0, 100);
        const std::size_t text = packet.size() - std::string("<output id='big' stream='stdout'></output>\n").size();
        // A newline takes five characters on the wire as &#10; but stands for one byte written, so
        // four are taken off per ampersand. One line arrives as 999 + 5 = 1004 characters and
        // counts as 1000. This works because the text has no other escaped character.
        received += text - 4 * static_cast<std::size_t>(std::count(packet.begin(), packet.end(), '&'));
    }
    EXPECT_EQ(received, 16000u * 1000u);
    // The job is still in its pause: its result has not come.
    EXPECT_EQ(client.raw().readFor(200ms), "");
    EXPECT_EQ(client.packet(), ok("big", 1, ""));
}

TEST(SessionOutput, EchoAlsoWritesToTheHostsOwnChannel) {
    HostProcess host;
    Client client(host.port());
    EXPECT_EQ(client.ask(eval("e", "puts stderr marker-echoed", " echo='1'"), 2),
              output("e", "marker-echoed&#10;", "stderr") + ok("e", 1, ""));
    EXPECT_TRUE(host.waitForStderr("marker-echoed\n", kWait));
    EXPECT_EQ(client.ask(eval("f", "puts stderr marker-kept"), 2),
              output("f", "marker-kept&#10;", "stderr") + ok("f", 2, ""));
    // The result of the second job has been read by this point, so the job's own write is over
    // when the host's stderr is searched.
    EXPECT_EQ(host.stderrText().find("marker-kept"), std::string::npos);
}

// A submitted job serves the host's own events at its command boundaries;
// what the host's handlers write there is the host's, not the job's.
TEST(SessionOutput, TheHostsHandlersInsideAJobWriteToTheHost) {
    // The host runs this file at startup. The handler sets its own timer again each time, so it
    // keeps ticking about every 20 ms.
    testing_support::TempFile script(".tcl", "proc tick {} {puts stderr host-tick; after 20 tick}\nafter 20 tick\n");
    HostProcess host({script.path()});
    Client client(host.port());
    ASSERT_TRUE(host.waitForStderr("host-tick", kWait));
    // Spins for 600 ms without entering the event loop itself, so a tick during that time has to
    // come from the host serving events inside the job.
    const std::string loop =
        "set ::before [clock milliseconds]; set e [expr {$::before + 600}]; "
        "while {[clock milliseconds] < $e} {}; puts done";
    client.send(submit("busy", loop));
    const std::size_t ticksBefore = host.stderrText().size();
    // Exactly these three packets may arrive: a tick caught as the job's output would appear among
    // them.
    EXPECT_EQ(client.packets(3), "<accepted id='busy' run='1'/>\n" + output("busy", "done&#10;") + ok("busy", 1, ""));
    // The host's timer went on inside the job, and wrote to the host's stderr.
    EXPECT_GT(host.stderrText().size(), ticksBefore);
    EXPECT_EQ(client.quiet(), "");
}

TEST(SessionStatus, TheHostSeesTheSameFiguresAsADict) {
    HostProcess host;
    Client client(host.port(), "me");
    // The job asks about itself, which is why the state is busy and served is still 0. Tcl puts
    // braces around the script in the list because it contains spaces.
    const std::string script =
        "set s [qorsocketapi::stats]; list [dict get $s state] [dict get $s sessions] [dict get $s served] "
        "[dict get $s running client] [dict get $s running run] [dict get $s running script]";
    // The running script is shown by its first 80 characters.
    EXPECT_EQ(client.ask(eval("s", script)), ok("s", 1, "busy 1 0 me 1 {" + script.substr(0, 80) + "}"));
}

// ---- Jobs ----

TEST(SessionJobs, SubmittedJobsRunInOrderAndPushTheirResults) {
    HostProcess host;
    Client client(host.port());
    // Three requests in one write, with nothing between them. The pause in a gives the host time
    // to accept b before the first result, which fixes the order of the packets. Two accepted
    // packets and three results make five, as the eval has no accepted packet.
    client.send(submit("a", "after 300; set r a") + submit("b", "set r b") + eval("c", "set r c"));
    EXPECT_EQ(client.packets(5), "<accepted id='a' run='1'/>\n<accepted id='b' run='2'/>\n" + ok("a", 1, "a") +
                                     ok("b", 2, "b") + ok("c", 3, "c"));
}

TEST(SessionJobs, QueryTellsTheStateOfAJob) {
    HostProcess host;
    Client client(host.port());
    client.send(submit("a", "after 1000") + submit("b", "set r b"));
    EXPECT_EQ(client.packets(2), "<accepted id='a' run='1'/>\n<accepted id='b' run='2'/>\n");
    // Gives a time to leave the queue, so that the queries find one job running and the other
    // queued.
    std::this_thread::sleep_for(100ms);
    // The id in the answer is that of the query, while run belongs to the job asked about.
    EXPECT_EQ(client.ask(request("query", "q1", "", " job='a'")), "<job id='q1' run='1' state='running'/>\n");
    EXPECT_EQ(client.ask(request("query", "q2", "", " job='b'")), "<job id='q2' run='2' state='queued'/>\n");
    EXPECT_EQ(client.ask(request("query", "q3", "", " job='zz'")),
              rejected("q3", "unknown", "No job &apos;zz&apos; is known here."));
    EXPECT_EQ(client.packets(2), ok("a", 1, "") + ok("b", 2, "b"));
}

TEST(SessionJobs, AnotherClientIsServedInTurnAndStatusAtOnce) {
    HostProcess host;
    Client first(host.port(), "first");
    Client second(host.port(), "second");
    first.send(eval("long", "after 1500; set r 1"));
    std::this_thread::sleep_for(200ms);
    const std::string status = second.ask(request("status", "s", ""));
    // Uptime, seconds and the peer's port differ from run to run, so the packet is checked in
    // pieces around them. An rfind at position 0 tests for a prefix.
    EXPECT_EQ(status.rfind("<status id='s' state='busy' connections='2' sessions='2' queued='0' served='0' uptime='", 0),
              0u)
        << status;
    EXPECT_NE(status.find("<running run='1' peer='127.0.0.1:"), std::string::npos) << status;
    EXPECT_NE(status.find("' client='first' seconds='"), std::string::npos) << status;
    EXPECT_NE(status.find("'>after 1500; set r 1</running></status>\n"), std::string::npos) << status;
    // Queued behind the first, not dropped.
    second.send(eval("short", "set r 2"));
    EXPECT_EQ(first.packet(), ok("long", 1, "1"));
    EXPECT_EQ(second.packet(), ok("short", 2, "2"));
    // Both evals have ended, so served is 2. Status requests take no part in that figure.
    EXPECT_EQ(second.ask(request("status", "t", "")).rfind(
                  "<status id='t' state='idle' connections='2' sessions='2' queued='0' served='2' uptime='", 0),
              0u);
}

// The result of a lone eval may be sent from the interpreter's thread; a
// packet the network thread sends meanwhile on the same connection never
// lands inside it, however far that send has come.
TEST(SessionJobs, APacketDuringAnEvalNeverSplitsItsResult) {
    HostProcess host;
    Client client(host.port());
    int run = 0;
    // The shift by 20 turns these into 1,048,576 and 16,777,216 characters, so the result is tried
    // at two very different lengths of send.
    for (const std::size_t megabytes : {1, 16}) {
        SCOPED_TRACE(megabytes);
        ++run;
        const std::string id = "big" + std::to_string(megabytes);
        // The status request comes in the same write, while the eval runs
        // or while its result is being sent.
        client.send(eval(id, "string repeat x " + std::to_string(megabytes << 20)) + request("status", "s", ""));
        const std::string first = client.raw().readUntil("\n", kWait);
        const std::string second = client.raw().readUntil("\n", kWait);
        // Either packet may come first, since the status can be answered before the eval ends.
        // They are told apart by how they begin.
        const std::string& result = first.rfind("<result", 0) == 0 ? first : second;
        const std::string& status = first.rfind("<result", 0) == 0 ? second : first;
        // The length has to be the payload plus that of the same packet with an empty value, so
        // bytes added or lost anywhere show up here.
        EXPECT_EQ(result.size(), (megabytes << 20) + ok(id, run, "").size());
        // Starts after the seven characters of <value> and looks for the first character that is
        // not x. It has to be the closing tag; a packet landing inside the value would be found
        // earlier.
        EXPECT_EQ(result.find_first_not_of('x', result.find("<value>") + 7), result.find("</value>"));
        EXPECT_EQ(status.rfind("<status id='s' state='", 0), 0u) << status.substr(0, 200);
    }
}

// An id is free again once its result has come, even when the next request
// reuses it before the host's network thread has heard that the job ended
// (the result went straight from the interpreter's thread).
TEST(SessionJobs, AnIdIsFreeAgainAsSoonAsItsResultHasCome) {
    HostProcess host({"-q"});
    // Several clients at once keep the network thread busy, which widens the
    // moment between a result's direct send and the thread's hearing of it.
    constexpr int kClients = 6;
    constexpr int kRequests = 4000;
    // One slot per thread, so the threads write without a lock, and the main thread reads the
    // slots after joining them.
    std::vector<std::string> failures(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        // The index is captured by value because the loop goes on changing c while the thread
        // runs.
        clients.emplace_back([&, c] {
            Client client(host.port());
            for (int i = 0; i < kRequests; ++i) {
                // The six clients use the same id at the same time, which works because ids belong
                // to a connection. An id still held from the request before would bring a rejected
                // packet here.
                const std::string answer = client.ask(eval("same", "set a " + std::to_string(c)));
                const std::string wanted = "' status='ok'><value>" + std::to_string(c) + "</value></result>\n";
                // The run number is left out of the comparison, since the clients' jobs interleave
                // in no fixed order.
                if (answer.rfind("<result id='same' run='", 0) != 0 || answer.find(wanted) == std::string::npos) {
                    failures[static_cast<std::size_t>(c)] = "request " + std::to_string(i) + ": " + answer;
                    return;
                }
            }
        });
    }
    for (std::thread& client : clients) client.join();
    for (const std::string& failure : failures) EXPECT_EQ(failure, "");
}

TEST(SessionJobs, StatusOnTheSameConnectionIsAnsweredWhileItsEvalRuns) {
    HostProcess host;
    Client client(host.port());
    client.send(eval("long", "after 800; set r 1"));
    std::this_thread::sleep_for(100ms);
    // The eval was sent first, yet the status answer is the next packet: it does not wait for the
    // interpreter.
    EXPECT_EQ(client.ask(request("status", "s", "")).rfind("<status id='s' state='busy' ", 0), 0u);
    EXPECT_EQ(client.packet(), ok("long", 1, "1"));
}

TEST(SessionJobs, AnUncollectedVersionOneResultDoesNotHoldSessions) {
    HostProcess host;
    ulvo::RawConnection old = session::registeredConnection(host.port(), "old");
    const std::string ack = "<result type='ack' command='set x 7'></result>\r\n";
    // A noblock command is acknowledged at once and its result stays with the host until the
    // client asks with Query. It is run 1, so the session's eval below is run 2.
    EXPECT_EQ(session::exchange(old, wire_text::noblock("set x 7"), ack), ack);
    std::this_thread::sleep_for(200ms);
    Client client(host.port());
    EXPECT_EQ(client.ask(eval("1", "set x")), ok("1", 2, "7"));
    // Version 1.0 rules stand for version 1.0 clients: still busy for them,
    // and the result waits for its Query.
    const std::string result = wire_text::resultReply("set x 7", "");
    EXPECT_EQ(session::exchange(old, wire_text::blocking("Query"), result), result);
}

TEST(SessionJobs, VersionOneCommandsWaitTheirTurnBehindAJob) {
    HostProcess host;
    ulvo::RawConnection old = session::registeredConnection(host.port(), "old");
    Client client(host.port());
    client.send(eval("1", "after 800; set y 3"));
    std::this_thread::sleep_for(100ms);
    // The variable y is set at the end of the session's job. The reply can carry 3 only if this
    // command waited for that job.
    const std::string reply = wire_text::resultReply("qorsocketapi::result str y $y", wire_text::strElement("y", "3"));
    EXPECT_EQ(session::exchange(old, wire_text::blocking("qorsocketapi::result str y $y"), reply), reply);
    EXPECT_EQ(client.packet(), ok("1", 1, "3"));
}

// ---- Cancel and deadlines ----

TEST(SessionCancel, StopsTheRunningJobDropsQueuedOnesAndTheNextIsServed) {
    HostProcess host;
    Client client(host.port());
    client.send(submit("loop", "while 1 {}") + submit("later", "set r later"));
    EXPECT_EQ(client.packets(2), "<accepted id='loop' run='1'/>\n<accepted id='later' run='2'/>\n");
    std::this_thread::sleep_for(200ms);
    // The star takes in both jobs of this connection, the running one and the queued one, hence a
    // count of 2.
    EXPECT_EQ(client.ask(request("cancel", "c", "", " job='*'")), "<cancelling id='c' count='2'/>\n");
    // The two results may come in either order, so they are read together and searched for
    // separately.
    const std::string answers = client.packets(2);
    EXPECT_NE(answers.find(cancelledBeforeStart("later", 2)), std::string::npos) << answers;
    EXPECT_NE(answers.find(stopped("loop", 1, "cancelled", "The job was cancelled.", "QORSOCKETAPI CANCELLED", "1'>")),
              std::string::npos)
        << answers;
    // The job cancelled in the queue keeps its number 2, so the next one is run 3.
    EXPECT_EQ(client.ask(eval("next", "set r next")), ok("next", 3, "next"));
}

TEST(SessionCancel, ByRunFreesAHostHeldByAVersionOneCommand) {
    HostProcess host;
    ulvo::RawConnection old = session::registeredConnection(host.port(), "old");
    // Nothing sets the variable forever, so this command would hold the interpreter until it is
    // cancelled.
    old.send(wire_text::blocking("vwait forever"));
    std::this_thread::sleep_for(300ms);
    Client client(host.port());
    // Version 1.0 commands have no id, so the job is named by its run number, and from a different
    // connection than the one that started it.
    EXPECT_EQ(client.ask(request("cancel", "c", "", " run='1'")), "<cancelling id='c' count='1'/>\n");
    const std::string reply =
        "<result type='res' command='vwait forever'>\r\n<errMsg>The command was cancelled by another "
        "client.</errMsg>\r\n</result>\r\n";
    EXPECT_EQ(old.readExactly(reply.size(), kWait), reply);
    EXPECT_EQ(client.ask(eval("1", "set r 1")), ok("1", 2, "1"));
}

TEST(SessionCancel, ADeadlineStopsTheJobAndSaysSo) {
    HostProcess host;
    Client client(host.port());
    const std::string answer = client.ask(eval("d", "while 1 {}", " deadline='0.3'"));
    // Compared as a prefix because the info text follows. The message repeats the deadline as the
    // request gave it, 0.3.
    EXPECT_EQ(answer.rfind(stopped("d", 1, "timeout", "The job ran longer than its deadline of 0.3 s.",
                                   "QORSOCKETAPI TIMEOUT", "1'>"),
                           0),
              0u)
        << answer;
    // The deadline counts from the start: a job that ends in time is not stopped.
    EXPECT_EQ(client.ask(eval("e", "after 100; set r 1", " deadline='5'")), ok("e", 2, "1"));
}

TEST(SessionCancel, AClosedConnectionsJobIsStoppedUnlessKept) {
    HostProcess host;
    {
        // The block ends this client's connection while its endless job runs. The accepted packet
        // and the short sleep before that make sure the job has started.
        Client gone(host.port());
        gone.send(submit("loop", "while 1 {}"));
        EXPECT_EQ(gone.packet(), "<accepted id='loop' run='1'/>\n");
        std::this_thread::sleep_for(100ms);
    }
    Client client(host.port());
    // The interpreter is free for this eval only if the loop was stopped; otherwise no answer
    // would come within kWait.
    EXPECT_EQ(client.ask(eval("1", "set r 1")), ok("1", 2, "1"));
    {
        Client leaving(host.port());
        EXPECT_EQ(leaving.ask(submit("k", "after 300; set r kept", " keep='1'")), "<accepted id='k' run='3'/>\n");
    }
    // Long enough for the kept job's 300 ms pause to be over, so the query below finds a finished
    // result and not a running state.
    std::this_thread::sleep_for(600ms);
    // Asked by run from another connection. The result carries the query's own id, and its job
    // attribute shows the run number that was asked for.
    EXPECT_EQ(client.ask(request("query", "q", "", " run='3'")),
              "<result id='q' job='3' run='3' status='ok'><value>kept</value></result>\n");
    // The first query handed the result over, so the host no longer knows the job.
    EXPECT_EQ(client.ask(request("query", "q2", "", " run='3'")),
              rejected("q2", "unknown", "No job &apos;3&apos; is known here."));
}

// ---- Requests that cannot be served ----

struct RejectCase {
    const char* name;
    // Sent as it stands and not built by request, which allows malformed elements and missing
    // attributes.
    const char* request;
    const char* answer;
};

class SessionRejects : public ::testing::TestWithParam<RejectCase> {};

TEST_P(SessionRejects, NothingIsEvaluatedAndTheConnectionGoesOn) {
    HostProcess host;
    Client client(host.port());
    EXPECT_EQ(client.ask(GetParam().request), GetParam().answer);
    // Nothing ran: the next job is the first.
    EXPECT_EQ(client.ask(eval("next", "set r 1")), ok("next", 1, "1"));
}

// The deadline cases surround the accepted range: 0 is excluded and 31536001 is one above the
// maximum. 1e3 would be 1000 and lie inside it, but the exponent form is refused. In NotXml the b
// element is not closed, so the answer has an empty id although the request names one, whereas
// BadId has its id quoted back.
INSTANTIATE_TEST_SUITE_P(
    Packets, SessionRejects,
    ::testing::Values(
        RejectCase{"NotXml", "<command type='eval' id='1'>set a <b></command>",
                   "<rejected id='' reason='syntax'>The request is not a well-formed command element.</rejected>\n"},
        RejectCase{"UnknownKind", "<command type='run' id='1'>set a 1</command>",
                   "<rejected id='1' reason='kind'>Unknown request kind &apos;run&apos;.</rejected>\n"},
        RejectCase{"NoKind", "<command id='1'>set a 1</command>",
                   "<rejected id='1' reason='kind'>Unknown request kind &apos;&apos;.</rejected>\n"},
        RejectCase{"NoId", "<command type='eval'>set a 1</command>",
                   "<rejected id='' reason='id'>The request has no valid id.</rejected>\n"},
        RejectCase{"BadId", "<command type='eval' id='a b'>set a 1</command>",
                   "<rejected id='a b' reason='id'>The request has no valid id.</rejected>\n"},
        RejectCase{"DeadlineZero", "<command type='eval' id='1' deadline='0'>set a 1</command>",
                   "<rejected id='1' reason='deadline'>The deadline must be a number of seconds above 0 and at most "
                   "31536000.</rejected>\n"},
        RejectCase{"DeadlineWords", "<command type='eval' id='1' deadline='soon'>set a 1</command>",
                   "<rejected id='1' reason='deadline'>The deadline must be a number of seconds above 0 and at most "
                   "31536000.</rejected>\n"},
        RejectCase{"DeadlineExponent", "<command type='eval' id='1' deadline='1e3'>set a 1</command>",
                   "<rejected id='1' reason='deadline'>The deadline must be a number of seconds above 0 and at most "
                   "31536000.</rejected>\n"},
        RejectCase{"DeadlineTooLong", "<command type='eval' id='1' deadline='31536001'>set a 1</command>",
                   "<rejected id='1' reason='deadline'>The deadline must be a number of seconds above 0 and at most "
                   "31536000.</rejected>\n"},
        RejectCase{"HandshakeInSession", "<command type='handshake'>version v1.0</command>",
                   "<rejected id='' reason='handshake'>This connection is in a session already.</rejected>\n"},
        RejectCase{"CancelUnknown", "<command type='cancel' id='c' job='x'></command>",
                   "<rejected id='c' reason='unknown'>No job &apos;x&apos; is known here.</rejected>\n"},
        RejectCase{"CancelUnknownRun", "<command type='cancel' id='c' run='99'></command>",
                   "<rejected id='c' reason='unknown'>No job &apos;99&apos; is known here.</rejected>\n"}),
    testing_support::CaseName());

TEST(SessionRejects, ADuplicateIdOfAJobUnderWay) {
    HostProcess host;
    Client client(host.port());
    // The pause keeps a under way while the duplicate is sent.
    client.send(submit("a", "after 300"));
    EXPECT_EQ(client.packet(), "<accepted id='a' run='1'/>\n");
    EXPECT_EQ(client.ask(submit("a", "set r 2")),
              rejected("a", "duplicate", "The id &apos;a&apos; names a request of this connection that has not been "
                                         "answered."));
    EXPECT_EQ(client.packet(), ok("a", 1, ""));
    // Answered: the id is free again.
    EXPECT_EQ(client.ask(eval("a", "set r 3")), ok("a", 2, "3"));
}

TEST(SessionRejects, ATooLongRequestIsRefusedAndTheConnectionClosed) {
    HostProcess host({"--max-packet", "100"});
    Client client(host.port());
    // The script alone is twice the limit of 100 bytes, while the handshake sent by Client fits
    // within it. The refusal has an empty id although the request carried one.
    client.send(eval("1", std::string(200, 'x')));
    EXPECT_EQ(client.packet(), "<rejected id='' reason='toolong'>The request is longer than the 100 bytes a request "
                               "may hold.</rejected>\n");
    EXPECT_TRUE(client.raw().waitForClose(kWait));
}

// ---- What the host holds for sessions is bounded ----

// A job that says it has started and runs until it is cancelled: the
// interpreter is then held, and what comes behind it waits.
const std::string kBlocker = "puts started; flush stdout; while 1 {after 5}";

// Submits the blocker on client and waits until it runs.
void startBlocker(Client& client) {
    client.send(submit("block", kBlocker));
    ASSERT_EQ(client.packets(2), "<accepted id='block' run='1'/>\n" + output("block", "started&#10;"));
}

// A script of exactly bytes characters.
std::string scriptOf(std::size_t bytes) { return "set x {" + std::string(bytes - 8, 'a') + "}"; }

// The attribute of a packet, or "" when it has none.
std::string attributeOf(const std::string& packet, const std::string& name) {
    const std::size_t start = packet.find(" " + name + "='");
    if (start == std::string::npos) return "";
    const std::size_t from = start + name.size() + 3;
    return packet.substr(from, packet.find('\'', from) - from);
}

// The host's served count, as a status request on client gives it, once it
// has reached served (or what it was when the wait ran out).
int waitForServed(Client& client, int served) {
    int now = -1;
    for (int attempt = 0; attempt < 400 && now < served; ++attempt) {
        now = std::stoi(attributeOf(client.ask(request("status", "s", "")), "served"));
        if (now < served) std::this_thread::sleep_for(50ms);
    }
    return now;
}

// A connection with more job requests than it may have outstanding still
// has its status, query and cancel answered at once; a query that names a
// job request still waiting is answered once that job is accepted; every
// job is accepted and ended once, in order.
TEST(SessionLimits, ControlRequestsAreAnsweredWhileJobRequestsWaitAtTheLimit) {
    constexpr int kJobs = 300;          // beyond the 256 a connection may have outstanding
    constexpr int kOutstanding = 256;   // the blocker and 255 of them
    HostProcess host({"-q"});
    Client client(host.port());
    ASSERT_NO_FATAL_FAILURE(startBlocker(client));
    std::string burst;
    for (int i = 0; i < kJobs; ++i) burst += submit("j" + std::to_string(i), "set a " + std::to_string(i));
    burst += request("status", "s", "") + request("query", "q", "", " job='j0'") +
             request("query", "last", "", " job='j" + std::to_string(kJobs - 1) + "'") +
             request("cancel", "c", "", " job='block'");
    client.send(burst);

    std::string accepted;
    for (int i = 0; i < kOutstanding - 1; ++i) {
        accepted += "<accepted id='j" + std::to_string(i) + "' run='" + std::to_string(i + 2) + "'/>\n";
    }
    EXPECT_EQ(client.packets(kOutstanding - 1), accepted);
    const std::string status = client.packet();
    EXPECT_EQ(status.rfind("<status id='s' state='busy' connections='1' sessions='1' queued='255' served='0' ", 0),
              0u)
        << status;
    EXPECT_EQ(client.packet(), "<job id='q' run='2' state='queued'/>\n");
    EXPECT_EQ(client.packet(), "<cancelling id='c' count='1'/>\n");
    const std::string blocked = client.packet();
    EXPECT_EQ(blocked.rfind("<result id='block' run='1' status='cancelled'>", 0), 0u) << blocked;

    // The rest: the jobs that waited are accepted in order as others end,
    // the query behind the last one right after it, every result in order.
    int nextAccepted = kOutstanding - 1;
    int nextResult = 0;
    bool lastQueried = false;
    const int left = kJobs + (kJobs - nextAccepted) + 1;
    for (int packet = 0; packet < left; ++packet) {
        const std::string got = client.packet();
        ASSERT_FALSE(got.empty()) << "no more packets after " << nextResult << " results";
        const std::string id = attributeOf(got, "id");
        if (got.rfind("<accepted ", 0) == 0) {
            ASSERT_EQ(got, "<accepted id='j" + std::to_string(nextAccepted) + "' run='" +
                               std::to_string(nextAccepted + 2) + "'/>\n");
            ++nextAccepted;
        } else if (got.rfind("<job ", 0) == 0) {
            ASSERT_EQ(nextAccepted, kJobs) << "answered before its job was accepted: " << got;
            // Handed over just before: the interpreter's thread may have
            // started it already, but its end is not known yet.
            const std::string job = "<job id='last' run='" + std::to_string(kJobs + 1) + "' state='";
            EXPECT_TRUE(got == job + "queued'/>\n" || got == job + "running'/>\n") << got;
            lastQueried = true;
        } else {
            ASSERT_EQ(got, ok("j" + std::to_string(nextResult), nextResult + 2, std::to_string(nextResult)));
            ++nextResult;
        }
    }
    EXPECT_EQ(nextAccepted, kJobs);
    EXPECT_EQ(nextResult, kJobs);
    EXPECT_TRUE(lastQueried);
    EXPECT_EQ(client.quiet(), "");
}

// keep='1' jobs of connections that have closed are bounded host-wide, in
// count and in bytes of their scripts (64 request limits): beyond, a
// keep='1' request is rejected, however many connections send them; once
// they have run, kept jobs are taken again.
struct KeptCase {
    const char* name;
    std::size_t scriptBytes;
    int connections;
    int jobsEach;
    int accepted;  // host-wide
};

class SessionKeptJobs : public ::testing::TestWithParam<KeptCase> {};

TEST_P(SessionKeptJobs, BeyondTheBoundAreRejected) {
    const KeptCase& c = GetParam();
    HostProcess host({"-q", "--max-packet", "65536"});
    Client blocker(host.port());
    ASSERT_NO_FATAL_FAILURE(startBlocker(blocker));
    const std::string full =
        "The host keeps at most 256 jobs with keep=&apos;1&apos; (4194304 bytes of scripts) until they end.";
    int accepted = 0;
    int run = 2;
    for (int n = 0; n < c.connections; ++n) {
        Client leaving(host.port());
        std::string burst;
        for (int i = 0; i < c.jobsEach; ++i) burst += submit("k" + std::to_string(i), scriptOf(c.scriptBytes), " keep='1'");
        leaving.send(burst);
        for (int i = 0; i < c.jobsEach; ++i) {
            const std::string id = "k" + std::to_string(i);
            const std::string got = leaving.packet();
            if (accepted < c.accepted) {
                ASSERT_EQ(got, "<accepted id='" + id + "' run='" + std::to_string(run++) + "'/>\n");
                ++accepted;
            } else {
                ASSERT_EQ(got, rejected(id, "kept", full));
            }
        }
    }
    EXPECT_EQ(accepted, c.accepted);
    Client watcher(host.port());
    const std::string status = watcher.ask(request("status", "s", ""));
    EXPECT_EQ(attributeOf(status, "queued"), std::to_string(c.accepted)) << status;

    // Once the kept jobs have run, a keep='1' job is taken again.
    EXPECT_EQ(blocker.ask(request("cancel", "c", "", " job='block'"), 2).rfind("<cancelling id='c' count='1'/>\n", 0),
              0u);
    ASSERT_EQ(waitForServed(watcher, c.accepted + 1), c.accepted + 1);
    EXPECT_EQ(watcher.ask(submit("again", "set r 1", " keep='1'")),
              "<accepted id='again' run='" + std::to_string(run) + "'/>\n");
}

INSTANTIATE_TEST_SUITE_P(Bounds, SessionKeptJobs,
                         ::testing::Values(KeptCase{"Count", 100, 6, 60, 256},
                                           // 69 scripts of 60000 bytes fit in 4194304 bytes, 70 do not.
                                           KeptCase{"Bytes", 60000, 2, 60, 69}),
                         testing_support::CaseName());

// Kept results that no query has collected are bounded in bytes (64 MiB):
// the oldest go first.
TEST(SessionLimits, KeptResultsAreBoundedInBytes) {
    constexpr int kJobs = 6;
    const std::size_t kValueBytes = std::size_t{24} << 20;  // two fit in 64 MiB, three do not
    HostProcess host({"-q"});
    Client blocker(host.port());
    ASSERT_NO_FATAL_FAILURE(startBlocker(blocker));
    {
        Client leaving(host.port());
        std::string burst;
        std::string accepted;
        for (int i = 0; i < kJobs; ++i) {
            burst += submit("k" + std::to_string(i), "string repeat x " + std::to_string(kValueBytes), " keep='1'");
            accepted += "<accepted id='k" + std::to_string(i) + "' run='" + std::to_string(i + 2) + "'/>\n";
        }
        EXPECT_EQ(leaving.ask(burst, kJobs), accepted);
    }
    Client client(host.port());
    blocker.send(request("cancel", "c", "", " job='block'"));
    ASSERT_EQ(waitForServed(client, kJobs + 1), kJobs + 1);
    for (int run = 2; run < kJobs + 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::string id = "q" + std::to_string(run);
        const std::string got = client.ask(request("query", id, "", " run='" + std::to_string(run) + "'"));
        if (run < kJobs) {
            EXPECT_EQ(got, rejected(id, "unknown", "No job &apos;" + std::to_string(run) + "&apos; is known here."));
        } else {
            EXPECT_TRUE(got == "<result id='" + id + "' job='" + std::to_string(run) + "' run='" + std::to_string(run) +
                                   "' status='ok'><value>" + std::string(kValueBytes, 'x') + "</value></result>\n")
                << got.substr(0, 200);
        }
    }
}

// The scripts of jobs waiting to run are bounded host-wide (256 request
// limits): beyond, a job request of any connection is rejected, and
// everyone is served again once the queue has gone down.
TEST(SessionLimits, QueuedScriptsAreBoundedHostWide) {
    constexpr std::size_t kBound = 256 * 65536;
    constexpr std::size_t kScriptBytes = 60000;
    constexpr int kConnections = 4;
    constexpr int kJobsEach = 100;
    const int fitting = static_cast<int>((kBound - kBlocker.size()) / kScriptBytes);  // 279
    HostProcess host({"-q", "--max-packet", "65536"});
    Client blocker(host.port());
    ASSERT_NO_FATAL_FAILURE(startBlocker(blocker));
    std::vector<std::unique_ptr<Client>> clients;
    int accepted = 0;
    int run = 2;
    for (int n = 0; n < kConnections; ++n) {
        clients.push_back(std::make_unique<Client>(host.port()));
        Client& client = *clients.back();
        std::string burst;
        for (int i = 0; i < kJobsEach; ++i) burst += submit("j" + std::to_string(i), scriptOf(kScriptBytes));
        client.send(burst);
        for (int i = 0; i < kJobsEach; ++i) {
            const std::string id = "j" + std::to_string(i);
            const std::string got = client.packet();
            if (accepted < fitting) {
                ASSERT_EQ(got, "<accepted id='" + id + "' run='" + std::to_string(run++) + "'/>\n");
                ++accepted;
            } else {
                ASSERT_EQ(got, rejected(id, "full", "The host holds at most 16777216 bytes of scripts waiting to run."));
            }
        }
    }
    EXPECT_EQ(accepted, fitting);
    // Status goes on, and once the queued jobs are dropped with their
    // connections, jobs are taken again.
    const std::string status = blocker.ask(request("status", "s", ""));
    EXPECT_EQ(attributeOf(status, "queued"), std::to_string(fitting)) << status;
    clients.clear();
    blocker.send(request("cancel", "c", "", " job='block'"));
    EXPECT_EQ(blocker.packet(), "<cancelling id='c' count='1'/>\n");
    EXPECT_EQ(blocker.packet().rfind("<result id='block' run='1' status='cancelled'>", 0), 0u);
    EXPECT_EQ(blocker.ask(submit("after", scriptOf(kScriptBytes)), 2),
              "<accepted id='after' run='" + std::to_string(run) + "'/>\n" +
                  ok("after", run, std::string(kScriptBytes - 8, 'a')));
}

}  // namespace
