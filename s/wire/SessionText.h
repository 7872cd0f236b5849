// The texts of a session: a connection that opened one with the handshake
// word "session" gets these packets instead of the replies of
// WireMessages.h. Each packet is one XML element on one line, ended by a
// line feed; every text and attribute value in it is escaped, so that a
// standard XML parser reads it and no text can end a packet early. A text
// that XML cannot carry at all (most control characters) is sent as base64
// of its UTF-8 bytes, marked encoding='base64'. Plain code on bytes, any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace QorSocketApi {
namespace session {

// The handshake word that opens a session, and what the host offers in one.
constexpr char kKeyword[] = "session";
constexpr char kVersion[] = "2.0";
constexpr char kFeatures[] = "value output error jobs cancel deadline status progress";

// Request kinds (the request's type attribute).
constexpr char kEval[] = "eval";
constexpr char kSubmit[] = "submit";
constexpr char kQuery[] = "query";
constexpr char kCancel[] = "cancel";
constexpr char kStatus[] = "status";

// The error codes and messages of jobs that did not run to their end.
constexpr char kCancelledCode[] = "QORSOCKETAPI CANCELLED";
constexpr char kCancelledMessage[] = "The job was cancelled.";
constexpr char kTimeoutCode[] = "QORSOCKETAPI TIMEOUT";
constexpr char kGoneCode[] = "QORSOCKETAPI GONE";

// The longest id a request may carry, and the longest deadline in seconds.
constexpr std::size_t kMaxIdLength = 64;
constexpr double kMaxDeadline = 31536000;

// True when text is a valid request id: 1 to 64 of A-Z a-z 0-9 . _ : -
bool validId(const std::string& text);

// True when XML 1.0 can hold every character of the UTF-8 text (so it needs
// no base64).
bool xmlCanHold(const char* data, std::size_t length);

// Appends the UTF-8 text escaped for an attribute value or a text node:
// & < > ' " as entities, LF CR TAB as character references.
void appendEscaped(std::string& out, const char* data, std::size_t length);
inline void appendEscaped(std::string& out, const std::string& text) { appendEscaped(out, text.data(), text.size()); }

// Appends an attribute, with a leading space: name='escaped value'. A value
// XML cannot hold has its offending characters replaced by '?'.
void appendAttribute(std::string& out, const char* name, const std::string& value);
void appendAttribute(std::string& out, const char* name, std::uint64_t value);

// Appends <tag ATTRIBUTES>text</tag>, where attributes is the text already
// built with appendAttribute; a text XML cannot hold goes as base64.
void appendTextElement(std::string& out, const char* tag, const std::string& attributes, const char* data,
                       std::size_t length);
inline void appendTextElement(std::string& out, const char* tag, const std::string& attributes,
                              const std::string& text) {
    appendTextElement(out, tag, attributes, text.data(), text.size());
}

// base64 (RFC 4648, with padding) of the bytes.
void appendBase64(std::string& out, const char* data, std::size_t length);

// The answer to the handshake: <session version='2.0' client='NAME' tcl='V' features='...'/>
std::string openingPacket(const std::string& client, const std::string& tclVersion);
// <rejected id='ID' reason='REASON'>MESSAGE</rejected>
std::string rejectedPacket(const std::string& id, const char* reason, const std::string& message);
// <accepted id='ID' run='N'/>
std::string acceptedPacket(const std::string& id, std::uint64_t run);
// <cancelling id='ID' count='N'/>
std::string cancellingPacket(const std::string& id, std::size_t count);
// <job id='ID' run='N' state='queued|running'/>
std::string jobPacket(const std::string& id, std::uint64_t run, bool running);
// <dropped id='ID' bytes='N'/>
std::string droppedPacket(const std::string& id, std::uint64_t bytes);

// A job's outcome as the interpreter's thread leaves it, without its id.
struct JobResult {
    enum class Status { Ok, Error, Cancelled, Timeout };
    Status status = Status::Ok;
    std::string elements;  // the reported elements, already in session form
    std::string value;     // Ok: the script's result (UTF-8)
    std::string message;   // otherwise: the error message
    std::string code;      // the error code list
    std::string info;      // the error stack; empty: none
    int line = 0;          // the script's line where it failed
};

// <result id='ID' run='N' status='S'>ELEMENTS<value>V</value></result> or,
// for a failure, with <error line='L'><message/><code/><info/></error>;
// job, when not empty, adds job='...' (a query's answer).
std::string resultPacket(const std::string& id, const std::string& job, std::uint64_t run, const JobResult& result);

// "The job ran longer than its deadline of S s."
std::string timeoutMessage(double seconds);

}  // namespace session
}  // namespace QorSocketApi
