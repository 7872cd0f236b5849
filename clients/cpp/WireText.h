// The texts of the protocol as the client sees them: the request envelopes it
// writes and the fixed reply fragments it reads. The host writes "\n" as
// "\r\n", so the reply fragments carry "\r\n" wherever a reply has a line end.
#pragma once

namespace ulvo {
namespace wire {

// Requests: start tag, the escaped command text, end tag.
constexpr char kHandshakeStart[] = "<command type='handshake'>";
constexpr char kBlockingStart[] = "<command>";
constexpr char kNonBlockingStart[] = "<command type='noblock'>";
constexpr char kRequestEnd[] = "</command>";

// Handshake and control command texts.
constexpr char kVersionHandshake[] = "version v1.0";
constexpr char kClientIdKeyword[] = "pleq";
constexpr char kQuery[] = "Query";
constexpr char kKill[] = "Kill";

// Handshake refusals that mean "already done": a client that wants to go on may.
constexpr char kVersionAlreadySet[] = "Protocol Version Number has already been set! It cannot be changed now.";
constexpr char kIdAlreadySet[] = "pleq ID has already been set! It cannot be changed now.";
// The refusal after which the host closes the connection.
constexpr char kTooLongStart[] = "Request is too long";

// Reply fragments, in the order in which they follow the command text.
constexpr char kResultStart[] = "<result type='res' command='";
constexpr char kAckStart[] = "<result type='ack' command='";
constexpr char kSuccessEnd[] = "'><element>Success!</element></result>";
constexpr char kClientIdMiddle[] = "'> \t\t\t\t\t\t   <element name='pleq' valtype='str'>";
constexpr char kClientIdEnd[] = "</element></result>";
constexpr char kErrorMiddle[] = "'> <errMsg>";
constexpr char kErrorEnd[] = "</errMsg> </result>\r\n";
constexpr char kAckEnd[] = "'></result>\r\n";
constexpr char kOpeningEnd[] = "'>\r\n";

// Lines of a result reply's body.
constexpr char kElementStart[] = "<element name='";
constexpr char kValueTypeAttribute[] = "' valtype='";
constexpr char kStringType[] = "str'>";
constexpr char kIntegerType[] = "int'>";
constexpr char kListType[] = "list'>\r\n";
constexpr char kListEntryStart[] = "\t<element valtype='str'>";
constexpr char kElementEnd[] = "</element>\r\n";
constexpr char kErrorLineStart[] = "<errMsg>";
constexpr char kErrorLineAndClosing[] = "</errMsg>\r\n</result>\r\n";
constexpr char kResultClosing[] = "</result>\r\n";
constexpr char kLineEnd[] = "\r\n";

// Every reply starts with this and ends with one of the two below.
constexpr char kReplyStart[] = "<result type='";
constexpr char kReplyTail[] = "</result>";
constexpr char kReplyTailWithLineEnd[] = "</result>\r\n";

}  // namespace wire
}  // namespace ulvo
