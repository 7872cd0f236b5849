/*
 * Builds the packets of a session as strings, from escaped attributes and text elements up to a
 * complete result. The packet functions append through appendAttribute and appendTextElement,
 * which ask firstUnholdable whether XML can carry the bytes and then escape them, or fall back to
 * '?' in an attribute and base64 in an element. Line feeds inside values leave as character
 * references, so the raw one at the end of a packet marks its end. The functions share no mutable
 * state, and each packet is returned by value.
 */
#include "wire/SessionText.h"

#include <cstdio>

namespace QorSocketApi {
namespace session {
namespace {

// A byte of the text that XML 1.0 cannot hold, or the start of U+FFFE or
// U+FFFF (EF BF BE, EF BF BF): the position, or length when none.
std::size_t firstUnholdable(const char* data, std::size_t length) {
    // Where char is signed, bytes from 0x80 up would be negative, pass the c < 0x20 test and make
    // every non-ASCII text look unholdable.
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char c = p[i];
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return i;
        // The length test comes first so that a text cut off after EF is not read past its end.
        if (c == 0xEF && i + 2 < length && p[i + 1] == 0xBF && (p[i + 2] == 0xBE || p[i + 2] == 0xBF)) return i;
    }
    return length;
}

const char* statusName(JobResult::Status status) {
    switch (status) {
        case JobResult::Status::Ok:
            return "ok";
        case JobResult::Status::Error:
            return "error";
        case JobResult::Status::Cancelled:
            return "cancelled";
        case JobResult::Status::Timeout:
            return "timeout";
    }
    // Reached only by a value outside the enumerators; "error" agrees with resultPacket, which
    // treats whatever is not Ok as a failure.
    return "error";
}

}  // namespace

bool validId(const std::string& text) {
    // 64 bytes pass and 65 fail, before any character is looked at.
    if (text.empty() || text.size() > kMaxIdLength) return false;
    for (const char c : text) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                             c == '_' || c == ':' || c == '-';
        if (!allowed) return false;
    }
    return true;
}

bool xmlCanHold(const char* data, std::size_t length) { return firstUnholdable(data, length) == length; }

void appendEscaped(std::string& out, const char* data, std::size_t length) {
    // Start of the run not yet copied. For a<b the loop stops at i = 1, appends "a" and the
    // entity, and sets from to 2; the append after the loop adds "b".
    std::size_t from = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const char* entity = nullptr;
        switch (data[i]) {
            case '&':
                entity = "&amp;";
                break;
            case '<':
                entity = "&lt;";
                break;
            case '>':
                entity = "&gt;";
                break;
            case '\'':
                entity = "&apos;";
                break;
            case '"':
                entity = "&quot;";
                break;
            case '\n':
                entity = "&#10;";
                break;
            case '\r':
                entity = "&#13;";
                break;
            case '\t':
                entity = "&#9;";
                break;
            default:
                // Continues the for loop, not the switch: an ordinary byte skips the copy below
                // and just lengthens the run.
                continue;
        }
        out.append(data + from, i - from);
        out.append(entity);
        from = i + 1;
    }
    out.append(data + from, length - from);
}

void appendAttribute(std::string& out, const char* name, const std::string& value) {
    out.push_back(' ');
    out.append(name);
    out.append("='");
    if (xmlCanHold(value.data(), value.size())) {
        appendEscaped(out, value);
    } else {
        std::string held = value;
        for (std::size_t at = firstUnholdable(held.data(), held.size()); at < held.size();
             at = firstUnholdable(held.data(), held.size())) {
            held[at] = '?';
        }
        appendEscaped(out, held);
    }
    out.push_back('\'');
}

void appendAttribute(std::string& out, const char* name, std::uint64_t value) {
    out.push_back(' ');
    out.append(name);
    out.append("='");
    out.append(std::to_string(value));
    out.push_back('\'');
}

void appendBase64(std::string& out, const char* data, std::size_t length) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    std::size_t i = 0;
    // Written as i + 2 < length because length - 2 would wrap round for a text of 0 or 1 bytes.
    for (; i + 2 < length; i += 3) {
        // Three bytes make 24 bits, read as four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22,
        // 5, 46 and so "TWFu".
        const unsigned chunk = (unsigned{p[i]} << 16) | (unsigned{p[i + 1]} << 8) | p[i + 2];
        out.push_back(digits[(chunk >> 18) & 63]);
        out.push_back(digits[(chunk >> 12) & 63]);
        out.push_back(digits[(chunk >> 6) & 63]);
        out.push_back(digits[chunk & 63]);
    }
    if (i < length) {
        // One or two bytes are left; the missing ones count as zero bits and '=' fills the group
        // to four characters. "M" gives "TQ==" and "Ma" gives "TWE=".
        const unsigned chunk = (unsigned{p[i]} << 16) | (i + 1 < length ? unsigned{p[i + 1]} << 8 : 0u);
        out.push_back(digits[(chunk >> 18) & 63]);
        out.push_back(digits[(chunk >> 12) & 63]);
        out.push_back(i + 1 < length ? digits[(chunk >> 6) & 63] : '=');
        out.push_back('=');
    }
}

