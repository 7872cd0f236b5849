/*
 * Builds the version 1.0 replies by joining constant fragments around the request's command text,
 * which goes in as it came, with no escaping. failedResultReply is put together from resultOpening
 * and evaluationErrorLine, so a change to either changes it too. makeErrorReply also logs its
 * message before it returns the reply.
 */
#include "wire/WireMessages.h"

#include "host/MessageReporter.h"

namespace QorSocketApi {

HostString successReply(const HostString& command) {
    return wire::kResultStart + command + wire::kSuccessEnd;
}

HostString clientIdReply(const HostString& command, const HostString& id) {
    return wire::kResultStart + command + wire::kClientIdMiddle + id + wire::kClientIdEnd;
}

HostString makeErrorReply(HostString message, HostString command) {
    ULVO_MESSAGE().status("%s \n", message.c_str() != nullptr ? message.c_str() : "");
    return wire::kResultStart + command + wire::kErrorMiddle + message + wire::kErrorEnd;
}

HostString acknowledgement(const HostString& command) {
    return wire::kAckStart + command + wire::kAckEnd;
}

HostString resultOpening(const HostString& command) {
    return wire::kResultStart + command + wire::kOpeningEnd;
}

HostString failedResultReply(const HostString& command, const char* text) {
    return resultOpening(command) + evaluationErrorLine(text) + wire::kResultClosing;
}

HostString evaluationErrorLine(const char* text) {
    // A null text gives an empty error line.
    return wire::kErrorLineStart + HostString(text != nullptr ? text : "") + wire::kErrorLineEnd;
}

}  // namespace QorSocketApi
