#include "ReplyParser.h"

#include <charconv>
#include <initializer_list>

#include "WireText.h"

namespace ulvo {
namespace {

enum class Fit { Match, Partial, Mismatch };

// Whether rest starts with literal, or could once more bytes arrive.
Fit fits(std::string_view rest, std::string_view literal) {
    if (rest.size() >= literal.size()) return rest.substr(0, literal.size()) == literal ? Fit::Match : Fit::Mismatch;
    return literal.substr(0, rest.size()) == rest ? Fit::Partial : Fit::Mismatch;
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

// Thrown inside the scanner: the reply may still be complete with more bytes.
struct NeedMore {};
// Thrown inside the scanner: the bytes are no reply.
struct Unreadable {
    std::string problem;
};

// Walks one reply from the front of bytes.
class Scanner {
public:
    explicit Scanner(std::string_view bytes) : bytes_(bytes) {}

    Reply scan(std::string_view resultCommand, std::string_view ackCommand) {
        Reply reply;
        if (take(wire::kAckStart)) {
            expect(toWire(ackCommand), "the acknowledgement names another command");
            expect(wire::kAckEnd, "the acknowledgement does not end as it should");
            reply.kind = ReplyKind::Acknowledgement;
            reply.command = std::string(ackCommand);
            return reply;
        }
        expect(wire::kResultStart, "the reply does not start with a result tag");
        const std::string expected = toWire(resultCommand);
        // An error reply to a request that the host could not read names no command.
        for (const std::string_view command : {std::string_view(expected), std::string_view()}) {
            const std::size_t start = pos_;
            if (!take(command)) continue;
            reply.command = fromWire(command);
            if (take(wire::kSuccessEnd)) {
                reply.kind = ReplyKind::Success;
                return reply;
            }
            if (take(wire::kClientIdMiddle)) {
                reply.kind = ReplyKind::ClientId;
                reply.text = fromWire(until(wire::kClientIdEnd));
                return reply;
            }
            if (take(wire::kErrorMiddle)) {
                reply.kind = ReplyKind::Refusal;
                reply.text = fromWire(until(wire::kErrorEnd));
                return reply;
            }
            if (command.size() == expected.size() && take(wire::kOpeningEnd)) {
                reply.kind = ReplyKind::Result;
                reply.result.command = reply.command;
                readBody(reply.result);
                return reply;
            }
            pos_ = start;
            if (expected.empty()) break;
        }
        throw Unreadable{"the reply names another command than the one sent, or has an unknown form"};
    }

    std::size_t position() const { return pos_; }

private:
    std::string_view rest() const { return bytes_.substr(pos_); }

    // Consumes literal when the bytes start with it; throws NeedMore when they
    // might once more arrive.
    bool take(std::string_view literal) {
        switch (fits(rest(), literal)) {
            case Fit::Match:
                pos_ += literal.size();
                return true;
            case Fit::Partial:
                throw NeedMore{};
            case Fit::Mismatch:
                break;
        }
        return false;
    }

    void expect(std::string_view literal, const char* problem) {
        if (!take(literal)) throw Unreadable{problem};
    }

    // The text up to the first terminator, which is consumed too.
    std::string_view until(std::string_view terminator) {
        const std::size_t at = bytes_.find(terminator, pos_);
        if (at == std::string_view::npos) throw NeedMore{};
        const std::string_view text = bytes_.substr(pos_, at - pos_);
        pos_ = at + terminator.size();
        return text;
    }

    // The text up to the first terminator that one of next follows: values
    // are not escaped, so a terminator inside a value shows by what comes
    // after it. A value may even hold the lines that close the reply; the
    // host writes a whole reply at once, so a closing that leaves bytes behind
    // it counts only when no later terminator fits.
    std::string_view valueUntil(std::string_view terminator, std::initializer_list<std::string_view> next) {
        std::size_t from = pos_;
        std::size_t fallback = std::string_view::npos;
        for (;;) {
            const std::size_t at = bytes_.find(terminator, from);
            if (at == std::string_view::npos) {
                if (fallback == std::string_view::npos) throw NeedMore{};
                return cut(fallback, terminator);
            }
            const std::string_view after = bytes_.substr(at + terminator.size());
            bool partial = false;
            for (const std::string_view candidate : next) {
                const Fit fit = fits(after, candidate);
                if (fit == Fit::Match) {
                    const bool closesEarly = candidate == wire::kResultClosing &&
                                             !endsReply(at + terminator.size() + candidate.size());
                    if (!closesEarly) return cut(at, terminator);
                    if (fallback == std::string_view::npos) fallback = at;
                }
                partial = partial || fit == Fit::Partial;
            }
            if (partial && fallback == std::string_view::npos) throw NeedMore{};
            from = at + 1;
        }
    }

    // The text up to the terminator that ends the reply: the first one that
    // ends the bytes or that another reply follows (see valueUntil), else the first.
    std::string_view finalUntil(std::string_view terminator) {
        const std::size_t first = bytes_.find(terminator, pos_);
        if (first == std::string_view::npos) throw NeedMore{};
        for (std::size_t at = first; at != std::string_view::npos; at = bytes_.find(terminator, at + 1)) {
            if (endsReply(at + terminator.size())) return cut(at, terminator);
        }
        return cut(first, terminator);
    }

    // Whether a reply may end at offset end: nothing follows, or the start of the next reply.
    bool endsReply(std::size_t end) const {
        return end == bytes_.size() || fits(bytes_.substr(end), wire::kReplyStart) != Fit::Mismatch;
    }

    std::string_view cut(std::size_t at, std::string_view terminator) {
        const std::string_view text = bytes_.substr(pos_, at - pos_);
        pos_ = at + terminator.size();
        return text;
    }

    void readBody(Result& result) {
        for (;;) {
            if (take(wire::kResultClosing)) return;
            if (take(wire::kErrorLineStart)) {
                // The error line is always the last line before the closing.
                result.error = fromWire(finalUntil(wire::kErrorLineAndClosing));
                return;
            }
            if (!take(wire::kElementStart)) throw Unreadable{"a result line is neither an element nor the closing"};
            result.elements.push_back(readElement());
        }
    }

    Element readElement() {
        Element element;
        const std::size_t nameEnd = bytes_.find(wire::kValueTypeAttribute, pos_);
        const std::size_t lineEnd = bytes_.find(wire::kLineEnd, pos_);
        if (lineEnd != std::string_view::npos && (nameEnd == std::string_view::npos || lineEnd < nameEnd)) {
            throw Unreadable{"an element line has no value type"};
        }
        if (nameEnd == std::string_view::npos) throw NeedMore{};
        element.name = fromWire(bytes_.substr(pos_, nameEnd - pos_));
        pos_ = nameEnd + std::string_view(wire::kValueTypeAttribute).size();
        if (take(wire::kStringType)) {
            element.value = fromWire(valueUntil(wire::kElementEnd, {wire::kElementStart, wire::kErrorLineStart, wire::kResultClosing}));
        } else if (take(wire::kIntegerType)) {
            const std::string_view digits = until(wire::kElementEnd);
            long long number = 0;
            const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), number);
            if (digits.empty() || parsed.ec != std::errc() || parsed.ptr != digits.data() + digits.size()) {
                throw Unreadable{"an integer element holds no integer"};
            }
            element.value = number;
        } else if (take(wire::kListType)) {
            std::vector<std::string> entries;
            while (!take(wire::kElementEnd)) {
                if (!take(wire::kListEntryStart)) throw Unreadable{"a list line is neither an entry nor the list end"};
                entries.push_back(fromWire(valueUntil(wire::kElementEnd, {wire::kListEntryStart, wire::kElementEnd})));
            }
            element.value = std::move(entries);
        } else {
            throw Unreadable{"an element has an unknown value type"};
        }
        return element;
    }

