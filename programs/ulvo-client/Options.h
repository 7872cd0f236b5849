// ulvo-client's command line: the options, the hosts to run on and the scripts.
#pragma once

#include <string>
#include <vector>

#include "UlvoClient.h"

namespace ulvo_cli {

// One host to run on, as the user named it.
struct Endpoint {
    std::string host;
    int port = 4444;

    // "HOST:PORT" ("[ADDR]:PORT" for an IPv6 address): the prefix of its output lines.
    std::string label() const;
};

struct Options {
    // Everything but the host and port, which each endpoint sets.
    ulvo::ClientOptions client;
    // At least one: 127.0.0.1 and --port when no --host or --host-file is given.
    std::vector<Endpoint> endpoints;
    bool noblock = false;
    bool json = false;
    bool collect = false;
    // Speak version 1.0 even to a host that offers sessions.
    bool v1 = false;
    // On a failure, print the Tcl stack too.
    bool verbose = false;
    // Print the host's status instead of running scripts.
    bool status = false;
    // Write the host's text to a terminal as it is, control characters included.
    bool raw = false;
    std::vector<std::string> scripts;
};

extern const char* const kUsage;
// "ulvo-client VERSION" and a line end: what --version prints.
extern const char* const kVersionLine;

// Reads argv into options. Returns -1 when the options are good; otherwise
// it has printed the help, the version or a one-line usage error, and returns
// the exit status.
int parseOptions(int argc, char** argv, Options* options);

}  // namespace ulvo_cli
