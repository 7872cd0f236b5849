#include "host/XmlReader.h"

#include <expat.h>

#include <random>

namespace QorSocketApi {
namespace {

struct ParseState {
    XML_Parser parser = nullptr;
    XmlElement* root = nullptr;
    std::string* rootName = nullptr;
    std::map<std::string, std::string>* rootAttributes = nullptr;
    std::string* rootText = nullptr;
    int depth = 0;
    bool refused = false;
};

void refuse(ParseState* state) {
    state->refused = true;
    XML_StopParser(state->parser, XML_FALSE);
}

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** attributes) {
    auto* state = static_cast<ParseState*>(data);
    if (state->depth++ != 0) return;
    *state->rootName = name;
    for (const XML_Char** attribute = attributes; attribute[0] != nullptr; attribute += 2) {
        (*state->rootAttributes)[attribute[0]] = attribute[1];
    }
}

void XMLCALL onEnd(void* data, const XML_Char* /*name*/) {
    static_cast<ParseState*>(data)->depth--;
}

void XMLCALL onText(void* data, const XML_Char* text, int length) {
    auto* state = static_cast<ParseState*>(data);
    if (state->depth == 1) state->rootText->append(text, static_cast<size_t>(length));
}

void XMLCALL onDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    refuse(static_cast<ParseState*>(data));
}

void XMLCALL onEntity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                      const XML_Char*, const XML_Char*, const XML_Char*) {
    refuse(static_cast<ParseState*>(data));
}

// One hash salt for every parser of the process, drawn once: expat would
// otherwise call getrandom() for each request's parser.
unsigned long processSalt() {
    static const unsigned long salt = [] {
        std::random_device device;
        unsigned long value = (static_cast<unsigned long>(device()) << 32) ^ device();
        return value == 0 ? 1UL : value;
    }();
    return salt;
}

// Owns an expat parser for the length of one parse.
struct ParserHandle {
    XML_Parser parser = XML_ParserCreate("UTF-8");
    ParserHandle() {
        if (parser != nullptr) XML_SetHashSalt(parser, processSalt());
    }
    ~ParserHandle() {
        if (parser != nullptr) XML_ParserFree(parser);
    }
};

}  // namespace

const char* XmlElement::attribute(const char* name) const {
    if (name == nullptr) return nullptr;
    const auto found = attributes_.find(name);
    return found == attributes_.end() ? nullptr : found->second.c_str();
}

std::shared_ptr<XmlElement> XmlReader::parse(const HostString& text, bool /*flag*/) {
    if (text.c_str() == nullptr) return nullptr;
    ParserHandle handle;
    if (handle.parser == nullptr) return nullptr;
    auto element = std::make_shared<XmlElement>();
    ParseState state;
    state.parser = handle.parser;
    state.rootName = &element->name_;
    state.rootAttributes = &element->attributes_;
    state.rootText = &element->text_;
    XML_SetUserData(handle.parser, &state);
    XML_SetElementHandler(handle.parser, onStart, onEnd);
    XML_SetCharacterDataHandler(handle.parser, onText);
    XML_SetStartDoctypeDeclHandler(handle.parser, onDoctype);
    XML_SetEntityDeclHandler(handle.parser, onEntity);
    XML_SetParamEntityParsing(handle.parser, XML_PARAM_ENTITY_PARSING_NEVER);

    const XML_Status status =
        XML_Parse(handle.parser, text.c_str(), static_cast<int>(text.length()), XML_TRUE);
    if (status != XML_STATUS_OK || state.refused || element->name_.empty()) return nullptr;
    return element;
}

}  // namespace QorSocketApi
