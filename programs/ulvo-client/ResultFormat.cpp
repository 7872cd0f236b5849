#include "ResultFormat.h"

#include "TerminalText.h"

#include <cstdio>

namespace ulvo_cli {
namespace {

// Length of the UTF-8 sequence that starts text, or 0 when it is not a
// whole one.
std::size_t utf8Length(std::string_view text) {
    const int length = utf8CharacterLength(text);
    return length > 0 ? static_cast<std::size_t>(length) : 0;
}

void appendValue(std::string& out, const ulvo::Element& element) {
    // There is no default case: a new ValueType needs its own case here and in formatReadable(),
    // or "value": would be followed by nothing and the JSON would break.
    switch (element.type()) {
        case ulvo::ValueType::String:
            out += jsonString(element.asString());
            break;
        case ulvo::ValueType::Integer:
            out += std::to_string(element.asInteger());
            break;
        case ulvo::ValueType::List: {
            out += '[';
            // Empty for the first entry and a comma from then on, so an empty list gives "[]" and
            // no comma trails.
            const char* separator = "";
            for (const std::string& entry : element.asList()) {
                out += separator;
                out += jsonString(entry);
                separator = ",";
            }
            out += ']';
            break;
        }
    }
}

// Gives at most three decimals without trailing zeros: 2.5 prints as "2.500" and becomes "2.5",
// while 10 prints as "10.000" and becomes "10". The zeros are stripped before the point, and the
// point stops the loop, so the zero of "10" stays.
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    std::string out = text;
    while (out.back() == '0') out.pop_back();
    if (out.back() == '.') out.pop_back();
    return out;
}

// {"command":...,"elements":[...], without its end: what both JSON forms share.
std::string commandAndElements(const ulvo::Result& result) {
    std::string out = "{\"command\":" + jsonString(result.command) + ",\"elements\":[";
    const char* separator = "";
    for (const ulvo::Element& element : result.elements) {
        out += separator;
        out += "{\"name\":" + jsonString(element.name) + ",\"type\":\"" + ulvo::valueTypeName(element.type()) +
               "\",\"value\":";
        appendValue(out, element);
        out += '}';
        separator = ",";
    }
    // The object is still open: the caller appends its own fields, each with a leading comma, and
    // the closing brace.
    return out + "]";
}

}  // namespace

std::string formatReadable(const ulvo::Result& result) {
    std::string out;
    for (const ulvo::Element& element : result.elements) {
        out += element.name + " (" + ulvo::valueTypeName(element.type()) + ") =";
        switch (element.type()) {
            case ulvo::ValueType::String:
                out += " " + element.asString() + "\n";
                break;
            case ulvo::ValueType::Integer:
                out += " " + std::to_string(element.asInteger()) + "\n";
                break;
            case ulvo::ValueType::List:
                out += "\n";
                for (const std::string& entry : element.asList()) out += "  " + entry + "\n";
                break;
        }
    }
    return out;
}

std::string formatJson(const ulvo::Result& result) {
    std::string out = commandAndElements(result) + ",\"error\":";
    // A missing error is written as null, so the key is present either way.
    out += result.error ? jsonString(*result.error) : std::string("null");
    out += "}\n";
    return out;
}

