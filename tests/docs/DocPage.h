// The examples of a documentation page, found by their markers.
//
// Every fenced code block of a checked page follows a marker line, an HTML
// comment that says how the tests run the block:
//
//   <!-- doc-test: session -->  a shell transcript: each "$ " line is a command,
//                               the lines below it are what it prints (stdout
//                               and stderr together)
//   <!-- doc-test: setup -->    set-up commands, one a line: each one is an
//                               executable script of the source tree
//   <!-- doc-test: host -->     "$ SCRIPT" and what the host that SCRIPT starts
//                               prints on stdout
//   <!-- doc-test: wire -->     a raw exchange: "-> " lines are sent, "<- " lines
//                               come back
//   <!-- doc-test: library -->  C++ code that is compiled into a test and run
//   <!-- doc-test: library-output -->  what the library code prints
//   <!-- doc-test: client-project -->  the CMakeLists.txt of a program built
//                               against the installed package
//                               (tests/embed/InstallAndBuild.cmake builds it)
//
// The marker stands on the line right before the opening fence. This header
// is also compiled into the program that copies the library code out of the
// page at build time, so it uses the standard library only (and
// tests/support/MarkdownBlocks.h, which does too).
#pragma once

#include <string>
#include <vector>

#include "MarkdownBlocks.h"

namespace doc_test {

using markdown::readFile;
using markdown::splitLines;

struct Block {
    int line = 0;       // the line of the opening fence, counted from 1
    std::string kind;   // what the marker names; empty when the block has none
    std::vector<std::string> lines;  // the lines between the fences
};

// The marker's kind when line is a marker, otherwise empty.
inline std::string markerKind(const std::string& line) {
    std::string kind;
    return markdown::commentMarker(line, "doc-test", &kind) ? kind : "";
}

struct Page {
    std::vector<Block> blocks;
    std::vector<int> strayMarkers;  // lines of markers that no fence follows
    bool unclosedFence = false;
};

inline Page parsePage(const std::string& text) {
    const std::vector<std::string> lines = splitLines(text);
    Page page;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string kind = markerKind(lines[i]);
        if (!kind.empty()) {
            if (i + 1 >= lines.size() || !markdown::isFence(lines[i + 1])) {
                page.strayMarkers.push_back(static_cast<int>(i + 1));
            }
            continue;
        }
        if (!markdown::isFence(lines[i])) continue;
        Block block;
        block.line = static_cast<int>(i + 1);
        if (i > 0) block.kind = markerKind(lines[i - 1]);
        i = markdown::readFencedBlock(lines, i, &block.lines);
        if (i >= lines.size()) page.unclosedFence = true;
        page.blocks.push_back(block);
    }
    return page;
}

inline std::vector<Block> blocksOfKind(const Page& page, const std::string& kind) {
    std::vector<Block> found;
    for (const Block& block : page.blocks) {
        if (block.kind == kind) found.push_back(block);
    }
    return found;
}

inline std::string joinLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

}  // namespace doc_test
