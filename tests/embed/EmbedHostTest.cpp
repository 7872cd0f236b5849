// examples/embed, built against the installed package, serving over
// loopback: its own C++ command reports each result type, its settings
// (message sink, limits, loopback address) are in force, its timer keeps out
// of non-blocking evaluations, and SIGTERM ends it cleanly. One fresh host
// per scenario.
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DocBlocks.h"
#include "EmbedWire.h"
#include "ServingHost.h"

namespace embed_test {
namespace {

ServingHost startEmbedHost() { return ServingHost({EMBED_HOST_PATH, "0"}, {}, {"LD_LIBRARY_PATH", "EMBED_HOST_DEBUG"}); }

std::string boardElements(const std::string& board) {
    return strElement("board", board) + intElement("pins", "64") + listElement("nets", {"clk", "rst_n", "sda", "scl"});
}

// /proc/self/maps names the library's file with every link resolved; the
// table names the installed soname link, which exists only once the set-up
// test has installed the tree.
std::string resolveLibrary(std::string body) {
    const std::string link = EMBED_PREFIX "/" EMBED_LIBDIR "/libqorsocketapi.so.1";
    const std::size_t at = body.find(link);
    if (at != std::string::npos) body.replace(at, link.size(), std::filesystem::canonical(link).string());
    return body;
}

struct BlockingCase {
    const char* label;
    std::string command;
    std::string body;  // the reply's elements and error line
};

// Names the case in failure messages instead of dumping its bytes.
void PrintTo(const BlockingCase& entry, std::ostream* out) { *out << entry.label; }

class EmbedHostBlocking : public ::testing::TestWithParam<BlockingCase> {};

TEST_P(EmbedHostBlocking, ReplyCarriesWhatTheCommandReported) {
    ServingHost host = startEmbedHost();
    EXPECT_EQ(host.firstLine, "listening on 127.0.0.1:" + std::to_string(host.port));
    ulvo::RawConnection connection = registeredConnection(host.port);
    const std::string expected = resultReply(GetParam().command, resolveLibrary(GetParam().body));
    EXPECT_EQ(exchange(connection, blocking(GetParam().command), expected), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, EmbedHostBlocking,
    ::testing::Values(
        // The C++ command reports a string, an integer and a list, in order.
        BlockingCase{"BoardInfo", "board_info", boardElements("demo_board")},
        BlockingCase{"BoardInfoNamed", "board_info fpga_a", boardElements("fpga_a")},
        // Wrong usage of the host's command is a Tcl error the client sees.
        BlockingCase{"BoardInfoWrongArgs", "board_info a b",
                     errorLine("wrong # args: should be \"board_info ?name?\"")},
        // Qorsocketapi_Init gave remote scripts the package's commands.
        BlockingCase{"PackageResultCommand", "qorsocketapi::result int answer 42; board_info x",
                     intElement("answer", "42") + boardElements("x")},
        // The host was linked against the installed library, not the build tree's.
        BlockingCase{"RunsTheInstalledLibrary",
                     "set f [open /proc/self/maps]; set maps [read $f]; close $f; "
                     "qorsocketapi::result str library [lindex [regexp -inline {/\\S*libqorsocketapi\\S*} $maps] 0]",
                     strElement("library", EMBED_PREFIX "/" EMBED_LIBDIR "/libqorsocketapi.so.1")}),
    [](const ::testing::TestParamInfo<BlockingCase>& entry) { return std::string(entry.param.label); });

// The replies that docs/embedding.md shows are the bytes this host sends.
TEST(EmbedHost, RepliesShownInTheDocsAreTheRepliesItSends) {
    std::vector<int> strayMarkers;
    const std::vector<DocBlock> blocks =
        fencedBlocks(splitLines(readFile(QORSOCKETAPI_SOURCE_DIR "/docs/embedding.md")), &strayMarkers);
    ServingHost host = startEmbedHost();
    ulvo::RawConnection connection = registeredConnection(host.port);
    int replies = 0;
    for (const DocBlock& block : blocks) {
        if (block.marker != "reply") continue;
        ++replies;
        const std::string expected = onWire(block.text);
        EXPECT_EQ(exchange(connection, blocking(block.path), expected), expected)
            << "docs/embedding.md:" << block.line;
    }
    EXPECT_GT(replies, 0) << "docs/embedding.md shows no reply: the page or DocBlocks.h is wrong";
}

TEST(EmbedHost, NonBlockingCommandIsPolledToItsResult) {
    ServingHost host = startEmbedHost();
    ulvo::RawConnection connection = registeredConnection(host.port);
    const std::string command = "after 300; board_info";
    EXPECT_EQ(submitAndPoll(connection, command), resultReply(command, boardElements("demo_board")));
}

// The host's timer writes ::host_ticks on the interpreter's thread. While a
// non-blocking command evaluates, the host's events are served inside it, so
// the timer goes on; a blocking command holds them until it has ended (its
// client asked to wait), and they resume after.
TEST(EmbedHost, HostTimerGoesOnInANonBlockingEvaluationOnly) {
    ServingHost host = startEmbedHost();
    ulvo::RawConnection connection = registeredConnection(host.port);
    std::this_thread::sleep_for(350ms);
    const std::string ticking = "qorsocketapi::result int ticking [expr {$::host_ticks > 1}]";
    std::string expected = resultReply(ticking, intElement("ticking", "1"));
    EXPECT_EQ(exchange(connection, blocking(ticking), expected), expected);

    const std::string advanced =
        "set before $::host_ticks; after 600; qorsocketapi::result int advanced [expr {$::host_ticks > $before}]";
    EXPECT_EQ(submitAndPoll(connection, advanced), resultReply(advanced, intElement("advanced", "1")));
    const std::string still =
        "set before $::host_ticks; after 600; qorsocketapi::result int advanced [expr {$::host_ticks - $before}]";
    expected = resultReply(still, intElement("advanced", "0"));
    EXPECT_EQ(exchange(connection, blocking(still), expected), expected);

    const std::string mark = "set ::mark $::host_ticks";
    expected = resultReply(mark);
    EXPECT_EQ(exchange(connection, blocking(mark), expected), expected);
    std::this_thread::sleep_for(350ms);
    const std::string resumed = "qorsocketapi::result int resumed [expr {$::host_ticks > $::mark}]";
    expected = resultReply(resumed, intElement("resumed", "1"));
    EXPECT_EQ(exchange(connection, blocking(resumed), expected), expected);
}

// A C++ command's output and progress reach a client in a session as
// packets, in the order made; a client of version 1.0 gets the result only.
TEST(EmbedHost, CommandOutputAndProgressReachASession) {
    ServingHost host = startEmbedHost();
    ulvo::RawConnection connection = session::connectTo(host.port);
    connection.send("<command type='handshake'>session embed</command>");
    ASSERT_EQ(connection.readUntil("\n", 10s).rfind("<session version='2.0' client='embed' ", 0), 0u);
    connection.send("<command type='eval' id='s'>board_scan</command>");
    std::string packets;
    for (int i = 0; i < 9; ++i) packets += connection.readUntil("\n", 10s);
    std::string expected;
    const char* const nets[] = {"clk", "rst_n", "sda", "scl"};
    const char* const fractions[] = {"0.25", "0.5", "0.75", "1"};
    for (int i = 0; i < 4; ++i) {
        expected += std::string("<output id='s' stream='stdout'>net ") + nets[i] + " ok&#10;</output>\n";
        expected += std::string("<progress id='s' fraction='") + fractions[i] + "'>" + nets[i] + "</progress>\n";
    }
    expected += "<result id='s' run='1' status='ok'><element name='nets' valtype='int'>4</element><value>4</value>"
                "</result>\n";
    EXPECT_EQ(packets, expected);

    ulvo::RawConnection old = registeredConnection(host.port);
    const std::string reply = resultReply("board_scan", intElement("nets", "4"));
    EXPECT_EQ(exchange(old, blocking("board_scan"), reply), reply);
}

TEST(EmbedHost, MessagesGoToTheHostsSink) {
    ServingHost host = startEmbedHost();
    ulvo::RawConnection connection = registeredConnection(host.port);
    const std::string expected = resultReply("board_info", boardElements("demo_board"));
    ASSERT_EQ(exchange(connection, blocking("board_info"), expected), expected);
    const std::string messages = host.process.stderrText();
    EXPECT_NE(messages.find("embed-host status: Opened an ulvo api remote connection at port: " +
                            std::to_string(host.port) + "\n"),
              std::string::npos)
        << messages;
    EXPECT_NE(messages.find("embed-host status: Accepted a new ULVO remote connection from 127.0.0.1 on port "),
              std::string::npos)
        << messages;
    // The default sink's format never appears: the host's sink took every message.
    EXPECT_EQ(messages.find("[ULVO "), std::string::npos) << messages;
}

// The example sets 64 KiB: a request of 70000 bytes, fine under the module's
// default of 1 MiB, is refused and its connection closed.
TEST(EmbedHost, PacketLimitIsTheHostsSetting) {
    ServingHost host = startEmbedHost();
    ulvo::RawConnection connection = registeredConnection(host.port);
    const std::string expected =
        onWire("<result type='res' command=''> <errMsg>Request is too long: a request may hold at most 65536 "
               "bytes.</errMsg> </result>\n");
    EXPECT_EQ(exchange(connection, blocking("set x {" + std::string(70000, 'x') + "}"), expected), expected);
    EXPECT_TRUE(connection.waitForClose(kReplyTimeout));
}

// The example allows 16 clients at once: the 17th is closed at once, and a
// place comes free when one of the 16 leaves.
TEST(EmbedHost, ConnectionLimitIsTheHostsSetting) {
    ServingHost host = startEmbedHost();
    std::vector<ulvo::RawConnection> clients;
    clients.push_back(registeredConnection(host.port));
    for (int i = 1; i < 16; ++i) clients.emplace_back(kLoopback, host.port, kConnectTimeout);
    const std::string expected = resultReply("board_info", boardElements("demo_board"));
    // Every one of the 16 was accepted: the last one is served.
    EXPECT_EQ(exchange(clients.back(), blocking("board_info"), expected), expected);

    ulvo::RawConnection extra(kLoopback, host.port, kConnectTimeout);
    EXPECT_TRUE(extra.waitForClose(kReplyTimeout));

    clients.front().close();
    ASSERT_TRUE(host.process.waitForStderr("EOF stream", kReplyTimeout)) << host.process.stderrText();
    ulvo::RawConnection late(kLoopback, host.port, kConnectTimeout);
    EXPECT_EQ(exchange(late, blocking("board_info"), expected), expected);
}

TEST(EmbedHost, SigtermClosesTheServerAndExitsZero) {
    ServingHost host = startEmbedHost();
    ulvo::RawConnection connection = registeredConnection(host.port);
    EXPECT_EQ(host.process.stop(SIGTERM, 15s), 0) << host.process.stderrText();
    EXPECT_NE(host.process.stderrText().find("embed-host status: Closed ULVO remote connection\n"),
              std::string::npos);
}

// SIGTERM while a worker evaluates: the host waits for it before it deletes
// the interpreter, and still exits 0.
TEST(EmbedHost, SigtermDuringANonBlockingCommandWaitsForTheWorker) {
    ServingHost host = startEmbedHost();
    ulvo::RawConnection connection = registeredConnection(host.port);
    const std::string command = "after 800; board_info";
    const std::string ack = acknowledgement(command);
    ASSERT_EQ(exchange(connection, noblock(command), ack), ack);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(host.process.stop(SIGTERM, 15s), 0) << host.process.stderrText();
    EXPECT_EQ(host.process.stderrText().find("still running"), std::string::npos) << host.process.stderrText();
}

}  // namespace
}  // namespace embed_test
