// The fenced code blocks of a documentation page, with the marker line that
// names where each block comes from:
//
//   <!-- example-file: PATH -->   the block is the whole file PATH
//   <!-- example: PATH -->        the block is a run of whole lines of PATH
//   <!-- reply: COMMAND -->       the block is the reply to the blocking COMMAND
//
// Only blank lines may stand between a marker and its block.
#pragma once

#include <string>
#include <vector>

#include "MarkdownBlocks.h"

namespace embed_test {

using markdown::readFile;
using markdown::splitLines;

struct DocBlock {
    int line = 0;        // the line of the opening fence in the page
    std::string marker;  // "example-file", "example" or "reply"; empty when the block has none
    std::string path;  // or the command, for a reply
    std::string text;  // the lines between the fences, each with its "\n"
};

// Reads a marker line; false when line is none.
inline bool parseMarker(const std::string& line, std::string* kind, std::string* path) {
    for (const char* name : {"example-file", "example", "reply"}) {
        if (markdown::commentMarker(line, name, path)) {
            *kind = name;
            return true;
        }
    }
    return false;
}

inline std::vector<DocBlock> fencedBlocks(const std::vector<std::string>& lines, std::vector<int>* strayMarkers) {
    std::vector<DocBlock> blocks;
    std::string kind;
    std::string path;
    int markerLine = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        std::string newKind;
        std::string newPath;
        if (parseMarker(line, &newKind, &newPath)) {
            if (markerLine != 0) strayMarkers->push_back(markerLine);
            kind = newKind;
            path = newPath;
            markerLine = static_cast<int>(i + 1);
            continue;
        }
        if (!markdown::isFence(line)) {
            // Only blank lines may stand between a marker and its block.
            if (!line.empty() && markerLine != 0) {
                strayMarkers->push_back(markerLine);
                markerLine = 0;
            }
            continue;
        }
        DocBlock block;
        block.line = static_cast<int>(i + 1);
        if (markerLine != 0) {
            block.marker = kind;
            block.path = path;
        }
        markerLine = 0;
        std::vector<std::string> body;
        i = markdown::readFencedBlock(lines, i, &body);
        for (const std::string& bodyLine : body) block.text += bodyLine + "\n";
        blocks.push_back(block);
    }
    if (markerLine != 0) strayMarkers->push_back(markerLine);
    return blocks;
}

}  // namespace embed_test