std::string formatSessionJson(const ulvo::Result& result) {
    std::string out = commandAndElements(result) + ",\"error\":";
    if (result.tclError) {
        const ulvo::TclError& error = *result.tclError;
        out += "{\"message\":" + jsonString(error.message) + ",\"code\":" + jsonString(error.code) +
               ",\"info\":" + jsonString(error.info) + ",\"line\":" + std::to_string(error.line) + "}";
    } else {
        out += "null";
    }
    out += ",\"value\":";
    out += result.status == ulvo::JobStatus::Ok ? jsonString(result.value) : std::string("null");
    out += ",\"output\":[";
    for (std::size_t i = 0; i < result.output.size();) {
        const ulvo::OutputStream stream = result.output[i].stream;
        if (out.back() != '[') out += ',';
        out += std::string("{\"stream\":\"") + ulvo::outputStreamName(stream) + "\",\"text\":\"";
        // Each piece straight into the line: output may be tens of MiB.
        for (; i < result.output.size() && result.output[i].stream == stream; ++i) {
            appendJsonText(out, result.output[i].text);
        }
        out += "\"}";
    }
    out += "]";
    if (result.droppedOutput != 0 || result.clientDroppedOutput != 0) {
        out += ",\"dropped\":{\"host\":" + std::to_string(result.droppedOutput) +
               ",\"client\":" + std::to_string(result.clientDroppedOutput) + "}";
    }
    out += "}\n";
    return out;
}

std::string formatStatus(const ulvo::HostStatus& status) {
    std::string out = std::string("state: ") + (status.busy ? "busy" : "idle") + "\n";
    out += "connections: " + std::to_string(status.connections) + "\n";
    out += "sessions: " + std::to_string(status.sessions) + "\n";
    out += "queued: " + std::to_string(status.queued) + "\n";
    out += "served: " + std::to_string(status.served) + "\n";
    out += "uptime: " + number(status.uptime) + " s\n";
    // An idle host without a running script gets no such line, whereas formatStatusJson() writes
    // "running":null.
    if (const std::optional<ulvo::RunningScript>& running = status.running) {
        out += "running: run " + std::to_string(running->run) + " for " + number(running->seconds) + " s, from " +
               running->peer + (running->client.empty() ? "" : " (" + running->client + ")") + ": " +
               running->script + "\n";
    }
    return out;
}

std::string formatStatusJson(const ulvo::HostStatus& status) {
    std::string out = std::string("{\"state\":\"") + (status.busy ? "busy" : "idle") + "\"";
    out += ",\"connections\":" + std::to_string(status.connections);
    out += ",\"sessions\":" + std::to_string(status.sessions);
    out += ",\"queued\":" + std::to_string(status.queued);
    out += ",\"served\":" + std::to_string(status.served);
    out += ",\"uptime\":" + number(status.uptime) + ",\"running\":";
    if (const std::optional<ulvo::RunningScript>& running = status.running) {
        out += "{\"run\":" + std::to_string(running->run) + ",\"peer\":" + jsonString(running->peer) +
               ",\"client\":" + jsonString(running->client) + ",\"seconds\":" + number(running->seconds) +
               ",\"script\":" + jsonString(running->script) + "}";
    } else {
        out += "null";
    }
    return out + "}\n";
}

std::string formatFailureJson(const std::string& host, const std::optional<std::string>& command,
                              std::string_view kind, std::string_view message) {
    std::string out = "{\"host\":" + jsonString(host);
    // The key is left out, not set to null, when there is no command.
    if (command) out += ",\"command\":" + jsonString(*command);
    out += ",\"error\":{\"kind\":" + jsonString(kind) + ",\"message\":" + jsonString(message) + "}}\n";
    return out;
}

std::string jsonString(std::string_view text) {
    std::string out = "\"";
    appendJsonText(out, text);
    return out + "\"";
}

void appendJsonText(std::string& out, std::string_view text) {
    while (!text.empty()) {
        const char c = text[0];
        const std::size_t length = utf8Length(text);
        if (length == 0) {
            out += "\\ufffd";
            text.remove_prefix(1);
            continue;
        }
        // C1 controls (U+0080 to U+009F) as escapes too: the same string to
        // a JSON reader, and nothing a terminal obeys.
        if (length == 2 && static_cast<unsigned char>(c) == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(text[1])));
            out += escaped;
            text.remove_prefix(length);
            continue;
        }
        if (length > 1) {
            out.append(text.substr(0, length));
            text.remove_prefix(length);
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                    out += escaped;
                } else {
                    out += c;
                }
        }
        text.remove_prefix(1);
    }
}

}  // namespace ulvo_cli
