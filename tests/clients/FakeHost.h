// FakeHost: a hostile stand-in for ulvo-host, for the client tests that
// check what a client does with a host that sends without end or sends
// absurd packets. It listens on loopback, opens a session for the first
// client (answering its handshake with a session line), reads its next
// request, then sends `head`, `repeated` again and again until `total`
// bytes have gone out (or the client closes, or 30 s pass), then `tail`.
// Header-only; its thread ends by itself and is joined by the destructor.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace testing_support {

struct Flood {
    std::string head;
    std::string repeated;
    std::size_t total = 0;  // bytes of head and repeated together, at most
    std::string tail;
};

class FakeHost {
public:
    explicit FakeHost(Flood flood) : flood_(std::move(flood)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("FakeHost: cannot listen");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeHost() {
        thread_.join();
        ::close(listener_);
    }
    FakeHost(const FakeHost&) = delete;
    FakeHost& operator=(const FakeHost&) = delete;

    int port() const { return port_; }
    // Bytes sent to the client so far.
    std::size_t sent() const { return sent_.load(); }

    static constexpr char kSessionLine[] =
        "<session version='2.0' client='x' tcl='8.6.13' features='value output error jobs cancel deadline status "
        "progress'/>\n";

private:
    using Clock = std::chrono::steady_clock;

    void serve() {
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        pollfd waiting{listener_, POLLIN, 0};
        if (::poll(&waiting, 1, 30000) != 1) return;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        timeval limit{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (readRequest(fd, deadline) && sendAll(fd, kSessionLine, deadline) && readRequest(fd, deadline) &&
            sendAll(fd, flood_.head, deadline)) {
            std::size_t left = flood_.total > flood_.head.size() ? flood_.total - flood_.head.size() : 0;
            bool open = true;
            while (open && left > 0 && !flood_.repeated.empty() && Clock::now() < deadline) {
                const std::string_view piece = std::string_view(flood_.repeated).substr(0, left);
                open = sendAll(fd, piece, deadline);
                left -= piece.size();
            }
            if (open) sendAll(fd, flood_.tail, deadline);
        }
        // Holds the connection until the client closes it (or the time is up).
        char sink[4096];
        while (Clock::now() < deadline) {
            const ssize_t got = ::recv(fd, sink, sizeof sink, 0);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) break;
        }
        ::close(fd);
    }

    static bool readRequest(int fd, Clock::time_point deadline) {
        std::string request;
        char chunk[4096];
        while (request.find("</command>") == std::string::npos && Clock::now() < deadline) {
            const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return false;
            if (got > 0) request.append(chunk, static_cast<std::size_t>(got));
        }
        return request.find("</command>") != std::string::npos;
    }

    bool sendAll(int fd, std::string_view bytes, Clock::time_point deadline) {
        while (!bytes.empty()) {
            if (Clock::now() >= deadline) return false;
            const ssize_t done = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (done < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (done <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(done));
            sent_ += static_cast<std::size_t>(done);
        }
        return true;
    }

    Flood flood_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<std::size_t> sent_{0};
    std::thread thread_;
};

}  // namespace testing_support
