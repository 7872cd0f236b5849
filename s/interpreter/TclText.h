// Text on its way into Tcl: a request's UTF-8 in Tcl's internal form (see
// wire/WireText.h for the way back).
#pragma once

#include <string>

namespace QorSocketApi {

// Well-formed UTF-8 in Tcl's internal form. Interpreter's thread (uses Tcl's
// own utf-8 encoding).
std::string utf8ToTcl(const std::string& text);

}  // namespace QorSocketApi
