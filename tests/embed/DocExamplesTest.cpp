// The code in docs/embedding.md is the code the embedding tests build and
// run. Every fenced block of the page follows a marker line that names its
// source:
//
//   <!-- example-file: PATH -->   the block is the whole file PATH
//   <!-- example: PATH -->        the block is a run of whole lines of PATH
//   <!-- reply: COMMAND -->       the reply to COMMAND (EmbedHostTest runs it)
//
// PATH is relative to the source tree. A block without a marker, a marker
// without a block, or a block that differs from its file by one byte fails.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DocBlocks.h"

namespace {

using embed_test::DocBlock;
using embed_test::fencedBlocks;
using embed_test::readFile;
using embed_test::splitLines;

const std::string kSourceDir = QORSOCKETAPI_SOURCE_DIR;

// True when excerpt (whole lines) occurs in file starting at a line's beginning.
bool isRunOfLines(const std::string& file, const std::string& excerpt) {
    for (std::size_t at = file.find(excerpt); at != std::string::npos; at = file.find(excerpt, at + 1)) {
        if (at == 0 || file[at - 1] == '\n') return true;
    }
    return false;
}

TEST(EmbeddingDoc, EveryCodeBlockIsTheExampleItNames) {
    const std::string page = readFile(kSourceDir + "/docs/embedding.md");
    ASSERT_FALSE(page.empty()) << "docs/embedding.md is missing";
    std::vector<int> strayMarkers;
    const std::vector<DocBlock> blocks = fencedBlocks(splitLines(page), &strayMarkers);
    EXPECT_FALSE(blocks.empty()) << "no code block found: the page or this reader is wrong";
    for (int line : strayMarkers) ADD_FAILURE() << "docs/embedding.md:" << line << ": marker without a code block";
    for (const DocBlock& block : blocks) {
        const std::string where = "docs/embedding.md:" + std::to_string(block.line);
        if (block.marker.empty()) {
            ADD_FAILURE() << where << ": code block without an example marker";
            continue;
        }
        if (block.marker == "reply") continue;
        const std::string file = readFile(kSourceDir + "/" + block.path);
        if (file.empty()) {
            ADD_FAILURE() << where << ": " << block.path << " is missing or empty";
        } else if (block.marker == "example-file") {
            EXPECT_EQ(block.text, file) << where << ": the block differs from " << block.path;
        } else {
            EXPECT_TRUE(isRunOfLines(file, block.text))
                << where << ": the block is not a run of lines of " << block.path << ":\n"
                << block.text;
        }
    }
}

}  // namespace
