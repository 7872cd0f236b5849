#include "LogLevels.h"

#include <string>

namespace ulvo_host {
namespace {

using QorSocketApi::Message;
using QorSocketApi::MessageSeverity;

// The module's status messages that speak of the server or of a whole
// connection, by the start of their text. Every other status message is
// about one request. A message the module gains later is a request's until
// it is named here.
const char* const kConnectionMessages[] = {
    "Opened an ulvo api remote connection at port: ",
    "Closed ULVO remote connection\n",
    "Listening on every interface with no allow-list",
    "Warning: listening on ",
    "Accepted a new ULVO remote connection from ",
    "Opened a session for the ULVO remote connection from ",
    "Refused a ULVO remote connection",
    "Refused the ULVO remote connection from ",
    "Closed the ULVO remote connection from ",
    "Closed a ULVO remote connection: ",
    "Dropped an incomplete request of ",
    "EOF stream..\n",
};

// True when text is one line, maybe followed by empty ones. Every
// connection message is; a request's text in a message (an evaluation's
// stack, whose first line a client chooses) is several, so that it cannot
// pass for a connection line.
bool oneLine(const std::string& text) {
    const std::size_t lastText = text.find_last_not_of('\n');
    const std::size_t firstBreak = text.find('\n');
    return lastText == std::string::npos || firstBreak == std::string::npos || firstBreak > lastText;
}

bool isConnectionMessage(const std::string& text) {
    if (!oneLine(text)) return false;
    for (const char* start : kConnectionMessages) {
        if (text.rfind(start, 0) == 0) return true;
    }
    return false;
}

}  // namespace

LogLevel levelShowing(const Message& message) {
    switch (message.severity) {
        case MessageSeverity::Error: return LogLevel::Default;
        case MessageSeverity::Debug: return LogLevel::Debug;
        case MessageSeverity::Status: break;
    }
    return isConnectionMessage(message.text) ? LogLevel::Default : LogLevel::Verbose;
}

}  // namespace ulvo_host
