#include "StderrSink.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "host/MessageReporter.h"

namespace ulvo_host {
namespace {

using QorSocketApi::Message;
using QorSocketApi::MessageReporter;

class Sink {
public:
    Sink() {
        struct stat info {};
        if (fstat(STDERR_FILENO, &info) != 0) return;
        if (S_ISSOCK(info.st_mode)) {
            socket_ = true;
        } else if (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode)) {
            // A description of our own, so that making it non-blocking does
            // not change the descriptor the shell or a parent shares with us.
            fd_ = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_APPEND);
            if (fd_ < 0) fd_ = STDERR_FILENO;
            else owned_ = true;
        }
    }
    ~Sink() {
        if (owned_) ::close(fd_);
    }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    // Called under the reporter's lock, one message at a time.
    void write(const Message& message) {
        if (dropped_ > 0) {
            const std::string note = std::string(midLine_ ? "\n" : "") + "[ulvo-host: " + std::to_string(dropped_) +
                                     " messages dropped: stderr could not take them]\n";
            if (!writeAll(note)) {
                ++dropped_;
                return;
            }
            dropped_ = 0;
            midLine_ = false;
        }
        if (!writeAll(MessageReporter::formatLine(message))) ++dropped_;
    }

private:
    // True when the whole text was written. A text cut short by a full
    // stderr counts as dropped.
    bool writeAll(const std::string& text) {
        std::size_t done = 0;
        while (done < text.size()) {
            ssize_t count;
            if (socket_) {
                count = ::send(STDERR_FILENO, text.data() + done, text.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
            } else {
                count = ::write(fd_, text.data() + done, text.size() - done);
            }
            if (count > 0) {
                done += static_cast<std::size_t>(count);
                continue;
            }
            if (count < 0 && errno == EINTR) continue;
            if (done > 0) midLine_ = true;
            return false;
        }
        return true;
    }

    int fd_ = STDERR_FILENO;
    bool owned_ = false;
    bool socket_ = false;
    unsigned long dropped_ = 0;  // messages not written since the last one that was
    bool midLine_ = false;       // the last write stopped inside a line
};

}  // namespace

void installStderrSink() {
    auto sink = std::make_shared<Sink>();
    MessageReporter::setSink([sink](const Message& message) { sink->write(message); });
}

}  // namespace ulvo_host
