// TokenParser: the host's token parser, as the handshake uses it.
#pragma once

#include "host/HostString.h"

namespace QorSocketApi {

class TokenParser {
public:
    // Returns the characters of source before the first delimiter and removes
    // them, and the delimiter, from source. When the delimiter does not occur,
    // returns all of source and leaves source empty. A leading delimiter
    // yields an empty token. The third argument is accepted for the host's
    // interface and has no effect.
    static HostString takeToken(HostString& source, char delimiter, HostString unused);
};

}  // namespace QorSocketApi
