#include "TerminalText.h"

#include <algorithm>
#include <cstdio>

namespace ulvo_cli {

int utf8CharacterLength(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80) return 1;
    int length = 0;
    unsigned code = 0;
    unsigned minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, minimum = 0x80, code = lead & 0x1Fu;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, minimum = 0x800, code = lead & 0x0Fu;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, minimum = 0x10000, code = lead & 0x07u;
    } else {
        return 0;
    }
    const int present = static_cast<int>(std::min<std::size_t>(text.size(), static_cast<std::size_t>(length)));
    for (int i = 1; i < present; ++i) {
        const auto next = static_cast<unsigned char>(text[static_cast<std::size_t>(i)]);
        if ((next & 0xC0) != 0x80) return 0;
        code = (code << 6) | (next & 0x3Fu);
    }
    // Overlong forms and surrogates are refused by their first two bytes
    // already, so a cut character is judged as soon as it can be.
    if (present < length) {
        if (present >= 2) {
            const auto second = static_cast<unsigned char>(text[1]);
            if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second >= 0xA0) ||
                (lead == 0xF0 && second < 0x90) || lead > 0xF4 || (lead == 0xF4 && second >= 0x90)) {
                return 0;
            }
        }
        return -1;
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

namespace {


void appendByte(std::string& out, const char* format, unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, format, value);
    out += text;
}

// Appends the visible form of text; returns how many bytes at its end it
// left, the start of a character cut off there (only when holdCut).
std::size_t appendVisible(std::string& out, std::string_view text, bool keepLayout, bool holdCut) {
    std::size_t at = 0;
    while (at < text.size()) {
        const std::string_view rest = text.substr(at);
        const int length = utf8CharacterLength(rest);
        if (length < 0 && holdCut) return rest.size();
        if (length <= 0) {
            appendByte(out, "\\x%02x", static_cast<unsigned char>(rest[0]));
            ++at;
            continue;
        }
        const auto first = static_cast<unsigned char>(rest[0]);
        if (length == 1) {
            if ((first < 0x20 && !(keepLayout && (first == '\n' || first == '\t'))) || first == 0x7F) {
                out += '^';
                out += static_cast<char>(first ^ 0x40);
            } else {
                out += rest[0];
            }
        } else if (first == 0xC2 && static_cast<unsigned char>(rest[1]) < 0xA0) {
            appendByte(out, "\\u%04x", static_cast<unsigned char>(rest[1]));
        } else {
            out.append(rest.substr(0, static_cast<std::size_t>(length)));
        }
        at += static_cast<std::size_t>(length);
    }
    return 0;
}

}  // namespace

std::string visibleText(std::string_view text, bool keepLayout) {
    std::string out;
    out.reserve(text.size());
    appendVisible(out, text, keepLayout, false);
    return out;
}

std::string StreamEscaper::next(std::string_view piece) {
    std::string joined;
    if (!pending_.empty()) {
        joined = pending_ + std::string(piece);
        piece = joined;
    }
    std::string out;
    out.reserve(piece.size());
    const std::size_t left = appendVisible(out, piece, true, true);
    pending_.assign(piece.substr(piece.size() - left));
    return out;
}

std::string StreamEscaper::finish() {
    std::string out;
    appendVisible(out, pending_, true, false);
    pending_.clear();
    return out;
}

}  // namespace ulvo_cli
