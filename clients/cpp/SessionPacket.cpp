#include "SessionPacket.h"

#include <expat.h>

#include <memory>

namespace ulvo {
namespace session_wire {
namespace {

// What the host's packets never exceed: a result holds elements that hold
// list entries, and an element has a few attributes. A packet beyond them is
// refused as soon as the parser meets it, before it can make the tree large
// (a million attributes) or deep enough that freeing it would exhaust the stack.
constexpr std::size_t kMaxDepth = 8;
constexpr std::size_t kMaxAttributes = 16;

// The tree being built: the path of open elements, from the root.
struct Builder {
    // Borrowed from parsePacket(), which frees it; the callbacks need it to stop the parse.
    XML_Parser parser = nullptr;
    std::optional<Node> root;
    // These point into root and into the children vectors, so a node must be in its final place
    // before its address is pushed here.
    std::vector<Node*> open;
    std::string problem;
};

// The first reason is kept, because expat may still call a handler after the stop.
void stop(Builder* builder, const char* why) {
    if (builder->problem.empty()) builder->problem = why;
    XML_StopParser(builder->parser, XML_FALSE);
}

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** attributes) {
    auto* builder = static_cast<Builder*>(data);
    if (!builder->problem.empty()) return;
    if (builder->open.size() >= kMaxDepth) return stop(builder, "a packet nests its elements too deep");
    Node node;
    node.name = name;
    for (const XML_Char** attribute = attributes; attribute[0] != nullptr; attribute += 2) {
        if (node.attributes.size() == kMaxAttributes) return stop(builder, "an element has too many attributes");
        node.attributes.emplace_back(attribute[0], attribute[1]);
    }
    if (builder->open.empty()) {
        builder->root = std::move(node);
        builder->open.push_back(&*builder->root);
    } else {
        // The parent's children never move while the child is open: only the
        // open child itself gets children until it ends.
        std::vector<Node>& siblings = builder->open.back()->children;
        siblings.push_back(std::move(node));
        builder->open.push_back(&siblings.back());
    }
}

void XMLCALL onEnd(void* data, const XML_Char*) {
    auto* builder = static_cast<Builder*>(data);
    if (!builder->problem.empty() || builder->open.empty()) return;
    Node* node = builder->open.back();
    builder->open.pop_back();
    if (node->attribute("encoding") == "base64") {
        std::optional<std::string> decoded = decodeBase64(node->text);
        if (!decoded) return stop(builder, "a text marked base64 is not base64");
        node->text = std::move(*decoded);
    }
}

void XMLCALL onText(void* data, const XML_Char* text, int length) {
    auto* builder = static_cast<Builder*>(data);
    if (builder->problem.empty() && !builder->open.empty()) builder->open.back()->text.append(text, static_cast<std::size_t>(length));
}

// The host never sends a document type: one in a packet is refused, so that
// no entity declaration can make a short line expand.
void XMLCALL onDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    stop(static_cast<Builder*>(data), "a packet holds a document type declaration");
}

struct ParserFree {
    void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

int base64Digit(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Looks over a line before the parser does: the parser builds all of an
// element's attributes before it reports the element, so a million of them
// would cost far more memory than the line itself. The host writes quotes
// only around attribute values (in texts it writes &apos; and &quot;) and
// sends no comments, CDATA, declarations or processing instructions, so
// counting the quoted values of each tag is exact for its packets. Why the
// line is refused, or empty.
const char* refusedBeforeParsing(std::string_view line) {
    bool inTag = false;
    char quote = 0;
    std::size_t values = 0;
    for (std::size_t at = 0; at < line.size(); ++at) {
        const char c = line[at];
        if (quote != 0) {
            if (c == quote) quote = 0;
        } else if (!inTag) {
            if (c != '<') continue;
            if (at + 1 < line.size() && (line[at + 1] == '!' || line[at + 1] == '?')) {
                return "a packet holds markup the host never sends (<! or <?)";
            }
            inTag = true;
            values = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
            if (++values > kMaxAttributes) return "an element has too many attributes";
        } else if (c == '>') {
            inTag = false;
        }
    }
    return "";
}

}  // namespace

std::string Node::attribute(std::string_view key) const {
    for (const auto& [attributeName, value] : attributes) {
        if (attributeName == key) return value;
    }
    return {};
}

bool Node::hasAttribute(std::string_view key) const {
    for (const auto& attribute : attributes) {
        if (attribute.first == key) return true;
    }
    return false;
}

const Node* Node::child(std::string_view childName) const {
    for (const Node& node : children) {
        if (node.name == childName) return &node;
    }
    return nullptr;
}

std::optional<Node> parsePacket(std::string_view line, std::string* problem) {
    if (const char* refused = refusedBeforeParsing(line); *refused != '\0') {
        *problem = refused;
        return std::nullopt;
    }
    std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate("UTF-8"));
    if (!parser) {
        *problem = "cannot make an XML parser";
        return std::nullopt;
    }
    Builder builder;
    builder.parser = parser.get();
    XML_SetUserData(parser.get(), &builder);
    XML_SetElementHandler(parser.get(), onStart, onEnd);
    XML_SetCharacterDataHandler(parser.get(), onText);
    XML_SetStartDoctypeDeclHandler(parser.get(), onDoctype);
    // XML_Parse takes an int length: a packet over 2 GiB goes in pieces.
    constexpr std::size_t kPiece = std::size_t{1} << 30;
    bool parsed = true;
    do {
        const std::string_view piece = line.substr(0, kPiece);
        line.remove_prefix(piece.size());
        parsed = XML_Parse(parser.get(), piece.data(), static_cast<int>(piece.size()), line.empty()) == XML_STATUS_OK;
    } while (parsed && !line.empty());
    if (!builder.problem.empty()) {
        *problem = builder.problem;
        return std::nullopt;
    }
    if (!parsed || !builder.root) {
        *problem = std::string("not a well-formed packet: ") + XML_ErrorString(XML_GetErrorCode(parser.get()));
        return std::nullopt;
    }
    return std::move(builder.root);
}

std::optional<std::string> decodeBase64(std::string_view text) {
    // Empty text passes this test and decodes to no bytes.
    if (text.size() % 4 != 0) return std::nullopt;
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t at = 0; at < text.size(); at += 4) {
        unsigned quad = 0;
        int padding = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            const char c = text[at + i];
            int digit = 0;
            // Padding counts only as the third or fourth character of the last group; any other
            // '=' falls through to base64Digit() and is refused.
            if (c == '=' && at + 4 == text.size() && i >= 2) {
                ++padding;
            } else {
                if (padding > 0) return std::nullopt;  // a digit after padding
                digit = base64Digit(c);
                if (digit < 0) return std::nullopt;
            }
            quad = (quad << 6) | static_cast<unsigned>(digit);
        }
        // "QQ==" gives the digits 16, 16, 0, 0, so quad is 0x410000 and, with padding 2, the
        // single byte 0x41 ("A") comes out.
        bytes += static_cast<char>((quad >> 16) & 0xFF);
        if (padding < 2) bytes += static_cast<char>((quad >> 8) & 0xFF);
        if (padding < 1) bytes += static_cast<char>(quad & 0xFF);
    }
    return bytes;
}

std::string durationText(std::chrono::milliseconds span) {
    const long long ms = span.count();
    std::string text = std::to_string(ms / 1000);
    if (ms % 1000 != 0) {
        // Adding 1000 keeps the leading zeros: 1050 ms leaves 50, which becomes "1050", then
        // "050", then "05", for "1.05 s".
        std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
        while (fraction.back() == '0') fraction.pop_back();
        text += "." + fraction;
    }
    return text + " s";
}

}  // namespace session_wire
}  // namespace ulvo
