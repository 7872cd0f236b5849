#include "StderrSink.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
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
        if (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode)) {
            // A description of our own, so that making it non-blocking does
            // not change the descriptor the shell or a parent shares with us.
            const int reopened = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_APPEND);
            if (reopened >= 0) {
                fd_ = ownCopyOf(reopened);
                ::close(reopened);
                if (fd_ >= 0) return;
            }
        }
        // A socket shares its description with whoever gave it to us: it is
        // written with MSG_DONTWAIT instead. A regular file never holds a write.
        socket_ = S_ISSOCK(info.st_mode);
        fd_ = ownCopyOf(STDERR_FILENO);
    }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    void write(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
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
        if (!writeAll(line)) ++dropped_;
    }

private:
    // True when the whole text was written. A text cut short by a full
    // stderr counts as dropped.
    bool writeAll(const std::string& text) {
        if (fd_ < 0) return true;  // started without a stderr: nobody to tell
        std::size_t done = 0;
        while (done < text.size()) {
            ssize_t count;
            if (socket_) {
                count = ::send(fd_, text.data() + done, text.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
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

    std::mutex mutex_;  // guards every member below but fd_ and socket_, set once
    int fd_ = -1;
    bool socket_ = false;
    unsigned long dropped_ = 0;  // messages not written since the last one that was
    bool midLine_ = false;       // the last write stopped inside a line
};

// The one sink, made on first use and never destroyed: any thread may still
// log while the process exits.
Sink& sink() {
    static Sink* const instance = new Sink();
    return *instance;
}

}  // namespace

void keepStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free descriptor: fd itself, since those below it are open.
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) ::close(opened);
    }
}

int ownCopyOf(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 3); }

void installStderrSink(LogLevel shown) {
    sink();
    MessageReporter::setSink([shown](const Message& message) {
        if (levelShowing(message) > shown) return;
        sink().write(MessageReporter::formatLine(message));
    });
}

void writeHostLine(const std::string& line) { sink().write(line); }

}  // namespace ulvo_host
