/*
 * Turns one XML text into an XmlElement that holds only the root's name, attributes and direct
 * text; child elements must be well-formed but are dropped. parse() takes the thread's expat
 * parser from fresh() and points a ParseState on its stack at the new element's fields. During
 * XML_Parse() expat calls the handlers, which fill those fields through that state. A DOCTYPE or
 * entity declaration stops the parse, and the half-filled element is discarded.
 */
#include "host/XmlReader.h"

#include <expat.h>

#include <random>

namespace QorSocketApi {
namespace {

// The handlers are free functions without access to XmlElement's private fields, so parse(), whose
// class is a friend, lends them pointers to those fields for the length of one call.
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
    // XML_FALSE makes the stop final: XML_Parse() then returns an error, not a suspended parse.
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
    // expat may split one run of text over several calls and does not terminate it, so each piece
    // is appended by length. With "hi" in the root, "no" in a child and "!" after that child, the
    // depths are 1, 2 and 1, and the text becomes "hi!".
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
        // Zero would leave expat to generate its own salt.
        return value == 0 ? 1UL : value;
    }();
    return salt;
}

// One parser per thread, reset for each document: creating and freeing a
// parser per request costs more than parsing a small request.
class ThreadParser {
public:
    ThreadParser() = default;
    ThreadParser(const ThreadParser&) = delete;
    ThreadParser& operator=(const ThreadParser&) = delete;
    ~ThreadParser() {
        if (parser_ != nullptr) XML_ParserFree(parser_);
    }

    // The parser, fresh for a new document (handlers cleared); null when
    // expat cannot allocate one.
    XML_Parser fresh() {
        if (parser_ == nullptr) {
            parser_ = XML_ParserCreate("UTF-8");
        } else if (XML_ParserReset(parser_, "UTF-8") != XML_TRUE) {
            XML_ParserFree(parser_);
            parser_ = XML_ParserCreate("UTF-8");
        }
        // A reset clears the salt too, so it is set again for each document, before parsing
        // starts.
        if (parser_ != nullptr) XML_SetHashSalt(parser_, processSalt());
        return parser_;
    }

private:
    XML_Parser parser_ = nullptr;
};

}  // namespace

const char* XmlElement::attribute(const char* name) const {
    // find() builds a std::string from name, which must not be null.
    if (name == nullptr) return nullptr;
    const auto found = attributes_.find(name);
    return found == attributes_.end() ? nullptr : found->second.c_str();
}

std::shared_ptr<XmlElement> XmlReader::parse(const HostString& text, bool /*flag*/) {
    if (text.c_str() == nullptr) return nullptr;
    thread_local ThreadParser threadParser;
    const XML_Parser parser = threadParser.fresh();
    if (parser == nullptr) return nullptr;
    auto element = std::make_shared<XmlElement>();
    ParseState state;
    state.parser = parser;
    state.rootName = &element->name_;
    state.rootAttributes = &element->attributes_;
    state.rootText = &element->text_;
    // The parser outlives state and still holds this pointer after the return; the reset in the
    // next fresh() clears it before any handler can run.
    XML_SetUserData(parser, &state);
    XML_SetElementHandler(parser, onStart, onEnd);
    XML_SetCharacterDataHandler(parser, onText);
    XML_SetStartDoctypeDeclHandler(parser, onDoctype);
    XML_SetEntityDeclHandler(parser, onEntity);
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);

    const XML_Status status =
        XML_Parse(parser, text.c_str(), static_cast<int>(text.length()), XML_TRUE);
    if (status != XML_STATUS_OK || state.refused || element->name_.empty()) return nullptr;
    return element;
}

}  // namespace QorSocketApi
