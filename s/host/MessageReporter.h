// MessageReporter: the host's message facility.
//
// One message is create(...) followed at once by status(...) or error(...) on
// the returned reporter; debug(...) needs no reporter. Formats are printf-style;
// text that varies at run time travels as an argument, so a "%" inside an
// argument is printed as it is.
//
// Every message goes, whole, to one sink. The default sink writes each message
// in a single write to stderr, with its severity, category and source position.
// A host (or a test) may replace the sink. Debug messages are dropped unless
// enabled.
//
// Thread safety: every call may be made from any thread at once. The sink is
// called under the reporter's lock, one message at a time.
#pragma once

#include <cstdarg>
#include <functional>
#include <string>

#include "host/Export.h"

namespace QorSocketApi {

enum class MessageSeverity { Debug, Status, Error };

struct Message {
    MessageSeverity severity;
    std::string category;  // empty for debug messages
    std::string file;      // empty for debug messages
    int line;              // 0 for debug messages
    std::string revision;  // empty for debug messages
    std::string text;      // the formatted text, as issued
};

using MessageSink = std::function<void(const Message&)>;

class QORSOCKETAPI_EXPORT MessageReporter {
public:
    // A reporter for one message, to be used at once for one status or error call.
    // The reporter belongs to the calling thread; the caller neither keeps nor frees it.
    static MessageReporter& create(const char* category, const char* file, int line,
                                   const char* revision);

    // Issues an informational message.
    void status(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Issues an error message.
    void error(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Issues a debug message (dropped unless debug messages are enabled).
    static void debug(const char* format, ...) __attribute__((format(printf, 1, 2)));

    // Replaces the sink; an empty sink restores the default. Returns the previous sink.
    static MessageSink setSink(MessageSink sink);
    // Turns debug messages on or off (off at load).
    static void setDebugEnabled(bool enabled);
    // Turns status messages on or off (on at load); off, they are not even formatted.
    static void setStatusEnabled(bool enabled);
    static bool debugEnabled();
    static bool statusEnabled();
    // A message as the default sink writes it: "[category severity file:line
    // revision] text", or "[debug] text".
    static std::string formatLine(const Message& message);
    // The default sink: one write per message to the stderr the process had
    // when the module was loaded (a copy of its descriptor).
    static void writeToStderr(const Message& message);

private:
    MessageReporter() = default;
    void issue(MessageSeverity severity, const char* format, va_list args);

    const char* category_ = "";
    const char* file_ = "";
    int line_ = 0;
    const char* revision_ = "";
};

}  // namespace QorSocketApi

// Issues one message of the module: category "ULVO", this file's name, the
// line of the statement and the module's revision. Use as
// ULVO_MESSAGE().status("format\n", args...).
#define ULVO_MESSAGE() \
    ::QorSocketApi::MessageReporter::create("ULVO", __FILE_NAME__, __LINE__, QORSOCKETAPI_REVISION)