    std::string_view bytes_;
    std::size_t pos_ = 0;
};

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

EvalError::EvalError(Result result)
    : std::runtime_error("the script failed on the host: " + result.error.value_or("")), result_(std::move(result)) {}

ReplyScan scanReply(std::string_view bytes, std::string_view resultCommand, std::string_view ackCommand) {
    ReplyScan outcome;
    Scanner scanner(bytes);
    try {
        outcome.reply = scanner.scan(resultCommand, ackCommand);
        outcome.status = ReplyScan::Complete;
        outcome.length = scanner.position();
    } catch (const NeedMore&) {
        outcome.status = ReplyScan::Incomplete;
    } catch (const Unreadable& unreadable) {
        outcome.status = ReplyScan::Unreadable;
        outcome.problem = unreadable.problem;
    }
    return outcome;
}

ReplyScan scanAnyResult(std::string_view bytes, std::string_view ackCommand) {
    const std::string_view start = wire::kResultStart;
    if (fits(bytes, start) != Fit::Match) return scanReply(bytes, ackCommand, ackCommand);
    // The command text is inserted unescaped, so "'>\r\n" may stand inside it:
    // the first end that makes a whole reply wins.
    ReplyScan outcome;
    for (std::size_t end = bytes.find(wire::kOpeningEnd, start.size()); end != std::string_view::npos;
         end = bytes.find(wire::kOpeningEnd, end + 1)) {
        const std::string command = fromWire(bytes.substr(start.size(), end - start.size()));
        ReplyScan scan = scanReply(bytes, command, ackCommand);
        if (scan.status == ReplyScan::Complete && scan.length == bytes.size()) return scan;
    }
    // A request the host could not read: the error reply names no command.
    ReplyScan refusal = scanReply(bytes, "", ackCommand);
    if (refusal.status == ReplyScan::Complete && refusal.reply.kind == ReplyKind::Refusal) return refusal;
    return outcome;
}

Reply parseReply(std::string_view bytes, std::string_view sentCommand) {
    ReplyScan outcome = scanReply(bytes, sentCommand, sentCommand);
    switch (outcome.status) {
        case ReplyScan::Incomplete:
            throw ProtocolError("incomplete reply from the host", std::string(bytes));
        case ReplyScan::Unreadable:
            throw ProtocolError("unreadable reply from the host: " + outcome.problem, std::string(bytes));
        case ReplyScan::Complete:
            break;
    }
    if (outcome.length != bytes.size()) {
        throw ProtocolError("unexpected bytes after the reply from the host", std::string(bytes));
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
