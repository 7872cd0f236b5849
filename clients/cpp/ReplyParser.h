// Reading the host's replies and writing requests.
//
// The host builds its replies by joining fixed fragments with the command
// text and the reported values, none of them escaped, so a reply is often not
// well-formed XML. The reader therefore never uses an XML parser: it knows
// the command text it sent and walks the fixed fragments around it. A reply
// carries no length, so bytes are one reply only when they form a whole reply
// up to their last byte (docs/protocol.md, "Reading replies", has the rule
// for values that hold reply fragments). The host's socket turns every "\n" into "\r\n" on the way out; the
// reader undoes that in every text it returns.
//
// All functions here are pure and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "UlvoResult.h"

namespace ulvo {

enum class ReplyKind {
    Success,          // a handshake step was accepted
    ClientId,         // the registered identifier (answer to "pleq" alone)
    Refusal,          // an error reply: text holds the host's message
    Acknowledgement,  // a non-blocking command was accepted, or it is still running
    Result,           // the result of an evaluated script
};

struct Reply {
    ReplyKind kind = ReplyKind::Refusal;
    // The "command" attribute; for an error reply to an unreadable request it is empty.
    std::string command;
    // Refusal: the message. ClientId: the identifier. Empty otherwise.
    std::string text;
    // Kind Result only.
    ulvo::Result result;
};

// Where a received byte stream stands.
struct ReplyScan {
    enum Status { Incomplete, Complete, Unreadable };
    Status status = Incomplete;
    std::size_t length = 0;  // Complete: the reply's length, all of the bytes scanned
    Reply reply;             // Complete only
    std::string problem;     // Unreadable: what did not fit
};

// Reads bytes, all those received for one request, as its reply: Complete
// when they form one whole reply, Incomplete while more bytes could make
// them one, Unreadable when no more bytes can. resultCommand is the command
// whose result or handshake answer is expected; ackCommand the one whose
// acknowledgement may come instead (for a "Query" the acknowledgement names
// "Query" while the result names the submitted script).
ReplyScan scanReply(std::string_view bytes, std::string_view resultCommand, std::string_view ackCommand);

// Like scanReply, for a "Query" whose result may be that of any command (one
// that another connection submitted): the command attribute is not known, so
// each place where it could end is tried, the first that makes a whole reply winning.
ReplyScan scanAnyResult(std::string_view bytes, std::string_view ackCommand);

// Parses bytes as exactly one reply to sentCommand (the result, an error
// reply or an acknowledgement of it). Throws ProtocolError ("unreadable
// reply ...") carrying bytes when they are not one whole reply.
Reply parseReply(std::string_view bytes, std::string_view sentCommand);

// text with "&", "<" and ">" escaped, and "\r" written as a character
// reference so that the host's line-end handling leaves it alone.
std::string escapeForRequest(std::string_view text);

// What the host can carry: XML forbids control characters other than tab,
// line feed and carriage return even as references. Returns an empty text
// when text is fine, otherwise why it is not.
std::string unsendableReason(std::string_view text);

// Request texts.
std::string handshakeRequest(std::string_view text);
std::string blockingRequest(std::string_view script);
std::string nonBlockingRequest(std::string_view script);

}  // namespace ulvo
