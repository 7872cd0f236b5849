// The programs that `cmake --install` put in the prefix run from there: the
// installed ulvo-host finds the installed library beside its bin folder, and
// the installed ulvo-client drives the embedding example.
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "EmbedWire.h"
#include "ServingHost.h"

namespace embed_test {
namespace {

namespace fs = std::filesystem;

// The library's file as /proc/self/maps names it (the soname link resolved).
std::string installedLibrary() { return fs::canonical(EMBED_PREFIX "/" EMBED_LIBDIR "/libqorsocketapi.so.1").string(); }

// Runs args to its end and returns what it printed on stdout.
std::string outputOf(const std::vector<std::string>& args, testing_support::ChildOptions options = {}) {
    ChildProcess run(args, options);
    std::string output;
    // readLine hands back a line without its newline, and an empty string ends the loop, so the
    // result holds the lines before the first empty one, 64 at most. A lone line "5" comes back as
    // "5\n", the form the callers compare with.
    for (int line = 0; line < 64; ++line) {
        const std::string text = run.readLine(kReplyTimeout);
        if (text.empty()) break;
        output += text + "\n";
    }
    // A non-fatal check, since gtest's ASSERT macros cannot be used in a function that returns a
    // value: a bad exit status fails the test, yet the caller still gets the output to compare.
    EXPECT_EQ(run.waitForExit(kReplyTimeout), 0) << run.stderrText();
    return output;
}

TEST(InstalledPrograms, UlvoHostServesWithTheInstalledLibrary) {
    // Port 0 lets the system pick a free port, which ServingHost reads from the "listening on"
    // line into host.port. LD_LIBRARY_PATH is removed so that the environment cannot point the
    // loader at another copy of the library.
    ServingHost host({EMBED_PREFIX "/bin/ulvo-host", "--port", "0", QORSOCKETAPI_SOURCE_DIR "/examples/demo.tcl"},
                     {}, {"LD_LIBRARY_PATH"});
    ulvo::RawConnection connection = registeredConnection(host.port);
    std::string expected = resultReply("cell_count", intElement("cells", "5"));
    EXPECT_EQ(exchange(connection, blocking("cell_count"), expected), expected);
    // The host evaluates this script, so /proc/self is the host's own process; the regexp takes
    // the first mapped path that contains libqorsocketapi.
    const std::string which =
        "set f [open /proc/self/maps]; set maps [read $f]; close $f; "
        "qorsocketapi::result str library [lindex [regexp -inline {/\\S*libqorsocketapi\\S*} $maps] 0]";
    expected = resultReply(which, strElement("library", installedLibrary()));
    EXPECT_EQ(exchange(connection, blocking(which), expected), expected);
    EXPECT_EQ(host.process.stop(SIGTERM, 15s), 0);
}

TEST(InstalledPrograms, UlvoClientRunsACommandOfTheEmbeddingExample) {
    const std::string client = EMBED_PREFIX "/bin/ulvo-client";
    // Skips before a host is started, as there would be nothing to run against it.
    if (!fs::exists(client)) GTEST_SKIP() << "this build has no ulvo-client";
    ServingHost host({EMBED_HOST_PATH, "0"}, {}, {"LD_LIBRARY_PATH"});
    const std::string output = outputOf({client, "--port", std::to_string(host.port), "board_info"});
    // Looks for two words only, so the layout of the client's output may change freely.
    EXPECT_NE(output.find("demo_board"), std::string::npos) << output;
    EXPECT_NE(output.find("rst_n"), std::string::npos) << output;
}

// The installed clients, each used as its own users use it, against the installed ulvo-host.
TEST(InstalledPrograms, EveryInstalledClientDrivesAHost) {
    ServingHost host({EMBED_PREFIX "/bin/ulvo-host", "--port", "0", QORSOCKETAPI_SOURCE_DIR "/examples/demo.tcl"},
                     {}, {"LD_LIBRARY_PATH"});
    const std::string port = std::to_string(host.port);
    EXPECT_EQ(outputOf({EMBED_CLIENT_PATH, port}), "5\n") << "a program built against QorSocketApi::client";

    // ADD_FAILURE does not leave the test, so the Tcl client below is still tried.
    if (std::string(PYTHON_PATH).empty()) {
        ADD_FAILURE() << "no Python to try the installed module with";
    } else {
        testing_support::ChildOptions python;
        python.setEnv = {{"PYTHONPATH", EMBED_PREFIX "/lib/python3/dist-packages"}};
        // With -c, sys.argv[0] is "-c" itself, so the port is argv[1] and the prefix argv[2]. A
        // module imported from outside the prefix trips the assert, and Python's non-zero exit
        // then fails the check in outputOf.
        EXPECT_EQ(outputOf({PYTHON_PATH, "-c",
                            "import ulvo_client, sys; assert ulvo_client.__file__.startswith(sys.argv[2]); "
                            "print(ulvo_client.Client(port=int(sys.argv[1])).run('cell_count')['cells'])",
                            port, EMBED_PREFIX},
                           python),
                  "5\n")
            << "the installed Python module";
    }

    testing_support::ChildOptions tcl;
    tcl.setEnv = {{"TCLLIBPATH", EMBED_PREFIX "/" EMBED_TCL_PARENT}};
    // The script prints the count and then a path, so a match also shows which client.tcl was
    // loaded.
    EXPECT_EQ(outputOf({TCLSH_PATH, QORSOCKETAPI_SOURCE_DIR "/tests/embed/scripts/tcl_client.tcl", port}, tcl),
              "5 " EMBED_PREFIX "/" EMBED_TCL_PARENT "/qorsocketapi-client1.0/client.tcl\n")
        << "the installed Tcl client package";
}

}  // namespace
}  // namespace embed_test
