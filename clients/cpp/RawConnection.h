// RawConnection: a plain TCP connection to a QorSocketApi server, byte for
// byte, with a time-out on every wait. The client library builds on it, and
// the tests use it to check the exact bytes of the protocol.
//
// Failures throw ulvo::ConnectionError; a wait that runs out of time throws
// ulvo::TimeoutError (a ConnectionError). Not thread-safe: one thread at a time.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ulvo {

class ConnectionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TimeoutError : public ConnectionError {
public:
    using ConnectionError::ConnectionError;
};

class RawConnection {
public:
    using Millis = std::chrono::milliseconds;

    RawConnection() = default;
    // Connects to host:port (a numeric address or a name), waiting at most timeout.
    RawConnection(const std::string& host, int port, Millis timeout);
    RawConnection(RawConnection&& other) noexcept;
    RawConnection& operator=(RawConnection&& other) noexcept;
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
    ~RawConnection();

    bool isOpen() const { return fd_ >= 0; }
    int descriptor() const { return fd_; }

    // Sends all of bytes.
    void send(std::string_view bytes);
    // Returns the bytes up to and including the first occurrence of needle,
    // keeping what follows for the next read. Throws TimeoutError when it
    // has not arrived within timeout, ConnectionError when the peer closes first.
    std::string readUntil(std::string_view needle, Millis timeout);
    // Returns exactly count bytes.
    std::string readExactly(std::size_t count, Millis timeout);
    // Returns whatever arrives within window (possibly nothing); stops early at end of stream.
    std::string readFor(Millis window);
    // True when the peer closes the connection within timeout (bytes that
    // arrive meanwhile are kept for later reads).
    bool waitForClose(Millis timeout);
    // Bytes received and not yet returned.
    const std::string& buffered() const { return buffer_; }
    // Waits at most timeout for more bytes and appends them to buffered();
    // returns false once the peer has closed the connection.
    bool receive(Millis timeout) { return fill(timeout); }
    // Removes the first count buffered bytes (at most all of them) and returns them.
    std::string take(std::size_t count);
    // Removes the first count buffered bytes (at most all of them) without copying them.
    void drop(std::size_t count) { buffer_.erase(0, count); }

    // Closes the connection normally.
    void close();
    // Closes the connection with a reset (RST) instead of a normal close.
    void reset();
    // Shuts down the sending side, leaving the receiving side open.
    void shutdownSend();

private:
    // Reads once, waiting at most timeout; returns false at end of stream.
    bool fill(Millis timeout);

    int fd_ = -1;
    std::string buffer_;
    bool ended_ = false;
};

}  // namespace ulvo
