// docs/cli.md as a user follows it: each shell transcript prints exactly
// what it shows (ulvo-client's --help included), and the C++ example, copied
// out of the page at build time, prints the output the page shows. (The
// page's CMakeLists.txt is built against the installed tree in tests/embed.)
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <sstream>
#include <string>

#include "DocChecks.h"
#include "UlvoClient.h"

namespace {

using doc_test::Block;
using doc_test::blocksOfKind;
using doc_test::kSourceDir;
using doc_test::loadPage;
using testing_support::HostProcess;

const std::string kPage = "docs/cli.md";

// The page's C++ example, with the port of the test's host.
void runLibraryExample(int docPort) {
#include "CliLibraryExample.inc"
}

// Sends std::cout into a string for as long as it lives.
class CapturedCout {
public:
    CapturedCout() : previous_(std::cout.rdbuf(text_.rdbuf())) {}
    ~CapturedCout() { std::cout.rdbuf(previous_); }
    CapturedCout(const CapturedCout&) = delete;
    CapturedCout& operator=(const CapturedCout&) = delete;
    std::string text() const { return text_.str(); }

private:
    std::ostringstream text_;
    std::streambuf* previous_;
};

TEST(CliDoc, EveryCodeBlockIsMarked) {
    doc_test::expectEveryBlockMarked(kPage, {"session", "library", "library-output", "client-project"});
}

class CliSession : public ::testing::TestWithParam<Block> {};

TEST_P(CliSession, PrintsWhatItShows) { doc_test::expectSessionPrintsWhatItShows(kPage, GetParam()); }

INSTANTIATE_TEST_SUITE_P(Page, CliSession, ::testing::ValuesIn(doc_test::sessionBlocks(kPage)));

TEST(CliDoc, LibraryExamplePrintsWhatIsShown) {
    const std::vector<Block> outputs = blocksOfKind(loadPage(kPage), "library-output");
    ASSERT_EQ(outputs.size(), 1u) << kPage << ": wants one library-output block";
    HostProcess host({"-q", kSourceDir + "/examples/demo.tcl"});
    std::string printed;
    {
        CapturedCout captured;
        runLibraryExample(host.port());
        printed = captured.text();
    }
    EXPECT_EQ(printed, doc_test::joinLines(outputs[0].lines))
        << kPage << ":" << outputs[0].line << ": the C++ example prints something else";
}

}  // namespace
