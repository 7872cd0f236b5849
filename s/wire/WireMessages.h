// The wire layer (s/wire): the bytes that travel on a connection and the rules that
// make them. It owns the request and reply texts (this file), the
// parsing of a request packet (RequestText.h), what is not this protocol at
// all (ForeignInput.h) and the text conversion rules (WireText.h). It opens no
// socket and makes no Tcl call: every function is plain code on bytes, safe
// from any thread.
//
// The texts that travel on a client connection: the request end tag, every
// reply fragment and every error message. Replies are built by joining these
// constant fragments with the request's command text; nothing inserted is
// escaped, and clients rely on these bytes exactly.
#pragma once

#include "host/HostString.h"

namespace QorSocketApi {
namespace wire {

// A request packet is complete when its text ends with this tag.
constexpr char kEndTag[] = "</command>";

// Request "type" attribute values.
constexpr char kTypeNoBlock[] = "noblock";
constexpr char kTypeHandshake[] = "handshake";

// Handshake keywords, the one protocol version, and the control commands.
constexpr char kVersionKeyword[] = "version";
constexpr char kClientIdKeyword[] = "pleq";
constexpr char kSupportedVersion[] = "v1.0";
constexpr char kKill[] = "Kill";
constexpr char kQuery[] = "Query";

// Reply fragments.
constexpr char kResultStart[] = "<result type='res' command='";
constexpr char kSuccessEnd[] = "'><element>Success!</element></result>";
constexpr char kClientIdMiddle[] = "'> \t\t\t\t\t\t   <element name='pleq' valtype='str'>";
constexpr char kClientIdEnd[] = "</element></result>";
constexpr char kErrorMiddle[] = "'> <errMsg>";
constexpr char kErrorEnd[] = "</errMsg> </result>\n";
constexpr char kAckStart[] = "<result type='ack' command='";
constexpr char kAckEnd[] = "'></result>\n";
constexpr char kOpeningEnd[] = "'>\n";
constexpr char kResultClosing[] = "</result>\n";
constexpr char kErrorLineStart[] = "<errMsg>";
constexpr char kErrorLineEnd[] = "</errMsg>\n";

// Error messages of the handshake.
constexpr char kVersionFirst[] = "Protocol Version Number has to be sent before sending any commands!";
constexpr char kVersionUnsupportedStart[] = "Version Number ";
constexpr char kVersionUnsupportedEnd[] = " is not supported. Please use a valid protocol version.";
constexpr char kRegisterFirst[] = "Client should register with the server before sending any commands!";
constexpr char kIdMissing[] = "Client should send an ID to register with the server.";
constexpr char kVersionAlreadySet[] = "Protocol Version Number has already been set! It cannot be changed now.";
constexpr char kIdAlreadySet[] = "pleq ID has already been set! It cannot be changed now.";
constexpr char kInvalidHandshake[] = "Invalid handshake command.";
// Error messages of request intake.
constexpr char kNotACommand[] = "Request is not a well-formed command element.";
constexpr char kTooLongStart[] = "Request is too long: a request may hold at most ";
constexpr char kTooLongEnd[] = " bytes.";
// Error lines of a command that was not evaluated, or whose reply was not sent.
constexpr char kInterpreterGone[] = "The host's interpreter has gone away: the command was not evaluated.";
constexpr char kCancelledBeforeStart[] = "The command was cancelled before it ran.";
constexpr char kReplyTooLargeStart[] = "The reply of ";
constexpr char kReplyTooLargeMiddle[] = " bytes is larger than the ";
constexpr char kReplyTooLargeEnd[] = " bytes this host sends at most.";
// The refusal of a client the host does not let in; it says nothing of the policy.
constexpr char kNotAllowed[] = "This client is not allowed to connect here.";

}  // namespace wire

// "<result type='res' command='" + command + "'><element>Success!</element></result>"
HostString successReply(const HostString& command);
// The answer to "pleq" alone: the registered identifier.
HostString clientIdReply(const HostString& command, const HostString& id);
// Logs message as a status message, then returns the error reply for command.
HostString makeErrorReply(HostString message, HostString command);
// "<result type='ack' command='" + command + "'></result>\n"
HostString acknowledgement(const HostString& command);
// "<result type='res' command='" + command + "'>\n"
HostString resultOpening(const HostString& command);
// "<errMsg>" + text + "</errMsg>\n": the line that marks a failed evaluation.
HostString evaluationErrorLine(const char* text);
// The result reply of a command that was not evaluated, or whose reply could
// not go: its opening, one error line with text, the closing.
HostString failedResultReply(const HostString& command, const char* text);

}  // namespace QorSocketApi
