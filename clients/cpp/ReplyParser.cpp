#include "ReplyParser.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "WireText.h"

namespace ulvo {
namespace {

enum class Fit { Match, Partial, Mismatch };

// Whether rest starts with literal, or could once more bytes arrive.
Fit fits(std::string_view rest, std::string_view literal) {
    if (rest.size() >= literal.size()) return rest.substr(0, literal.size()) == literal ? Fit::Match : Fit::Mismatch;
    return literal.substr(0, rest.size()) == rest ? Fit::Partial : Fit::Mismatch;
}

bool startsAt(std::string_view bytes, std::size_t at, std::string_view literal) {
    return at <= bytes.size() && bytes.substr(at, literal.size()) == literal;
}

bool endsWith(std::string_view bytes, std::string_view tail) {
    return bytes.size() >= tail.size() && bytes.substr(bytes.size() - tail.size()) == tail;
}

// The host writes every "\n" as "\r\n"; these two map between the texts.
std::string toWire(std::string_view text) {
    std::string wire;
    wire.reserve(text.size());
    for (const char c : text) {
        if (c == '\n') wire += '\r';
        wire += c;
    }
    return wire;
}

std::string fromWire(std::string_view wire) {
    std::string text;
    text.reserve(wire.size());
    for (std::size_t i = 0; i < wire.size(); ++i) {
        if (wire[i] == '\r' && i + 1 < wire.size() && wire[i + 1] == '\n') continue;
        text += wire[i];
    }
    return text;
}

// "-?(0|[1-9][0-9]*)": how the host writes an integer.
bool isDecimal(std::string_view text) {
    if (!text.empty() && text[0] == '-') text.remove_prefix(1);
    if (text.empty() || (text[0] == '0' && text.size() > 1)) return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::size_t> occurrences(std::string_view bytes, std::string_view needle, std::size_t from) {
    std::vector<std::size_t> found;
    for (std::size_t at = bytes.find(needle, from); at != std::string_view::npos; at = bytes.find(needle, at + 1)) {
        found.push_back(at);
    }
    return found;
}

// Reads a result body that must take the bytes from start up to the last
// one. Values are inserted unescaped, so a value ends at the first
// "</element>\r\n" after which the rest of the bytes still reads as a valid
// body to their end: the reading that takes the shortest value first, then
// the shortest next one, and so on; a name likewise ends at the first
// "' valtype='" after which the rest reads to the end.
// Which terminators allow a whole reading is worked out once, from the last
// one back (each depends only on later ones), so the reading takes time in
// proportion to the bytes, without recursion.
class BodyReader {
public:
    BodyReader(std::string_view bytes, std::size_t start)
        : bytes_(bytes),
          ends_(occurrences(bytes, wire::kElementEnd, start)),
          valueTypes_(occurrences(bytes, wire::kValueTypeAttribute, start)) {
        const std::size_t count = ends_.size();
        bodyAfter_.assign(count, false);
        listAfter_.assign(count, false);
        nextBody_.assign(count + 1, count);
        nextList_.assign(count + 1, count);
        typeReads_.assign(valueTypes_.size(), false);
        nextType_.assign(valueTypes_.size() + 1, valueTypes_.size());
        // From the last position back: terminators and value types in turn.
        std::size_t k = count;
        std::size_t t = valueTypes_.size();
        while (k > 0 || t > 0) {
            if (t == 0 || (k > 0 && ends_[k - 1] > valueTypes_[t - 1])) {
                --k;
                bodyAfter_[k] = bodyFrom(after(k));
                listAfter_[k] = listFrom(after(k));
                nextBody_[k] = bodyAfter_[k] ? k : nextBody_[k + 1];
                nextList_[k] = listAfter_[k] ? k : nextList_[k + 1];
            } else {
                --t;
                typeReads_[t] = typeFrom(valueTypes_[t] + std::string_view(wire::kValueTypeAttribute).size());
                nextType_[t] = typeReads_[t] ? t : nextType_[t + 1];
            }
        }
    }

    // The body's elements and error text when the bytes from start read as a whole body.
    bool read(std::size_t start, Result& result) const {
        if (!bodyFrom(start)) return false;
        std::size_t pos = start;
        for (;;) {
            if (startsAt(bytes_, pos, wire::kResultClosing)) return true;
            if (startsAt(bytes_, pos, wire::kErrorLineStart)) {
                const std::size_t from = pos + std::string_view(wire::kErrorLineStart).size();
                result.error = fromWire(bytes_.substr(from, errorTailAt() - from));
                result.status = JobStatus::Error;
                result.tclError = TclError{*result.error, {}, {}, 0};
                return true;
            }
            Element element;
            const std::size_t nameFrom = pos + std::string_view(wire::kElementStart).size();
            const std::size_t nameTo = nextType_[firstAtOrAfter(valueTypes_, nameFrom)];
            element.name = fromWire(bytes_.substr(nameFrom, valueTypes_[nameTo] - nameFrom));
            const std::size_t type = valueTypes_[nameTo] + std::string_view(wire::kValueTypeAttribute).size();
            if (startsAt(bytes_, type, wire::kStringType)) {
                const std::size_t from = type + std::string_view(wire::kStringType).size();
                const std::size_t k = nextBody_[firstAtOrAfter(ends_, from)];
                element.value = fromWire(bytes_.substr(from, ends_[k] - from));
                pos = after(k);
            } else if (startsAt(bytes_, type, wire::kIntegerType)) {
                const std::size_t from = type + std::string_view(wire::kIntegerType).size();
                const std::size_t k = firstAtOrAfter(ends_, from);
                const std::string_view digits = bytes_.substr(from, ends_[k] - from);
                long long number = 0;
                const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), number);
                if (parsed.ec != std::errc()) throw std::out_of_range("an integer element holds more than 64 bits");
                element.value = number;
                pos = after(k);
            } else {
                std::vector<std::string> entries;
                pos = type + std::string_view(wire::kListType).size();
                while (!startsAt(bytes_, pos, wire::kElementEnd)) {
                    const std::size_t from = pos + std::string_view(wire::kListEntryStart).size();
                    const std::size_t k = nextList_[firstAtOrAfter(ends_, from)];
                    entries.push_back(fromWire(bytes_.substr(from, ends_[k] - from)));
                    pos = after(k);
                }
                pos += std::string_view(wire::kElementEnd).size();
                element.value = std::move(entries);
            }
            result.elements.push_back(std::move(element));
        }
    }

private:
    std::size_t after(std::size_t k) const { return ends_[k] + std::string_view(wire::kElementEnd).size(); }

