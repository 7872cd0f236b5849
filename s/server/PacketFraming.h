// Packet framing on a client connection: requests end with "</command>";
// a reply is its text, written in one piece and flushed.
#pragma once

#include <tcl.h>

#include "host/HostString.h"
#include "server/Connections.h"

namespace QorSocketApi {

// Results of getpkt besides a packet's length minus one.
constexpr int kNoPacket = -1;         // end of file (or a read error) and nothing left to hand over
constexpr int kPacketIncomplete = -2; // no complete packet yet: wait for the next readable event
constexpr int kPacketTooLong = -3;    // the text exceeds the packet limit: refuse and close

// Takes in whatever the channel holds now, without waiting, into the
// connection's pending text. Never blocks.
void readAvailable(ApiConnection& connection);
// Reads and throws away whatever the channel holds now, without waiting.
void discardAvailable(ApiConnection& connection);

// Hands over the first complete packet of the connection, reading from the
// channel first when mayRead is set and no complete packet is pending.
// Returns the packet's length minus one with packet set to its text (end tag
// included), or one of the codes above. Packets sent back to back come out
// one per call, in the order received. A partial packet left at end of file is
// dropped with a status message.
int getpkt(ApiConnection& connection, HostString& packet, bool mayRead);

// Writes text to channel in one write and flushes it. Returns 0 when the text
// was written or was empty, -1 (with an error message) when the write fell
// short. The interpreter takes no part in the write.
int putpkt(Tcl_Interp* interp, Tcl_Channel channel, const HostString& text);

}  // namespace QorSocketApi
