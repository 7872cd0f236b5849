#include "RawConnection.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ulvo {
namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Clamped because poll takes a negative timeout as "wait forever". Fractions are cut off, so
    // with 0.6 ms left this gives 0 and callers treat the deadline as reached.
    return left < 0 ? 0 : static_cast<int>(left);
}

std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

// The start of what was received, for a message: a peer may send megabytes.
std::string quoted(const std::string& bytes) {
    constexpr std::size_t kQuoted = 256;
    if (bytes.size() <= kQuoted) return bytes;
    return bytes.substr(0, kQuoted) + " ... (" + std::to_string(bytes.size()) + " bytes in all)";
}

// Returns a connected descriptor that the caller owns; the failure paths after socket() close it
// before throwing. The socket is non-blocking only during the connect, so that poll can bound the
// wait.
int connectTo(const addrinfo& address, Clock::time_point deadline) {
    const int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC, address.ai_protocol);
    if (fd < 0) throw ConnectionError(systemError("socket"));
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    if (::connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            // Built before the close, which may overwrite errno.
            const std::string message = systemError("connect");
            ::close(fd);
            throw ConnectionError(message);
        }
        pollfd waiting{fd, POLLOUT, 0};
        const int ready = ::poll(&waiting, 1, remainingMs(deadline));
        int error = 0;
        socklen_t length = sizeof error;
        if (ready <= 0) {
            ::close(fd);
            throw TimeoutError("connect: timed out");
        }
        // poll reports a socket as writable when the connect has failed too; SO_ERROR tells the
        // two apart.
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
            ::close(fd);
            throw ConnectionError(std::string("connect: ") + std::strerror(error));
        }
    }
    // Back to blocking mode: send has no poll of its own and relies on the kernel to wait for
    // buffer space.
    fcntl(fd, F_SETFL, flags);
    int on = 1;
    // Small requests leave at once instead of being held back to be merged with later data.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

}  // namespace

RawConnection::RawConnection(const std::string& host, int port, Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (status != 0) throw ConnectionError("cannot resolve " + host + ": " + gai_strerror(status));
    std::string lastError = "no address for " + host;
    // Addresses are tried in resolver order against one shared deadline; the first success wins,
    // otherwise the last failure is the one reported.
    for (addrinfo* address = found; address != nullptr; address = address->ai_next) {
        try {
            fd_ = connectTo(*address, deadline);
            break;
        } catch (const ConnectionError& error) {
            lastError = error.what();
        }
    }
    ::freeaddrinfo(found);
    if (fd_ < 0) throw ConnectionError("cannot connect to " + host + ":" + service + ": " + lastError);
}

RawConnection::RawConnection(RawConnection&& other) noexcept
    : fd_(other.fd_), buffer_(std::move(other.buffer_)), ended_(other.ended_) {
    // Ownership has moved, so the source's destructor must find nothing to close.
    other.fd_ = -1;
}

RawConnection& RawConnection::operator=(RawConnection&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        buffer_ = std::move(other.buffer_);
        ended_ = other.ended_;
        other.fd_ = -1;
    }
    return *this;
}

RawConnection::~RawConnection() { close(); }

void RawConnection::send(std::string_view bytes) {
    if (fd_ < 0) throw ConnectionError("send: not connected");
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of killing the
        // process with SIGPIPE.
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            throw ConnectionError(systemError("send"));
        }
        // The kernel may accept only part: if it takes 4 of 10 bytes, the loop goes on with the
        // other 6.
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// True means only that the stream has not ended: a time-out or an interrupted call also gives true
// with nothing appended, so callers recheck the buffer and their deadline.
bool RawConnection::fill(Millis timeout) {
    if (fd_ < 0 || ended_) return false;
    pollfd waiting{fd_, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(timeout.count()));
    if (ready < 0) {
        if (errno == EINTR) return true;
        throw ConnectionError(systemError("poll"));
    }
    if (ready == 0) return true;
    char chunk[65536];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) return true;
        // A reset counts as end of stream, so waitForClose accepts it like an orderly close.
        if (errno == ECONNRESET) {
            ended_ = true;
            return false;
        }
        throw ConnectionError(systemError("recv"));
    }
    if (got == 0) {
        ended_ = true;
        return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(got));
    return true;
}

std::string RawConnection::readUntil(std::string_view needle, Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    std::size_t searchFrom = 0;
    for (;;) {
        const std::size_t at = buffer_.find(needle, searchFrom);
        if (at != std::string::npos) {
            std::string result = buffer_.substr(0, at + needle.size());
            buffer_.erase(0, at + needle.size());
            return result;
        }
        searchFrom = buffer_.size() >= needle.size() ? buffer_.size() - needle.size() + 1 : 0;
        const int left = remainingMs(deadline);
        if (left == 0) throw TimeoutError("timed out waiting for a reply; received so far: " + quoted(buffer_));
        if (!fill(Millis(left))) {
            throw ConnectionError("connection closed before the reply was complete; received: " + quoted(buffer_));
        }
    }
}

std::string RawConnection::readExactly(std::size_t count, Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    while (buffer_.size() < count) {
        const int left = remainingMs(deadline);
        if (left == 0) throw TimeoutError("timed out waiting for " + std::to_string(count) + " bytes");
        if (!fill(Millis(left))) throw ConnectionError("connection closed before " + std::to_string(count) + " bytes");
    }
    std::string result = buffer_.substr(0, count);
    buffer_.erase(0, count);
    return result;
}

std::string RawConnection::readFor(Millis window) {
    const auto deadline = Clock::now() + window;
    for (;;) {
        const int left = remainingMs(deadline);
        if (left == 0 || !fill(Millis(left))) break;
    }
    std::string result;
    // Includes bytes left over from earlier reads, and leaves the buffer empty.
    result.swap(buffer_);
    return result;
}

std::string RawConnection::take(std::size_t count) {
    std::string taken = buffer_.substr(0, count);
    // Uses the size really taken, since substr stops at the end of the buffer.
    buffer_.erase(0, taken.size());
    return taken;
}

bool RawConnection::waitForClose(Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!ended_) {
        const int left = remainingMs(deadline);
        if (left == 0) return false;
        // The result can be ignored because the loop tests ended_, which fill sets.
        fill(Millis(left));
    }
    return true;
}

void RawConnection::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void RawConnection::reset() {
    if (fd_ < 0) return;
    // Lingering on with a time of zero makes close drop unsent data and send RST.
    linger hard{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close();
}

void RawConnection::shutdownSend() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

}  // namespace ulvo
