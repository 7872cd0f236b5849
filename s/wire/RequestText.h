// A request packet as the protocol reads it: one `command` element, whose
// `type` attribute says what kind of request it is and whose text is the
// command. Plain code on bytes, any thread.
#pragma once

#include <memory>

#include "host/HostString.h"
#include "host/XmlReader.h"

namespace QorSocketApi {

struct RequestText {
    bool wellFormed = false;   // false: not a well-formed command element (nothing else is set)
    bool handshake = false;    // type='handshake'
    bool nonBlocking = false;  // type='noblock'; any other type, or none, is an ordinary command
    HostString command;        // the element's text, entities decoded
    // The element itself, for the attributes of a session's request.
    std::shared_ptr<XmlElement> element;
};

// Reads one packet (end tag included).
RequestText parseRequest(const HostString& packet);

}  // namespace QorSocketApi
