// MarkdownBlocks: reading the fenced code blocks of a Markdown page and the
// HTML comment markers that name what a block is for ("<!-- LABEL: VALUE -->").
// Each page checker decides where its markers may stand; this header only
// reads lines, markers and fences. It uses the standard library only, so a
// build-time program can include it too.
#pragma once

#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace markdown {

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

// True when line opens or closes a fenced block.
inline bool isFence(const std::string& line) { return line.rfind("```", 0) == 0; }

// When line is the marker "<!-- label: VALUE -->" with a VALUE that is not
// empty, stores VALUE and returns true.
inline bool commentMarker(const std::string& line, const std::string& label, std::string* value) {
    const std::string open = "<!-- " + label + ": ";
    const std::string close = " -->";
    if (line.size() <= open.size() + close.size() || line.compare(0, open.size(), open) != 0 ||
        line.compare(line.size() - close.size(), close.size(), close) != 0) {
        return false;
    }
    *value = line.substr(open.size(), line.size() - open.size() - close.size());
    return true;
}

// Appends the lines of the block whose opening fence is lines[open] to body
// and returns the index of its closing fence, or lines.size() when the page
// ends before the block does.
inline std::size_t readFencedBlock(const std::vector<std::string>& lines, std::size_t open,
                                   std::vector<std::string>* body) {
    std::size_t i = open + 1;
    for (; i < lines.size() && !isFence(lines[i]); ++i) body->push_back(lines[i]);
    return i;
}

}  // namespace markdown
