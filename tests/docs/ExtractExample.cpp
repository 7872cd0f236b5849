// Copies the C++ code of a page's "library" block into a file that a test
// compiles, so that the code the docs show is the code the test runs.
//
//   doc_extract_example PAGE OUTPUT
//
// The block connects to port 4444, where a user's host listens; the copy
// connects to `docPort`, the port of the test's host. #line points compiler
// messages at the page.
#include <fstream>
#include <iostream>
#include <string>

#include "DocPage.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: doc_extract_example PAGE OUTPUT\n";
        return 2;
    }
    const std::string pagePath = argv[1];
    const doc_test::Page page = doc_test::parsePage(doc_test::readFile(pagePath));
    const std::vector<doc_test::Block> blocks = doc_test::blocksOfKind(page, "library");
    if (blocks.size() != 1) {
        std::cerr << pagePath << ": wants one <!-- doc-test: library --> block, has " << blocks.size() << "\n";
        return 1;
    }
    std::string code = doc_test::joinLines(blocks[0].lines);
    const std::string port = "4444";
    const std::size_t at = code.find(port);
    if (at == std::string::npos || code.find(port, at + 1) != std::string::npos) {
        std::cerr << pagePath << ":" << blocks[0].line << ": the library block names port " << port
                  << " not exactly once\n";
        return 1;
    }
    code.replace(at, port.size(), "docPort");
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << "#line " << blocks[0].line + 1 << " \"" << pagePath << "\"\n" << code;
    out.close();
    return out ? 0 : 1;
}