    static std::size_t firstAtOrAfter(const std::vector<std::size_t>& positions, std::size_t from) {
        return static_cast<std::size_t>(std::lower_bound(positions.begin(), positions.end(), from) - positions.begin());
    }

    std::size_t errorTailAt() const { return bytes_.size() - std::string_view(wire::kErrorLineAndClosing).size(); }

    // Whether the bytes from pos read as the rest of a body, to their end.
    bool bodyFrom(std::size_t pos) const {
        if (startsAt(bytes_, pos, wire::kResultClosing)) {
            return pos + std::string_view(wire::kResultClosing).size() == bytes_.size();
        }
        if (startsAt(bytes_, pos, wire::kErrorLineStart)) {
            return endsWith(bytes_, wire::kErrorLineAndClosing) &&
                   pos + std::string_view(wire::kErrorLineStart).size() <= errorTailAt();
        }
        if (!startsAt(bytes_, pos, wire::kElementStart)) return false;
        return nextType_[firstAtOrAfter(valueTypes_, pos + std::string_view(wire::kElementStart).size())] <
               valueTypes_.size();
    }

    // Whether the bytes from type (after a "' valtype='") read as the rest of an element, then of a body.
    bool typeFrom(std::size_t type) const {
        if (startsAt(bytes_, type, wire::kStringType)) {
            return nextBody_[firstAtOrAfter(ends_, type + std::string_view(wire::kStringType).size())] < ends_.size();
        }
        if (startsAt(bytes_, type, wire::kIntegerType)) {
            const std::size_t from = type + std::string_view(wire::kIntegerType).size();
            const std::size_t k = firstAtOrAfter(ends_, from);
            return k < ends_.size() && isDecimal(bytes_.substr(from, ends_[k] - from)) && bodyAfter_[k];
        }
        if (startsAt(bytes_, type, wire::kListType)) return listFrom(type + std::string_view(wire::kListType).size());
        return false;
    }

    // Whether the bytes from pos read as the rest of a list (entries, its end), then the rest of a body.
    bool listFrom(std::size_t pos) const {
        if (startsAt(bytes_, pos, wire::kElementEnd)) return bodyAfter_[firstAtOrAfter(ends_, pos)];
        if (!startsAt(bytes_, pos, wire::kListEntryStart)) return false;
        return nextList_[firstAtOrAfter(ends_, pos + std::string_view(wire::kListEntryStart).size())] < ends_.size();
    }

