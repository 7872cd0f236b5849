#include "network/RequestHandler.h"

#include <string>

#include "host/MessageReporter.h"
#include "host/ThreadCheck.h"
#include "host/TokenParser.h"
#include "network/CommandExecution.h"
#include "wire/RequestText.h"
#include "wire/WireMessages.h"
#include "network/NetworkState.h"
#include "network/PacketFraming.h"
#include "network/Sessions.h"

namespace QorSocketApi {
namespace {

bool isEmpty(const HostString& text) { return text.compare("", 1) == 0; }

void sendError(ApiConnection& connection, const char* message, const HostString& command) {
    sendReply(connection, makeErrorReply(message, command));
}

// The handshake decision; the first check that matches decides. Tokens are
// taken from a work copy, so command stays as received for every reply.
void decide(ApiConnection& connection, const HostString& command, bool isHandshake, bool nonBlocking) {
    // A session needs neither handshake of version 1.0 and changes neither.
    if (isHandshake && asksForSession(command)) return openSession(connection, command);
    const bool registered = !isEmpty(protocolVersion) && !isEmpty(clientId);
    // The common case, a registered client's command, needs no tokens.
    if (registered && !isHandshake) {
        // The held request sits in connection.waiting, which makes mayServe false, so later
        // packets of this connection stay behind it in order.
        if (mustWaitForEvaluations(command, nonBlocking)) {
            connection.waiting = ApiConnection::WaitingRequest{command, nonBlocking};
            return connections().hold(connection);
        }
        return executeCommand(connection, command, nonBlocking);
    }
    HostString work(command);

    if (isEmpty(protocolVersion)) {
        if (!isHandshake || isEmpty(work)) return sendError(connection, wire::kVersionFirst, command);
        // Each takeToken cuts its token off the front of work, so the second call sees only what
        // follows the keyword.
        const HostString keyword = TokenParser::takeToken(work, ' ', HostString(""));
        const HostString version = TokenParser::takeToken(work, '<', HostString(""));
        if (keyword.compare(wire::kVersionKeyword, 1) != 0 || isEmpty(version)) {
            return sendError(connection, wire::kVersionFirst, command);
        }
        // protocolVersion changes only on a match; after another version it stays empty, and the
        // client may try again on the same connection.
        if (version.compare(wire::kSupportedVersion, 1) == 0) {
            protocolVersion = version;
            return sendReply(connection, successReply(command));
        }
        const HostString message = wire::kVersionUnsupportedStart + version + wire::kVersionUnsupportedEnd;
        return sendReply(connection, makeErrorReply(message, command));
    }

    if (isEmpty(clientId)) {
        if (!isHandshake || isEmpty(work)) return sendError(connection, wire::kRegisterFirst, command);
        const HostString keyword = TokenParser::takeToken(work, ' ', HostString(""));
        // A client that repeats the version step is told that it is set, whatever version it
        // names.
        if (keyword.compare(wire::kVersionKeyword, 1) == 0) {
            return sendError(connection, wire::kVersionAlreadySet, command);
        }
        if (keyword.compare(wire::kClientIdKeyword, 1) == 0) {
            const HostString id = TokenParser::takeToken(work, '<', HostString(""));
            if (isEmpty(id)) return sendError(connection, wire::kIdMissing, command);
            clientId = id;
            return sendReply(connection, successReply(command));
        }
        return sendError(connection, wire::kRegisterFirst, command);
    }

    // Only handshakes come this far, since a registered client's commands have returned above.
    if (isEmpty(work)) return sendError(connection, wire::kInvalidHandshake, command);
    const HostString keyword = TokenParser::takeToken(work, ' ', HostString(""));
    if (keyword.compare(wire::kVersionKeyword, 1) == 0) {
        return sendError(connection, wire::kVersionAlreadySet, command);
    }
    if (keyword.compare(wire::kClientIdKeyword, 1) == 0) {
        const HostString id = TokenParser::takeToken(work, '<', HostString(""));
        // The identifier keyword without a value asks for the stored identifier; with a value it
        // is refused, even when the value is the same.
        if (isEmpty(id)) return sendReply(connection, clientIdReply(command, clientId));
        return sendError(connection, wire::kIdAlreadySet, command);
    }
    sendError(connection, wire::kInvalidHandshake, command);
}

// The oversized text is still in the buffer and getpkt would report it again, so both branches
// close the connection after the reply.
void refuseTooLong(ApiConnection& connection) {
    if (connection.session) {
        refuseLongSessionRequest(connection);
        return closeAfterReply(connection);
    }
    const HostString message = wire::kTooLongStart +
                               HostString(std::to_string(maxPacketSize.load(std::memory_order_relaxed)).c_str()) +
                               wire::kTooLongEnd;
    // The reply names no command, as the packet was never taken or parsed.
    sendReply(connection, makeErrorReply(message, ""));
    closeAfterReply(connection);
}

}  // namespace

void handlePacket(ApiConnection& connection, const HostString& packet) {
    if (connection.session) return handleSessionPacket(connection, packet);
    const RequestText request = parseRequest(packet);
    if (!request.wellFormed) {
        sendError(connection, wire::kNotACommand, "");
        return;
    }
    ULVO_MESSAGE().status("\n\n******       Command is  =  %s        ************\n", request.command.c_str());
    decide(connection, request.command, request.handshake, request.nonBlocking);
}

void handleRequest(ApiConnection& connection) {
    QORSOCKETAPI_CHECK_THREAD(onNetworkThread(), "network thread");
    if (connection.closed() || connection.draining()) return;
    HostString packet;
    const long result = getpkt(connection, packet);
    if (result == kPacketIncomplete) return;
    if (result == kPacketTooLong) return refuseTooLong(connection);
    if (result == kNoPacket) {
        MessageReporter::debug("SocketApiUtils::Received -1 from getpkt, pkt:%s\n", "");
        return closeAtEnd(connection);
    }
    handlePacket(connection, packet);
}

}  // namespace QorSocketApi
