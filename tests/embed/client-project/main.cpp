// installed-client PORT: runs cell_count in the host on 127.0.0.1:PORT and
// prints the count. It is built against the installed package with the
// CMakeLists.txt that docs/cli.md shows ("From C++"), which
// tests/embed/InstallAndBuild.cmake copies out of the page.
#include <cstdlib>
#include <iostream>

#include "UlvoClient.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    ulvo::ClientOptions options;
    options.port = std::atoi(argv[1]);
    ulvo::Client client(options);
    std::cout << client.run("cell_count")["cells"].asInteger() << "\n";
    return 0;
}
