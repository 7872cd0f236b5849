// The interpreter layer's module-wide state: what the reporting calls and the
// evaluations on the interpreter's thread read.
//
// Defined together with the rest of the module-wide state, in load order, in
// QorSocketApi_SocketApiUtils.cpp. None of it is reset by a disconnect or by
// closing the server.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

namespace QorSocketApi {

// Set by SetApiServerPort() (and by opening the package's server); read by
// the reporting calls on any thread: while set, reported results are
// collected.
extern std::atomic<bool> apiServerStarted;
// Largest result reply sent, in bytes; 0: no limit. Written by the host on
// any thread, read on the interpreter's thread when a reply is built.
extern std::atomic<std::size_t> maxReplySize;
// How often the host's own events are served while a non-blocking command
// evaluates, in milliseconds; 0: never. Written by the host on any thread.
extern std::atomic<int> serveEventsMs;
// Guards every thread's SocketApiUtils::XML_RESULT_STRING and the rest of
// its reporting state (interpreter/ThreadReporting.h).
extern std::mutex resultMutex;

}  // namespace QorSocketApi
