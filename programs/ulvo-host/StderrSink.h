// StderrSink: where ulvo-host's messages go.
//
// Messages are written to the stderr the host was started with, through a
// descriptor of the host's own, duplicated at start above 2 and closed on
// exec: a script that closes or reopens `stderr` changes neither where the
// log goes nor lets a socket that later gets descriptor 2 receive it.
//
// Writes never wait: when stderr cannot take a message now (a pipe that
// nobody drains, a stopped terminal), the message is dropped and counted, and
// the count is written once stderr takes messages again. Serving clients
// never waits for the host's log.
#pragma once

#include <string>

#include "LogLevels.h"

namespace ulvo_host {

// Opens /dev/null on whichever of descriptors 0, 1 and 2 is closed, so that
// no descriptor the host opens later (its own copies, sockets) is one of
// them. Call first, before anything opens a descriptor.
void keepStandardDescriptors();

// A close-on-exec copy of fd numbered above 2, or -1 when fd is not open.
int ownCopyOf(int fd);

// Makes the module's message reporter write through the sink the messages
// that the host shows at level shown (see LogLevels.h).
void installStderrSink(LogLevel shown);

// Writes one line of the host's own (a warning, an error at run time)
// through the sink, as a message is written; line ends in "\n".
void writeHostLine(const std::string& line);

}  // namespace ulvo_host