    std::string_view bytes_;
    std::vector<std::size_t> ends_;        // where each "</element>\r\n" starts, in order
    std::vector<std::size_t> valueTypes_;  // where each "' valtype='" starts, in order
    std::vector<bool> bodyAfter_;          // [k]: a body reads from the end of ends_[k] to the last byte
    std::vector<bool> listAfter_;          // [k]: a list's rest reads from there
    std::vector<std::size_t> nextBody_;    // [k]: the first j >= k with bodyAfter_[j], or ends_.size()
    std::vector<std::size_t> nextList_;    // [k]: the first j >= k with listAfter_[j], or ends_.size()
    std::vector<bool> typeReads_;          // [t]: an element's rest reads from after valueTypes_[t]
    std::vector<std::size_t> nextType_;    // [t]: the first u >= t with typeReads_[u], or valueTypes_.size()
};

ReplyScan incomplete() { return ReplyScan{}; }

ReplyScan unreadable(std::string problem) {
    ReplyScan scan;
    scan.status = ReplyScan::Unreadable;
    scan.problem = std::move(problem);
    return scan;
}

ReplyScan complete(std::string_view bytes, Reply reply) {
    ReplyScan scan;
    scan.status = ReplyScan::Complete;
    scan.length = bytes.size();
    scan.reply = std::move(reply);
    return scan;
}

// A reply of a fixed form: head, a text, tail, the tail ending the bytes.
// Match: complete or still incomplete; Mismatch: the bytes are not this form.
Fit framed(std::string_view bytes, std::string_view head, std::string_view tail, std::string* text) {
    const Fit fit = fits(bytes, head);
    if (fit != Fit::Match) return fit;
    if (bytes.size() < head.size() + tail.size() || !endsWith(bytes, tail)) return Fit::Partial;
    *text = fromWire(bytes.substr(head.size(), bytes.size() - head.size() - tail.size()));
    return Fit::Match;
}

// The replies that begin with the result tag and name command (its wire form).
ReplyScan scanNamed(std::string_view bytes, const std::string& command, bool resultAllowed) {
    const std::string start = wire::kResultStart + command;
    bool partial = false;
    Reply reply;
    reply.command = fromWire(command);
    switch (fits(bytes, start + wire::kSuccessEnd)) {
        case Fit::Match:
            if (bytes.size() != start.size() + std::string_view(wire::kSuccessEnd).size()) break;
            reply.kind = ReplyKind::Success;
            return complete(bytes, std::move(reply));
        case Fit::Partial:
            partial = true;
            break;
        case Fit::Mismatch:
            break;
    }
    const struct {
        ReplyKind kind;
        const char* head;
        const char* tail;
    } forms[] = {{ReplyKind::ClientId, wire::kClientIdMiddle, wire::kClientIdEnd},
                 {ReplyKind::Refusal, wire::kErrorMiddle, wire::kErrorEnd}};
    for (const auto& form : forms) {
        const Fit fit = framed(bytes, start + form.head, form.tail, &reply.text);
        if (fit == Fit::Match) {
            reply.kind = form.kind;
            return complete(bytes, std::move(reply));
        }
        partial = partial || fit == Fit::Partial;
    }
    const std::string opening = start + wire::kOpeningEnd;
    const Fit fit = resultAllowed ? fits(bytes, opening) : Fit::Mismatch;
    if (fit == Fit::Partial) return incomplete();
    if (fit == Fit::Mismatch) return partial ? incomplete() : unreadable("");
    const std::string_view body = bytes.substr(opening.size());
    if (fits(body, wire::kResultClosing) == Fit::Mismatch && fits(body, wire::kErrorLineStart) == Fit::Mismatch &&
        fits(body, wire::kElementStart) == Fit::Mismatch) {
        return unreadable("a result line is neither an element, the error line nor the closing");
    }
    // Every result reply ends so: below that, no reading is worth its cost.
    if (!endsWith(bytes, wire::kResultClosing)) return incomplete();
    reply.kind = ReplyKind::Result;
    reply.result.command = reply.command;
    try {
        if (!BodyReader(bytes, opening.size()).read(opening.size(), reply.result)) return incomplete();
    } catch (const std::out_of_range& error) {
        return unreadable(error.what());
    }
    return complete(bytes, std::move(reply));
}

}  // namespace

const char* valueTypeName(ValueType type) {
    switch (type) {
        case ValueType::String:
            return "str";
        case ValueType::Integer:
            return "int";
        case ValueType::List:
            return "list";
    }
    return "?";
}

const char* outputStreamName(OutputStream stream) { return stream == OutputStream::Stderr ? "stderr" : "stdout"; }

const char* jobStatusName(JobStatus status) {
    switch (status) {
        case JobStatus::Ok:
            return "ok";
        case JobStatus::Error:
            return "error";
        case JobStatus::Cancelled:
            return "cancelled";
        case JobStatus::Timeout:
            return "timeout";
    }
    return "?";
}

const Element* Result::find(const std::string& name) const {
    for (const Element& element : elements) {
        if (element.name == name) return &element;
    }
    return nullptr;
}

const Element& Result::operator[](const std::string& name) const {
    const Element* element = find(name);
    if (element == nullptr) throw std::out_of_range("the result has no element named '" + name + "'");
    return *element;
}

const Result& Result::throwIfFailed() const {
    if (failed()) throw EvalError(*this);
    return *this;
}

