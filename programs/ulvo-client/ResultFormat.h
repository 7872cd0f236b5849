// How ulvo-client prints a result: readable lines for people, or one JSON
// object a line (JSON Lines) per script or failure for jq and other programs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "UlvoClient.h"

namespace ulvo_cli {

// One line per element, "name (type) = value"; a list is "name (list) ="
// followed by one indented line per entry. The error line is not included.
std::string formatReadable(const ulvo::Result& result);

// {"command":..., "elements":[{"name":..., "type":"str"|"int"|"list", "value":...}], "error":null|"..."}
// on one line, with a newline at the end.
std::string formatJson(const ulvo::Result& result);

// The object of a session's result: the fields of formatJson, with "error"
// null or {"message":..., "code":..., "info":..., "line":N}, then "value"
// (the Tcl result; null when the script failed) and "output", the output in
// the order written: [{"stream":"stdout"|"stderr", "text":...}], pieces of one
// stream that follow each other joined into one. When output was dropped,
// "dropped":{"host":N,"client":M} follows: the bytes the host dropped beyond
// its output limit, and those this client did not keep beyond its own.
std::string formatSessionJson(const ulvo::Result& result);

// The host's status: readable lines ("state: busy", ...), or one JSON object.
std::string formatStatus(const ulvo::HostStatus& status);
std::string formatStatusJson(const ulvo::HostStatus& status);

// {"host":..., "command":..., "error":{"kind":..., "message":...}} on one
// line, with a newline at the end: a host or a script that came to no result
// (it could not be reached, refused this client, sent no reply in time...).
// "command" is there only when a script was running.
std::string formatFailureJson(const std::string& host, const std::optional<std::string>& command,
                              std::string_view kind, std::string_view message);

// text as a JSON string literal; bytes that are not UTF-8 become U+FFFD, and
// every control character (C1 and DEL too) is a \u escape.
std::string jsonString(std::string_view text);
// The same without the quotes, appended to out.
void appendJsonText(std::string& out, std::string_view text);

}  // namespace ulvo_cli
