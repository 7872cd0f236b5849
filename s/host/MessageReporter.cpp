#include "host/MessageReporter.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

namespace QorSocketApi {
namespace {

// Guards the sink and serialises its calls. Allocated once and never
// destroyed, like the sink, so that a message of another thread at the
// process's exit finds them.
std::mutex& sinkMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

// Guarded by sinkMutex(). An empty sink means the default one.
MessageSink& currentSink() {
    static auto* sink = new MessageSink;
    return *sink;
}

// Where the default sink writes: a descriptor of its own, duplicated from
// stderr when the module is loaded, so that a script that closes or reopens
// stderr never sends log text into whatever descriptor 2 becomes next (a
// client's socket among them). -1 when stderr was closed at load: messages
// are then dropped.
int logDescriptor() {
    static const int fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    return fd;
}
const int logDescriptorAtLoad = logDescriptor();

std::atomic<bool> debugOn{false};
std::atomic<bool> statusOn{true};

std::string formatText(const char* format, va_list args) {
    if (format == nullptr) return std::string();
    va_list copy;
    va_copy(copy, args);
    char small[512];
    const int needed = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (needed < 0) return std::string();
    if (static_cast<size_t>(needed) < sizeof small) return std::string(small, static_cast<size_t>(needed));
    std::vector<char> large(static_cast<size_t>(needed) + 1);
    std::vsnprintf(large.data(), large.size(), format, args);
    return std::string(large.data(), static_cast<size_t>(needed));
}

void deliver(const Message& message) {
    std::lock_guard<std::mutex> lock(sinkMutex());
    const MessageSink& sink = currentSink();
    if (sink) {
        sink(message);
    } else {
        MessageReporter::writeToStderr(message);
    }
}

const char* severityName(MessageSeverity severity) {
    switch (severity) {
        case MessageSeverity::Debug: return "debug";
        case MessageSeverity::Status: return "status";
        case MessageSeverity::Error: return "error";
    }
    return "status";
}

}  // namespace

MessageReporter& MessageReporter::create(const char* category, const char* file, int line,
                                         const char* revision) {
    thread_local MessageReporter reporter;
    reporter.category_ = category != nullptr ? category : "";
    reporter.file_ = file != nullptr ? file : "";
    reporter.line_ = line;
    reporter.revision_ = revision != nullptr ? revision : "";
    return reporter;
}

void MessageReporter::issue(MessageSeverity severity, const char* format, va_list args) {
    Message message{severity, category_, file_, line_, revision_, formatText(format, args)};
    deliver(message);
}

void MessageReporter::status(const char* format, ...) {
    if (!statusOn.load(std::memory_order_relaxed)) return;
    va_list args;
    va_start(args, format);
    issue(MessageSeverity::Status, format, args);
    va_end(args);
}

void MessageReporter::error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    issue(MessageSeverity::Error, format, args);
    va_end(args);
}

void MessageReporter::debug(const char* format, ...) {
    if (!debugOn.load(std::memory_order_relaxed)) return;
    va_list args;
    va_start(args, format);
    Message message{MessageSeverity::Debug, "", "", 0, "", formatText(format, args)};
    va_end(args);
    deliver(message);
}

MessageSink MessageReporter::setSink(MessageSink sink) {
    std::lock_guard<std::mutex> lock(sinkMutex());
    MessageSink previous = std::move(currentSink());
    currentSink() = std::move(sink);
    return previous;
}

void MessageReporter::setStatusEnabled(bool enabled) { statusOn.store(enabled, std::memory_order_relaxed); }

void MessageReporter::setDebugEnabled(bool enabled) { debugOn.store(enabled, std::memory_order_relaxed); }

bool MessageReporter::debugEnabled() { return debugOn.load(std::memory_order_relaxed); }

bool MessageReporter::statusEnabled() { return statusOn.load(std::memory_order_relaxed); }

std::string MessageReporter::formatLine(const Message& message) {
    std::string line;
    line.reserve(message.text.size() + 64);
    if (message.severity == MessageSeverity::Debug) {
        line += "[debug] ";
    } else {
        line += '[';
        line += message.category;
        line += ' ';
        line += severityName(message.severity);
        line += ' ';
        line += message.file;
        line += ':';
        line += std::to_string(message.line);
        line += ' ';
        line += message.revision;
        line += "] ";
    }
    line += message.text;
    return line;
}

void MessageReporter::writeToStderr(const Message& message) {
    if (logDescriptor() < 0) return;
    const std::string line = formatLine(message);
    // One write per message, so messages from two threads never interleave.
    const char* data = line.data();
    size_t left = line.size();
    while (left > 0) {
        const ssize_t written = ::write(logDescriptor(), data, left);
        if (written <= 0) break;
        data += written;
        left -= static_cast<size_t>(written);
    }
}

}  // namespace QorSocketApi