namespace {

// Where a cut of text at most limit bytes long may fall: not inside a UTF-8 character.
std::size_t cutAt(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    std::size_t at = limit;
    for (int back = 0; back < 3 && at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; ++back) --at;
    return at;
}

}  // namespace

std::string quotedText(std::string_view text) {
    const std::size_t cut = cutAt(text, kQuotedBytes);
    if (cut == text.size()) return std::string(text);
    return std::string(text.substr(0, cut)) + " ... (" + std::to_string(text.size()) + " bytes in all)";
}

ProtocolError::ProtocolError(const std::string& message, std::string_view raw)
    : ConnectionError(message), raw_(raw.substr(0, cutAt(raw, kQuotedBytes))), rawSize_(raw.size()) {}

EvalError::EvalError(Result result)
    : std::runtime_error("the script failed on the host: " + result.error.value_or("")), result_(std::move(result)) {}

ReplyScan scanReply(std::string_view bytes, std::string_view resultCommand, std::string_view ackCommand) {
    bool partial = false;
    const std::string ack = wire::kAckStart + toWire(ackCommand) + wire::kAckEnd;
    const Fit ackFit = fits(bytes, ack);
    if (ackFit == Fit::Match && bytes.size() == ack.size()) {
        Reply reply;
        reply.kind = ReplyKind::Acknowledgement;
        reply.command = std::string(ackCommand);
        return complete(bytes, std::move(reply));
    }
    partial = ackFit == Fit::Partial;
    ReplyScan named = scanNamed(bytes, toWire(resultCommand), true);
    if (named.status == ReplyScan::Complete) return named;
    partial = partial || named.status == ReplyScan::Incomplete;
    if (!resultCommand.empty()) {
        // An error reply to a request that the host could not read names no command.
        ReplyScan refusal = scanNamed(bytes, "", false);
        if (refusal.status == ReplyScan::Complete && refusal.reply.kind == ReplyKind::Refusal) return refusal;
        partial = partial || refusal.status == ReplyScan::Incomplete;
    }
    if (partial) return incomplete();
    if (!named.problem.empty()) return named;
    return unreadable(ackFit == Fit::Match || fits(bytes, wire::kReplyTailWithLineEnd) == Fit::Match
                          ? "bytes follow the end of the reply"
                          : "the reply names another command than the one sent, or has an unknown form");
}

ReplyScan scanAnyResult(std::string_view bytes, std::string_view ackCommand) {
    const std::string_view start = wire::kResultStart;
    if (fits(bytes, start) != Fit::Match) return scanReply(bytes, ackCommand, ackCommand);
    // The command text is inserted unescaped, so "'>\r\n" may stand inside it:
    // the first end that makes a whole reply wins.
    for (std::size_t end = bytes.find(wire::kOpeningEnd, start.size()); end != std::string_view::npos;
         end = bytes.find(wire::kOpeningEnd, end + 1)) {
        ReplyScan scan = scanNamed(bytes, std::string(bytes.substr(start.size(), end - start.size())), true);
        if (scan.status == ReplyScan::Complete && scan.reply.kind == ReplyKind::Result) return scan;
    }
    // A request the host could not read: the error reply names no command.
    ReplyScan refusal = scanNamed(bytes, "", false);
    if (refusal.status == ReplyScan::Complete && refusal.reply.kind == ReplyKind::Refusal) return refusal;
    return incomplete();
}

Reply parseReply(std::string_view bytes, std::string_view sentCommand) {
    ReplyScan outcome = scanReply(bytes, sentCommand, sentCommand);
    switch (outcome.status) {
        case ReplyScan::Incomplete:
            throw ProtocolError("unreadable reply from the host: it is no whole reply", bytes);
        case ReplyScan::Unreadable:
            throw ProtocolError("unreadable reply from the host: " + outcome.problem, bytes);
        case ReplyScan::Complete:
            break;
    }
    return std::move(outcome.reply);
}

std::string escapeForRequest(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '\r':
                escaped += "&#13;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

std::string unsendableReason(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            static const char kHex[] = "0123456789abcdef";
            return std::string("it holds the control character 0x") + kHex[byte >> 4] + kHex[byte & 15] +
                   ", which the protocol cannot carry";
        }
    }
    return {};
}

std::string handshakeRequest(std::string_view text) {
    return std::string(wire::kHandshakeStart) + escapeForRequest(text) + wire::kRequestEnd;
}

std::string blockingRequest(std::string_view script) {
    return std::string(wire::kBlockingStart) + escapeForRequest(script) + wire::kRequestEnd;
}

std::string nonBlockingRequest(std::string_view script) {
    return std::string(wire::kNonBlockingStart) + escapeForRequest(script) + wire::kRequestEnd;
}

}  // namespace ulvo
