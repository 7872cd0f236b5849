// The programs that `cmake --install` put in the prefix run from there: the
// installed ulvo-host finds the installed library beside its bin folder, and
// the installed ulvo-client drives the embedding example.
#include <signal.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "EmbedWire.h"
#include "ServingHost.h"

namespace embed_test {
namespace {

namespace fs = std::filesystem;

// The library's file as /proc/self/maps names it (the soname link resolved).
std::string installedLibrary() { return fs::canonical(EMBED_PREFIX "/" EMBED_LIBDIR "/libqorsocketapi.so.1").string(); }

TEST(InstalledPrograms, UlvoHostServesWithTheInstalledLibrary) {
    ServingHost host({EMBED_PREFIX "/bin/ulvo-host", "--port", "0", QORSOCKETAPI_SOURCE_DIR "/examples/demo.tcl"},
                     {}, {"LD_LIBRARY_PATH"});
    ulvo::RawConnection connection = registeredConnection(host.port);
    std::string expected = resultReply("cell_count", intElement("cells", "5"));
    EXPECT_EQ(exchange(connection, blocking("cell_count"), expected), expected);
    const std::string which =
        "set f [open /proc/self/maps]; set maps [read $f]; close $f; "
        "qorsocketapi::result str library [lindex [regexp -inline {/\\S*libqorsocketapi\\S*} $maps] 0]";
    expected = resultReply(which, strElement("library", installedLibrary()));
    EXPECT_EQ(exchange(connection, blocking(which), expected), expected);
    EXPECT_EQ(host.process.stop(SIGTERM, 15s), 0);
}

TEST(InstalledPrograms, UlvoClientRunsACommandOfTheEmbeddingExample) {
    const std::string client = EMBED_PREFIX "/bin/ulvo-client";
    if (!fs::exists(client)) GTEST_SKIP() << "this build has no ulvo-client";
    ServingHost host({EMBED_HOST_PATH, "0"}, {}, {"LD_LIBRARY_PATH"});
    ChildProcess run({client, "--port", std::to_string(host.port), "board_info"}, {});
    std::string output;
    for (int line = 0; line < 64; ++line) {
        const std::string text = run.readLine(kReplyTimeout);
        if (text.empty()) break;
        output += text + "\n";
    }
    EXPECT_EQ(run.waitForExit(kReplyTimeout), 0) << run.stderrText();
    EXPECT_NE(output.find("demo_board"), std::string::npos) << output;
    EXPECT_NE(output.find("rst_n"), std::string::npos) << output;
}

}  // namespace
}  // namespace embed_test
