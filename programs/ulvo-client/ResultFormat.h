// How ulvo-client prints a result: readable lines for people, or one JSON
// object per script for jq and other programs.
#pragma once

#include <string>
#include <string_view>

#include "UlvoResult.h"

namespace ulvo_cli {

// One line per element, "name (type) = value"; a list is "name (list) ="
// followed by one indented line per entry. The error line is not included.
std::string formatReadable(const ulvo::Result& result);

// {"command":..., "elements":[{"name":..., "type":"str"|"int"|"list", "value":...}], "error":null|"..."}
// on one line, with a newline at the end.
std::string formatJson(const ulvo::Result& result);

// text as a JSON string literal; bytes that are not UTF-8 become U+FFFD.
std::string jsonString(std::string_view text);

}  // namespace ulvo_cli
