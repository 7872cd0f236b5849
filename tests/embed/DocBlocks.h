// The fenced code blocks of a documentation page, with the marker line that
// names where each block comes from:
//
//   <!-- example-file: PATH -->   the block is the whole file PATH
//   <!-- example: PATH -->        the block is a run of whole lines of PATH
//   <!-- reply: COMMAND -->       the block is the reply to the blocking COMMAND
//
// Only blank lines may stand between a marker and its block.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace embed_test {

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

struct DocBlock {
    int line = 0;        // the line of the opening fence in the page
    std::string marker;  // "example-file", "example" or "reply"; empty when the block has none
    std::string path;  // or the command, for a reply
    std::string text;  // the lines between the fences, each with its "\n"
};

// Reads a marker line; false when line is none.
inline bool parseMarker(const std::string& line, std::string* kind, std::string* path) {
    for (const char* name : {"example-file", "example", "reply"}) {
        const std::string open = std::string("<!-- ") + name + ": ";
        const std::string close = " -->";
        if (line.rfind(open, 0) == 0 && line.size() > open.size() + close.size() &&
            line.compare(line.size() - close.size(), close.size(), close) == 0) {
            *kind = name;
            *path = line.substr(open.size(), line.size() - open.size() - close.size());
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
        if (line.rfind("```", 0) != 0) {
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
        for (++i; i < lines.size() && lines[i].rfind("```", 0) != 0; ++i) block.text += lines[i] + "\n";
        blocks.push_back(block);
    }
    if (markerLine != 0) strayMarkers->push_back(markerLine);
    return blocks;
}

}  // namespace embed_test
