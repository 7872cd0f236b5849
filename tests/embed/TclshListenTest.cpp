// Where `qorsocketapi::open` listens in a stock tclsh, with the package of
// the build folder: on loopback unless -address says otherwise, on exactly
// the sockets the system shows for the process (ss -ltnp), and with results
// reported to a real client although the script never calls
// qorsocketapi::port. A warning names a server open to any machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "CaseName.h"
#include "EmbedWire.h"
#include "ServingHost.h"
#include "TempFile.h"

namespace embed_test {
namespace {

// The host: opens with the options on its command line, then serves.
const char kHostScript[] =
    "package require qorsocketapi\n"
    "set bound [qorsocketapi::open 0 {*}$argv]\n"
    "puts \"listening on 127.0.0.1:$bound\"\n"
    "flush stdout\n"
    "vwait forever\n";

// The local address:port of every TCP socket pid listens on, sorted.
std::vector<std::string> listeningSockets(pid_t pid) {
    testing_support::ChildOptions options;
    options.stdoutToFile = true;
    options.stdinFromNull = true;
    options.searchPath = true;
    testing_support::ChildProcess ss({"ss", "-ltnpH"}, options);
    if (ss.waitForExit(10s) != 0) return {"ss failed: " + ss.stderrText()};
    std::vector<std::string> sockets;
    std::istringstream lines(ss.out());
    const std::string owner = "pid=" + std::to_string(pid) + ",";
    for (std::string line; std::getline(lines, line);) {
        if (line.find(owner) == std::string::npos) continue;
        std::istringstream fields(line);
        std::string state, received, sent, local;
        fields >> state >> received >> sent >> local;
        sockets.push_back(local);
    }
    std::sort(sockets.begin(), sockets.end());
    return sockets;
}

struct ListenCase {
    const char* name;
    std::vector<std::string> options;  // of qorsocketapi::open
    std::vector<std::string> sockets;  // as ss shows them, PORT for the port bound
    bool warns;                        // about a server that any machine may reach
};

void PrintTo(const ListenCase& c, std::ostream* out) { *out << c.name; }

std::vector<std::string> withPort(std::vector<std::string> sockets, int port) {
    for (std::string& socket : sockets) socket.replace(socket.find("PORT"), 4, std::to_string(port));
    return sockets;
}

const char kWarning[] = "with -allow any: anyone who can reach port";

class TclshListen : public ::testing::TestWithParam<ListenCase> {
protected:
    void SetUp() override {
#ifdef EMBED_SANITIZED
        GTEST_SKIP() << "a stock tclsh cannot load a library built with a sanitizer";
#endif
    }
};

TEST_P(TclshListen, ListensWhereAskedAndReportsWithoutPort) {
    const ListenCase& c = GetParam();
    testing_support::TempFile script(".tcl", kHostScript);
    std::vector<std::string> args = {TCLSH_PATH, script.path()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ServingHost host(args, {{"TCLLIBPATH", PACKAGE_BUILD_DIR}});
    EXPECT_EQ(listeningSockets(host.process.pid()), withPort(c.sockets, host.port));

    // The handshake's bytes, then a result of the host's own reporting.
    ulvo::RawConnection connection = session::connectTo(host.port);
    const std::string version = "<command type='handshake'>version v1.0</command>";
    const std::string accepted = "<result type='res' command='version v1.0'><element>Success!</element></result>";
    ASSERT_EQ(exchange(connection, version, accepted), accepted) << host.process.stderrText();
    session::handshakeStep(connection, "pleq listen-test");
    const std::string command = "qorsocketapi::result str reporting [qorsocketapi::started]";
    const std::string expected = resultReply(command, strElement("reporting", "1"));
    EXPECT_EQ(exchange(connection, blocking(command), expected), expected) << host.process.stderrText();

    EXPECT_EQ(host.process.stderrText().find(kWarning) != std::string::npos, c.warns) << host.process.stderrText();
}

const ListenCase kListenCases[] = {
    {"LoopbackByDefault", {}, {"127.0.0.1:PORT"}, false},
    // A v6 socket that is V6ONLY cannot bind a mapped address: it is the
    // IPv4 address it stands for.
    {"MappedLoopbackAsIpv4", {"-address", "::ffff:127.0.0.1"}, {"127.0.0.1:PORT"}, false},
    {"EveryIpv4InterfaceWithAllowAny", {"-address", "0.0.0.0", "-allow", "any"}, {"0.0.0.0:PORT"}, true},
    {"EveryInterfaceWithAllowList", {"-address", "*", "-allow", "10.0.0.0/8"}, {"0.0.0.0:PORT", "[::]:PORT"}, false},
};

INSTANTIATE_TEST_SUITE_P(Embed, TclshListen, ::testing::ValuesIn(kListenCases), testing_support::CaseName());

}  // namespace
}  // namespace embed_test
