// LogLevels: which of the module's messages ulvo-host shows by default.
//
// The module issues a status message for every step of every request (the
// command's banner, each error reply it sends, each evaluation's outcome and
// stack); a host that serves many commands would drown its connection lines
// in them. By default ulvo-host shows errors, the server's opening and
// closing, the warnings about who can connect, and one line for each
// connection's acceptance, refusal or end; the per-request messages need -v,
// debug messages -v -v (or --debug).
#pragma once

#include "host/MessageReporter.h"

namespace ulvo_host {

enum class LogLevel { Default = 0, Verbose = 1, Debug = 2 };

// The lowest level at which the host shows message.
LogLevel levelShowing(const QorSocketApi::Message& message);

}  // namespace ulvo_host
