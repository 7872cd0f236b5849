// Checks that every documentation page shares: each code block carries a
// marker the tests know, and each shell transcript prints what it shows.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>

#include "DocPage.h"
#include "DocSession.h"
#include "HostProcess.h"

namespace doc_test {

inline Page loadPage(const std::string& relative) {
    const std::string text = readFile(kSourceDir + "/" + relative);
    if (text.empty()) ADD_FAILURE() << relative << " is missing or empty";
    return parsePage(text);
}

// Every block has a marker of kinds, every marker a block: an example that
// no test runs fails here.
inline void expectEveryBlockMarked(const std::string& relative, const std::set<std::string>& kinds) {
    const Page page = loadPage(relative);
    EXPECT_FALSE(page.blocks.empty()) << relative << ": no code block found";
    EXPECT_FALSE(page.unclosedFence) << relative << ": the last code block is not closed";
    for (const int line : page.strayMarkers) {
        ADD_FAILURE() << relative << ":" << line << ": a marker without a code block on the next line";
    }
    for (const Block& block : page.blocks) {
        if (block.kind.empty()) {
            ADD_FAILURE() << relative << ":" << block.line << ": a code block without a <!-- doc-test: KIND --> line";
        } else if (kinds.count(block.kind) == 0) {
            ADD_FAILURE() << relative << ":" << block.line << ": unknown marker kind '" << block.kind << "'";
        }
    }
}

// The session blocks of the page, read when the test program starts: one
// test case each (the build re-lists the cases when a page changes).
inline std::vector<Block> sessionBlocks(const std::string& relative) {
    return blocksOfKind(parsePage(readFile(kSourceDir + "/" + relative)), "session");
}

// Names a case in the ctest list (docs.Page/ReadmeSession.PrintsWhatItShows/line45).
inline void PrintTo(const Block& block, std::ostream* out) { *out << "line" << block.line; }

// Runs a session block against its own fresh host with the demo commands and
// compares the output byte for byte.
inline void expectSessionPrintsWhatItShows(const std::string& relative, const Block& block) {
    const std::string where = relative + ":" + std::to_string(block.line);
    const Transcript transcript = parseTranscript(block);
    ASSERT_TRUE(transcript.problem.empty()) << where << ": " << transcript.problem;
    testing_support::HostProcess host({"-q", kSourceDir + "/examples/demo.tcl"});
    const ShellRun run = runTranscript(transcript, host.port());
    EXPECT_FALSE(run.timedOut) << where << ": the commands did not finish in time";
    EXPECT_EQ(run.output, transcript.output) << where << ": the commands print something else";
}

}  // namespace doc_test
