// Packet framing on a client connection: a request ends with "</command>";
// a reply is its text, sent whole.
#pragma once

#include <string>

#include "host/HostString.h"
#include "network/Connections.h"

namespace QorSocketApi {

// Results of getpkt besides a packet's length minus one.
constexpr long kNoPacket = -1;          // end of file (or a read error) and nothing left to hand over
constexpr long kPacketIncomplete = -2;  // no complete packet yet: wait for more input
constexpr long kPacketTooLong = -3;     // the text exceeds the packet limit: refuse and close

// True when the connection has something to hand over: a complete packet, a
// text over the limit, or the end of its input; never before the start of
// its input has been judged ours.
bool requestWaiting(ApiConnection& connection);

// True when more of the client's input is to be read now: nothing is pending
// to send, no complete packet waits (or the start of the input is not
// settled yet), and the text is within the limit (or the connection is
// refused and what comes is thrown away).
bool wantsInput(ApiConnection& connection);

// True when the connection's next request may be handled now: no reply of it
// is pending or being evaluated, and it is neither refused nor closing.
bool mayServe(const ApiConnection& connection);

// Hands over the first complete packet of the connection, without reading.
// Returns the packet's length minus one with packet set to its text (end tag
// included, line ends translated), or one of the codes above. Packets sent back to back come out
// one per call, in the order received. A partial packet left at end of file is
// dropped with a status message.
long getpkt(ApiConnection& connection, HostString& packet);

// Sends wire text on the connection: what the socket takes now goes at once, the
// rest as the client reads. Returns 0 when the text was sent or queued (or
// was empty), -1 (with an error message) when the socket failed.
int putpkt(ApiConnection& connection, std::string text);

// putpkt of a reply built from the wire texts, each line feed sent as CR LF;
// a failure is reported by putpkt.
void sendReply(ApiConnection& connection, const HostString& text);

}  // namespace QorSocketApi
