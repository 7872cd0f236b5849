// The README's examples are what a user sees: the set-up scripts exist, the
// host started the way scripts/run-host starts it prints the line shown, the
// client commands print exactly their shown output, and the raw exchange is
// byte for byte what the host sends.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "DocChecks.h"
#include "RawConnection.h"

namespace {

using namespace std::chrono_literals;
using doc_test::Block;
using doc_test::blocksOfKind;
using doc_test::kSourceDir;
using doc_test::loadPage;
using testing_support::HostProcess;

const std::string kPage = "README.md";

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> found;
    for (std::string word; in >> word;) found.push_back(word);
    return found;
}

bool isExecutableFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

TEST(Readme, EveryCodeBlockIsMarked) {
    doc_test::expectEveryBlockMarked(kPage, {"session", "setup", "host", "wire"});
}

class ReadmeSession : public ::testing::TestWithParam<Block> {};

TEST_P(ReadmeSession, PrintsWhatItShows) { doc_test::expectSessionPrintsWhatItShows(kPage, GetParam()); }

INSTANTIATE_TEST_SUITE_P(Page, ReadmeSession, ::testing::ValuesIn(doc_test::sessionBlocks(kPage)));

// The set-up commands are scripts of the tree that a user can run as shown.
TEST(Readme, SetupCommandsAreExecutableScripts) {
    const std::vector<Block> setups = blocksOfKind(loadPage(kPage), "setup");
    ASSERT_FALSE(setups.empty()) << kPage << ": no setup block found";
    for (const Block& block : setups) {
        ASSERT_FALSE(block.lines.empty()) << kPage << ":" << block.line << ": an empty setup block";
        for (const std::string& line : block.lines) {
            const std::vector<std::string> command = words(line);
            ASSERT_FALSE(command.empty()) << kPage << ":" << block.line << ": a blank line in a setup block";
            EXPECT_TRUE(isExecutableFile(kSourceDir + "/" + command[0]))
                << kPage << ":" << block.line << ": " << command[0] << " is not an executable file of the tree";
        }
    }
}

// What a host block's script runs: the arguments of its "exec build/ulvo-host"
// line, with the port it names and "$@" (no extra arguments) taken out.
struct HostCommand {
    std::vector<std::string> args;
    std::string port;
};

HostCommand hostCommandOf(const std::string& script) {
    HostCommand command;
    for (const std::string& line : doc_test::splitLines(doc_test::readFile(kSourceDir + "/" + script))) {
        const std::vector<std::string> found = words(line);
        if (found.size() < 2 || found[0] != "exec" || found[1] != "build/ulvo-host") continue;
        for (std::size_t i = 2; i < found.size(); ++i) {
            if (found[i] == "\"$@\"") continue;
            if (found[i] == "--port" && i + 1 < found.size()) {
                command.port = found[++i];
                continue;
            }
            // The script runs in the source tree; the host here does not.
            const bool isFile = found[i][0] != '-' && doc_test::readFile(kSourceDir + "/" + found[i]).size() > 0;
            command.args.push_back(isFile ? kSourceDir + "/" + found[i] : found[i]);
        }
    }
    return command;
}

// The host started as scripts/run-host starts it, on a free port instead of
// the fixed one, prints the shown line with that port.
TEST(Readme, HostStartsAsShown) {
    const std::vector<Block> hosts = blocksOfKind(loadPage(kPage), "host");
    ASSERT_FALSE(hosts.empty()) << kPage << ": no host block found";
    for (const Block& block : hosts) {
        const std::string where = kPage + ":" + std::to_string(block.line);
        const doc_test::Transcript transcript = doc_test::parseTranscript(block);
        ASSERT_TRUE(transcript.problem.empty()) << where << ": " << transcript.problem;
        ASSERT_EQ(transcript.commands.size(), 1u) << where << ": a host block shows one command";
        const std::string script = transcript.commands[0];
        ASSERT_TRUE(isExecutableFile(kSourceDir + "/" + script)) << where << ": " << script << " is not executable";
        HostCommand command = hostCommandOf(script);
        ASSERT_FALSE(command.port.empty()) << where << ": " << script << " has no 'exec build/ulvo-host --port N' line";

        command.args.insert(command.args.begin(), {"--port", "0"});
        HostProcess host(command.args);
        const std::string shown =
            replaceAll(transcript.output, ":" + command.port + "\n", ":" + std::to_string(host.port()) + "\n");
        EXPECT_EQ(host.firstLine() + "\n", shown) << where << ": the host prints something else";
    }
}

// scripts/run-host passes its arguments on after its own --port, and the
// host takes the last --port given: `scripts/run-host --port 0` listens on a
// free port, which is what the README tells a user whose 4444 is taken.
TEST(Readme, RunHostPortArgumentWins) {
    const std::string script = doc_test::readFile(kSourceDir + "/scripts/run-host");
    const std::size_t ownPort = script.find("exec build/ulvo-host --port 4444");
    ASSERT_NE(ownPort, std::string::npos) << "scripts/run-host no longer starts the host as expected";
    ASSERT_LT(ownPort, script.find("\"$@\"", ownPort)) << "the user's arguments must come after run-host's --port";
    HostProcess host({"--port", "4444", "--listen", "127.0.0.1", "--port", "0", "-q",
                      kSourceDir + "/examples/demo.tcl"});
    EXPECT_NE(host.port(), 4444) << "the last --port must win";
}

// The bytes of one reply as the host sends them: every line ends in CR LF
// but a handshake's Success reply, which ends at its "</result>".
std::string replyBytes(const std::vector<std::string>& lines) {
    const std::string success = "<element>Success!</element></result>";
    std::string bytes;
    for (const std::string& line : lines) {
        const bool bare = line.size() >= success.size() &&
                          line.compare(line.size() - success.size(), success.size(), success) == 0;
        bytes += line + (bare ? "" : "\r\n");
    }
    return bytes;
}

TEST(Readme, WireExchangeIsWhatTheHostSends) {
    const std::vector<Block> wires = blocksOfKind(loadPage(kPage), "wire");
    ASSERT_FALSE(wires.empty()) << kPage << ": no wire block found";
    for (const Block& block : wires) {
        const std::string where = kPage + ":" + std::to_string(block.line);
        struct Exchange {
            std::string request;
            std::vector<std::string> reply;
        };
        std::vector<Exchange> exchanges;
        for (const std::string& line : block.lines) {
            if (line.rfind("-> ", 0) == 0) {
                exchanges.push_back({line.substr(3), {}});
            } else if (line.rfind("<- ", 0) == 0 && !exchanges.empty()) {
                exchanges.back().reply.push_back(line.substr(3));
            } else {
                ADD_FAILURE() << where << ": neither a request after \"-> \" nor a reply after \"<- \": " << line;
            }
        }
        ASSERT_FALSE(exchanges.empty()) << where << ": no request";

        HostProcess host({"-q", kSourceDir + "/examples/demo.tcl"});
        ulvo::RawConnection connection("127.0.0.1", host.port(), 5s);
        for (const Exchange& exchange : exchanges) {
            const std::string expected = replyBytes(exchange.reply);
            connection.send(exchange.request);
            std::string received;
            try {
                received = connection.readExactly(expected.size(), 5s);
            } catch (const ulvo::ConnectionError&) {
                received = connection.buffered();
            }
            ASSERT_EQ(received, expected) << where << ": the host answers " << exchange.request << " otherwise";
        }
        EXPECT_EQ(connection.readFor(200ms), "") << where << ": the host sends more than the block shows";
    }
}

}  // namespace
