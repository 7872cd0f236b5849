// examples/tclsh/serve.tcl in a stock tclsh, with the installed package
// found through TCLLIBPATH, the way its header comment says to run it: the
// script's own command reports each result type in both modes, the
// blocking "stop_host" ends its vwait and the host exits 0, and the
// installed pkgIndex.tcl loads the library by a path relative to itself.
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "EmbedWire.h"
#include "ServingHost.h"

namespace embed_test {
namespace {

namespace fs = std::filesystem;

const std::string kServeScript = QORSOCKETAPI_SOURCE_DIR "/examples/tclsh/serve.tcl";

// TCLLIBPATH names the folder above the package folder: Tcl searches the
// folders on auto_path and their immediate subfolders for pkgIndex.tcl.
ServingHost startTclsh(const std::string& prefix) {
    return ServingHost({TCLSH_PATH, kServeScript, "0"}, {{"TCLLIBPATH", prefix + "/" EMBED_TCL_PARENT}},
                       {"LD_LIBRARY_PATH"});
}

class TclshHost : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef EMBED_SANITIZED
        GTEST_SKIP() << "a stock tclsh cannot load a library built with a sanitizer";
#endif
    }
};

std::string greetElements(const std::string& name, const std::string& length,
                          std::initializer_list<std::string> letters) {
    return strElement("greeting", "hello, " + name) + intElement("length", length) + listElement("letters", letters);
}

TEST_F(TclshHost, BlockingCommandReportsEachType) {
    ServingHost host = startTclsh(EMBED_PREFIX);
    ulvo::RawConnection connection = registeredConnection(host.port);
    // Non-ASCII text travels as UTF-8 both ways and counts as characters.
    const std::string command = "greet w\xC3\xB6rld";
    const std::string expected =
        resultReply(command, greetElements("w\xC3\xB6rld", "5", {"w", "\xC3\xB6", "r", "l", "d"}));
    EXPECT_EQ(exchange(connection, blocking(command), expected), expected);
}

TEST_F(TclshHost, NonBlockingCommandIsPolledToItsResult) {
    ServingHost host = startTclsh(EMBED_PREFIX);
    ulvo::RawConnection connection = registeredConnection(host.port);
    const std::string command = "after 300; greet tcl";
    EXPECT_EQ(submitAndPoll(connection, command), resultReply(command, greetElements("tcl", "3", {"t", "c", "l"})));
}

// stop_host after a non-blocking command has been collected: the vwait
// ends, the script closes the server and exits 0.
TEST_F(TclshHost, StopHostEndsTheVwaitAndExitsZero) {
    ServingHost host = startTclsh(EMBED_PREFIX);
    ulvo::RawConnection connection = registeredConnection(host.port);
    const std::string slow = "after 200; greet x";
    ASSERT_EQ(submitAndPoll(connection, slow), resultReply(slow, greetElements("x", "1", {"x"})));
    const std::string expected = resultReply("stop_host");
    EXPECT_EQ(exchange(connection, blocking("stop_host"), expected), expected);
    EXPECT_EQ(host.process.waitForExit(15s), 0) << host.process.stderrText();
    EXPECT_TRUE(connection.waitForClose(kReplyTimeout));
}

// A copy of the installed tree in another place still works: pkgIndex.tcl
// loads the library of its own tree.
TEST_F(TclshHost, MovedInstallLoadsItsOwnLibrary) {
    char folderTemplate[] = "/tmp/embed-moved-XXXXXX";
    ASSERT_NE(mkdtemp(folderTemplate), nullptr);
    const fs::path moved = fs::canonical(folderTemplate);
    fs::copy(EMBED_PREFIX, moved, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    {
        ServingHost host = startTclsh(moved.string());
        ulvo::RawConnection connection = registeredConnection(host.port);
        const std::string command =
            "qorsocketapi::result str loaded [lindex [lsearch -inline -index 1 [info loaded] Qorsocketapi] 0]";
        const std::string expected =
            resultReply(command, strElement("loaded", (moved / EMBED_LIBDIR / "libqorsocketapi.so.1").string()));
        EXPECT_EQ(exchange(connection, blocking(command), expected), expected);
    }
    fs::remove_all(moved);
}

}  // namespace
}  // namespace embed_test