void appendTextElement(std::string& out, const char* tag, const std::string& attributes, const char* data,
                       std::size_t length) {
    out.push_back('<');
    out.append(tag);
    // Goes in as it stands: the values were escaped by appendAttribute, and a second pass would
    // turn their quotes into entities.
    out.append(attributes);
    if (xmlCanHold(data, length)) {
        out.push_back('>');
        appendEscaped(out, data, length);
    } else {
        out.append(" encoding='base64'>");
        appendBase64(out, data, length);
    }
    out.append("</");
    out.append(tag);
    out.push_back('>');
}

std::string openingPacket(const std::string& client, const std::string& tclVersion) {
    std::string out = "<session";
    appendAttribute(out, "version", std::string(kVersion));
    appendAttribute(out, "client", client);
    appendAttribute(out, "tcl", tclVersion);
    appendAttribute(out, "features", std::string(kFeatures));
    out.append("/>\n");
    return out;
}

std::string rejectedPacket(const std::string& id, const char* reason, const std::string& message) {
    std::string attributes;
    appendAttribute(attributes, "id", id);
    appendAttribute(attributes, "reason", std::string(reason));
    std::string out;
    appendTextElement(out, "rejected", attributes, message);
    out.push_back('\n');
    return out;
}

namespace {
// Shared form of the packets that hold an id and one number. The tag and name are written
// unescaped, so they must be plain XML names, as the literals passed below are.
std::string emptyPacket(const char* tag, const std::string& id, const char* name, std::uint64_t number) {
    std::string out = "<";
    out.append(tag);
    appendAttribute(out, "id", id);
    appendAttribute(out, name, number);
    out.append("/>\n");
    return out;
}
}  // namespace

std::string acceptedPacket(const std::string& id, std::uint64_t run) { return emptyPacket("accepted", id, "run", run); }

std::string cancellingPacket(const std::string& id, std::size_t count) {
    return emptyPacket("cancelling", id, "count", count);
}

std::string droppedPacket(const std::string& id, std::uint64_t bytes) { return emptyPacket("dropped", id, "bytes", bytes); }

std::string jobPacket(const std::string& id, std::uint64_t run, bool running) {
    std::string out = "<job";
    appendAttribute(out, "id", id);
    appendAttribute(out, "run", run);
    appendAttribute(out, "state", std::string(running ? "running" : "queued"));
    out.append("/>\n");
    return out;
}

std::string resultPacket(const std::string& id, const std::string& job, std::uint64_t run, const JobResult& result) {
    std::string out;
    // Only a first guess that saves regrowth: escaping or base64 can make the text longer, and the
    // string then grows as usual.
    out.reserve(result.elements.size() + result.value.size() + result.info.size() + 128);
    out.append("<result");
    appendAttribute(out, "id", id);
    // Left out when empty, so the attribute's presence tells a query's answer from a job's own
    // result.
    if (!job.empty()) appendAttribute(out, "job", job);
    appendAttribute(out, "run", run);
    appendAttribute(out, "status", std::string(statusName(result.status)));
    out.push_back('>');
    // Appended without escaping or checking: the elements must already be well-formed session XML,
    // or they break the packet around them.
    out.append(result.elements);
    if (result.status == JobResult::Status::Ok) {
        appendTextElement(out, "value", std::string(), result.value);
    } else {
        out.append("<error");
        // A negative line is sent as 0; cast directly, -1 would become 18446744073709551615.
        appendAttribute(out, "line", static_cast<std::uint64_t>(result.line < 0 ? 0 : result.line));
        out.push_back('>');
        appendTextElement(out, "message", std::string(), result.message);
        appendTextElement(out, "code", std::string(), result.code);
        if (!result.info.empty()) appendTextElement(out, "info", std::string(), result.info);
        out.append("</error>");
    }
    out.append("</result>\n");
    return out;
}

std::string timeoutMessage(double seconds) {
    char number[64];
    // %g keeps six significant digits and drops trailing zeros: 2.5 reads "2.5", while 31536000
    // reads "3.1536e+07". Such a text is far shorter than the buffer.
    std::snprintf(number, sizeof number, "%g", seconds);
    return std::string("The job ran longer than its deadline of ") + number + " s.";
}

}  // namespace session
}  // namespace QorSocketApi
