// Request intake and the handshake: every readable event of a connection
// hands each complete packet to one request, answered on the same connection.
#pragma once

#include "host/HostString.h"
#include "network/Connections.h"

namespace QorSocketApi {

// Handles the connection's next request: takes one complete packet, parses
// and logs it, enforces the handshake (protocol version, then client
// identifier) and hands a registered client's commands to executeCommand. At
// the end of the client's input, closes the connection. Network thread.
void handleRequest(ApiConnection& connection);

// Handles one packet (its text, end tag included) that came on connection.
void handlePacket(ApiConnection& connection, const HostString& packet);

}  // namespace QorSocketApi
