// The result text: the reply under construction, collected in
// SocketApiUtils::XML_RESULT_STRING. Every operation holds the result lock,
// so the host's reporting calls on one thread never interleave with the
// module's, or a worker's, on another.
#pragma once

#include <tcl.h>

#include "host/HostString.h"

namespace QorSocketApi {

// With replace set the result text becomes a copy of text; otherwise text is appended.
void appendResult(HostString text, bool replace);
// A copy of the result text; later appends do not change it.
HostString currentResult();
// Writes the result text to channel without copying it (see putpkt).
int writeResult(Tcl_Channel channel);

}  // namespace QorSocketApi
