// The result text: the reply under construction, collected in the calling
// thread's SocketApiUtils::XML_RESULT_STRING (interpreter/ThreadReporting.h),
// in Tcl's internal form. The module's own calls below work on the calling
// interpreter thread's text; the reporting calls write where
// reportingTarget() says. Every operation holds the result lock, so a report
// from a host's worker thread never interleaves with the module's work on
// the interpreter's thread.
#pragma once

#include <cstddef>
#include <string>

#include "host/HostString.h"

namespace QorSocketApi {

// With replace set the result text becomes a copy of text; otherwise text is appended.
void appendResult(HostString text, bool replace);
// Reports a string result of length bytes at value (the reporting call's
// work, without a copy of the value first).
void reportString(const HostString& name, const char* value, std::size_t length);
// Starts the result text of a session's job: empty, and every element
// reported until the next appendResult(..., true) is written in the
// session's escaped form (wire/SessionText.h), as UTF-8.
void beginSessionResult();
// The session job's elements, taken out of the result text.
std::string takeSessionElements();
// Ends a session job's result without taking its elements (the job failed):
// empty again, and elements go in the version 1.0 form. Allocates nothing.
void endSessionResult() noexcept;
// Appends the result text to reply as wire text (UTF-8, CR LF line ends),
// ready to be sent.
void currentResultAsWireText(std::string& reply);

}  // namespace QorSocketApi
