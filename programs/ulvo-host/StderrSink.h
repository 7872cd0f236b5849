// StderrSink: where ulvo-host's messages go.
//
// Messages are written to stderr without ever waiting: when stderr cannot
// take a message now (a pipe that nobody drains, a stopped terminal), the
// message is dropped and counted, and the count is written once stderr takes
// messages again. Serving clients never waits for the host's log.
#pragma once

namespace ulvo_host {

// Makes the module's message reporter write through the non-blocking sink.
void installStderrSink();

}  // namespace ulvo_host
