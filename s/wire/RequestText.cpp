/*
 * Turns one packet into a RequestText through XmlReader; when the parse yields no element, the
 * defaults go back untouched, wellFormed false among them.
 */
#include "wire/RequestText.h"

#include <memory>

#include "host/XmlReader.h"
#include "wire/WireMessages.h"

namespace QorSocketApi {

RequestText parseRequest(const HostString& packet) {
    RequestText request;
    std::shared_ptr<XmlElement> element = XmlReader::parse(packet, true);
    if (!element) return request;
    request.wellFormed = true;
    const HostString type(element->attribute("type"));
    // A null type leaves both flags false, which makes it an ordinary command.
    if (type.c_str() != nullptr) {
        request.nonBlocking = type.compare(wire::kTypeNoBlock, 1) == 0;
        request.handshake = type.compare(wire::kTypeHandshake, 1) == 0;
    }
    request.command = HostString(element->text());
    request.element = element;
    return request;
}

}  // namespace QorSocketApi
