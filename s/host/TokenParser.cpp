/*
 * Cuts the text before the first delimiter off the caller's string.
 */
#include "host/TokenParser.h"

namespace QorSocketApi {

HostString TokenParser::takeToken(HostString& source, char delimiter, HostString /*unused*/) {
    const std::string& text = source.str();
    const size_t at = text.find(delimiter);
    if (at == std::string::npos) {
        HostString token(text.data(), text.size());
        source = "";
        return token;
    }
    HostString token(text.data(), at);
    // text refers into source, so the token is copied before source changes; "a,b" leaves "b".
    source = HostString(text.data() + at + 1, text.size() - at - 1);
    return token;
}

}  // namespace QorSocketApi
