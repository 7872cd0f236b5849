#include "wire/WireText.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace QorSocketApi {
namespace {

// A three-byte surrogate starting at p (ED A0..BF xx): its value, or 0.
unsigned surrogateAt(const unsigned char* p, const unsigned char* end) {
    if (end - p < 3 || p[0] != 0xED || (p[1] & 0xE0) != 0xA0 || (p[2] & 0xC0) != 0x80) return 0;
    return 0xD000u | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
}

// The first byte at or after p that may need a change on the way out (a line
// feed, or the lead byte of Tcl's NUL or of a surrogate), or end. Replies are
// mostly plain text, so this is the loop that counts: sixteen bytes a step
// where the processor allows it.
const unsigned char* findSpecial(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
    const __m128i lineFeed = _mm_set1_epi8('\n');
    const __m128i nulLead = _mm_set1_epi8(static_cast<char>(0xC0));
    const __m128i surrogateLead = _mm_set1_epi8(static_cast<char>(0xED));
    while (end - p >= 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, lineFeed), _mm_cmpeq_epi8(chunk, nulLead)),
                                          _mm_cmpeq_epi8(chunk, surrogateLead));
        const int mask = _mm_movemask_epi8(hits);
        if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    while (p < end && *p != '\n' && *p != 0xC0 && *p != 0xED) ++p;
    return p;
}

}  // namespace

namespace {

// Crlf is a template argument so that the reply path's loop stays as lean
// as it was before the session form shared it.
template <bool crlf>
void appendTclText(const char* data, std::size_t length, std::string& out) {
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    const unsigned char* end = p + length;
    while (p < end) {
        // Copy the longest run that needs no change at once.
        const unsigned char* run = findSpecial(p, end);
        out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(run - p));
        p = run;
        if (p >= end) break;
        if (*p == '\n') {
            if (crlf) {
                out.append("\r\n", 2);
            } else {
                out.push_back('\n');
            }
            ++p;
            continue;
        }
        if (p[0] == 0xC0 && end - p >= 2 && p[1] == 0x80) {
            out.push_back('\0');
            p += 2;
            continue;
        }
        const unsigned high = surrogateAt(p, end);
        if (high == 0) {
            out.push_back(static_cast<char>(*p++));
            continue;
        }
        const unsigned low = high < 0xDC00 ? surrogateAt(p + 3, end) : 0;
        if (low >= 0xDC00) {
            const unsigned code = 0x10000u + ((high - 0xD800u) << 10) + (low - 0xDC00u);
            out.push_back(static_cast<char>(0xF0 | (code >> 18)));
            out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
            p += 6;
        } else {
            out.append("\xEF\xBF\xBD");
            p += 3;
        }
    }
}

}  // namespace

void appendTclAsWireText(const char* data, std::size_t length, std::string& out) {
    appendTclText<true>(data, length, out);
}

void appendTclAsUtf8(const char* data, std::size_t length, std::string& out) {
    appendTclText<false>(data, length, out);
}

std::string wireText(std::string text) {
    if (text.find('\n') == std::string::npos) return text;
    std::string out;
    out.reserve(text.size() + text.size() / 16 + 2);
    for (char c : text) {
        if (c == '\n') out.push_back('\r');
        out.push_back(c);
    }
    return out;
}

void translateLineEnds(std::string& text) {
    if (text.find('\r') == std::string::npos) return;
    std::size_t to = 0;
    for (std::size_t from = 0; from < text.size(); ++from) {
        if (text[from] == '\r') {
            text[to++] = '\n';
            if (from + 1 < text.size() && text[from + 1] == '\n') ++from;
        } else {
            text[to++] = text[from];
        }
    }
    text.resize(to);
}

}  // namespace QorSocketApi
