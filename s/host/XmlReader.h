// XmlReader and XmlElement: the host's XML reader, as the request handler uses it.
//
// parse() reads one XML text and returns a shared handle to its root element,
// or an empty handle when the text is not well-formed XML or declares a
// DOCTYPE or entities (no request needs one, and entity expansion is the
// classic way to exhaust a parser's memory). The caller rejects the request
// on an empty handle.
//
// Thread safety: parse() may run on several threads at once; one element is
// not to be shared between threads.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "host/HostString.h"

namespace QorSocketApi {

class XmlElement {
public:
    // The value of the named attribute, or nullptr when the element has none.
    const char* attribute(const char* name) const;
    // The element's own character content, entities decoded.
    const char* text() const { return text_.c_str(); }
    // The element's name.
    const char* name() const { return name_.c_str(); }

private:
    friend class XmlReader;
    std::string name_;
    std::map<std::string, std::string> attributes_;
    std::string text_;
};

class XmlReader {
public:
    // Parses text; flag is accepted for the host's interface and has no effect.
    static std::shared_ptr<XmlElement> parse(const HostString& text, bool flag);
};

}  // namespace QorSocketApi
