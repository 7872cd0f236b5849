// floodbench: what a flood of refused connections from another user costs
// the host's own user. Prints a Markdown table.
//
//   floodbench --host ULVO_HOST [--before-host ULVO_HOST --before-label TEXT]
//              [--log-dir DIR] [--quick] [--floods N] [--seconds S]
//
// The host runs as the caller (root); N child processes (6) become "nobody"
// and connect to it over loopback as fast as they can for S seconds (8),
// each connection closed as soon as it is made, so that every one is
// refused: with blocking connects (each waits for its handshake), then with
// non-blocking ones (each closed at once, whether the handshake got through
// or not). Meanwhile the owner measures the blocking round trip of
// `set a 1` on a registered connection and, every 20 ms, how long a new
// connection takes from connect() to the reply of its first `set a 1`, and
// connect() alone. The same is measured with no flood first. Needs root (to
// become "nobody"); otherwise it says so and exits 0.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchHost.h"

namespace {

using Clock = std::chrono::steady_clock;

using bench_host::Host;
using bench_host::loopback;
using bench_host::startHost;
using bench_host::stopHost;

class Connection : public bench_host::Socket {
public:
    using Socket::Socket;

    // Reads until the buffered bytes end with suffix (at most 10 s).
    void readUntilEnd(const std::string& suffix) {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (buffer_.size() < suffix.size() ||
               buffer_.compare(buffer_.size() - suffix.size(), suffix.size(), suffix) != 0) {
            pollfd wanted{fd(), POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0 || poll(&wanted, 1, static_cast<int>(left)) <= 0) throw std::runtime_error("no reply");
            char chunk[4096];
            const ssize_t count = recv(fd(), chunk, sizeof chunk, 0);
            if (count <= 0) throw std::runtime_error("connection closed");
            buffer_.append(chunk, static_cast<std::size_t>(count));
        }
        buffer_.clear();
    }

private:
    std::string buffer_;
};

const std::string kRequest = "<command>set a 1</command>";
const std::string kReplyEnd = "</result>\r\n";

// In a child, as nobody: connect and close at once, as fast as the host
// takes them, until the time is up; the connection count goes to the pipe.
[[noreturn]] void flood(const passwd& nobody, int port, double seconds, bool blocking, int report) {
    if (setgroups(0, nullptr) != 0 || setgid(nobody.pw_gid) != 0 || setuid(nobody.pw_uid) != 0) _exit(3);
    const sockaddr_in address = loopback(port);
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    long made = 0;
    while (Clock::now() < end) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
        if (fd < 0) continue;
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 || errno == EINPROGRESS) {
            ++made;
        }
        close(fd);
    }
    const ssize_t ignored = write(report, &made, sizeof made);
    (void)ignored;
    _exit(0);
}

double percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t at = std::min(values.size() - 1, static_cast<std::size_t>(share * static_cast<double>(values.size())));
    return values[at];
}

struct Figures {
    std::vector<double> roundTripsUs;
    std::vector<double> newConnectionsMs;
    std::vector<double> connectsMs;  // of which connect() alone
    int failedConnections = 0;
};

// Measures for the given time: round trips on one connection, and a new
// connection every 20 ms on another thread.
Figures measure(int port, Connection& owner, double seconds) {
    Figures figures;
    std::atomic<bool> done{false};
    std::thread newcomer([&] {
        while (!done.load()) {
            const auto start = Clock::now();
            try {
                Connection fresh(port);
                figures.connectsMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                fresh.send(kRequest);
                fresh.readUntilEnd(kReplyEnd);
                figures.newConnectionsMs.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            } catch (const std::exception&) {
                ++figures.failedConnections;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        const auto start = Clock::now();
        owner.send(kRequest);
        owner.readUntilEnd(kReplyEnd);
        figures.roundTripsUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    done.store(true);
    newcomer.join();
    return figures;
}

void printRow(const std::string& host, const char* phase, const Figures& figures, const std::string& extra) {
    std::printf("| %s | %s | %zu | %.1f | %.1f | %.1f | %zu | %.2f | %.2f | %.2f | %.2f | %d | %s |\n", host.c_str(),
                phase, figures.roundTripsUs.size(), percentile(figures.roundTripsUs, 0.5),
                percentile(figures.roundTripsUs, 0.99), percentile(figures.roundTripsUs, 1.0),
                figures.newConnectionsMs.size(), percentile(figures.newConnectionsMs, 0.5),
                percentile(figures.newConnectionsMs, 0.99), percentile(figures.newConnectionsMs, 1.0),
                percentile(figures.connectsMs, 0.99), figures.failedConnections, extra.c_str());
    std::fflush(stdout);
}

// The flood of one kind for the given time, measured from its start;
// returns the row's last column (the connections the flood made).
std::string floodRow(const std::string& label, const passwd& nobody, int port, Connection& owner, int floods,
                     double seconds, bool blocking) {
    int report[2];
    if (pipe(report) != 0) throw std::runtime_error("pipe");
    std::vector<pid_t> children;
    for (int i = 0; i < floods; ++i) {
        const pid_t pid = fork();
        if (pid == 0) flood(nobody, port, seconds + 0.5, blocking, report[1]);
        if (pid > 0) children.push_back(pid);
    }
    close(report[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    std::fprintf(stderr, "floodbench: the flood is on\n");
    const Figures during = measure(port, owner, seconds);
    long total = 0;
    for (const pid_t child : children) {
        long made = 0;
        if (read(report[0], &made, sizeof made) == static_cast<ssize_t>(sizeof made)) total += made;
        waitpid(child, nullptr, 0);
    }
    close(report[0]);
    char made[64];
    std::snprintf(made, sizeof made, "%ld in %.1f s", total, seconds + 0.5);
    printRow(label, blocking ? "flood, blocking connects" : "flood, non-blocking connects", during, made);
    return made;
}

void measureHost(const std::string& label, const std::string& path, const std::string& logDir,
                 const passwd& nobody, int floods, double seconds) {
    const Host host = startHost(path, {}, logDir + "/floodbench.err");
    std::fprintf(stderr, "floodbench: ulvo-host pid %d, port %d\n", static_cast<int>(host.pid), host.port);
    Connection owner(host.port);
    owner.send("<command type='handshake'>version v1.0</command>");
    owner.readUntilEnd("</result>");
    owner.send("<command type='handshake'>pleq bench</command>");
    owner.readUntilEnd("</result>");
    for (int i = 0; i < 1000; ++i) {  // warm-up
        owner.send(kRequest);
        owner.readUntilEnd(kReplyEnd);
    }
    printRow(label, "quiet", measure(host.port, owner, seconds), "");
    floodRow(label, nobody, host.port, owner, floods, seconds, true);
    // The flood of the other kind once the first has gone from the kernel.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    floodRow(label, nobody, host.port, owner, floods, seconds, false);
    stopHost(host);
}

}  // namespace

int main(int argc, char** argv) {
    std::string hostPath;
    std::string beforePath;
    std::string beforeLabel = "before";
    std::string logDir = "/tmp";
    bool quick = false;
    int floods = 6;
    double seconds = 8;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--host" && i + 1 < argc) {
            hostPath = argv[++i];
        } else if (arg == "--before-host" && i + 1 < argc) {
            beforePath = argv[++i];
        } else if (arg == "--before-label" && i + 1 < argc) {
            beforeLabel = argv[++i];
        } else if (arg == "--log-dir" && i + 1 < argc) {
            logDir = argv[++i];
        } else if (arg == "--floods" && i + 1 < argc) {
            floods = std::atoi(argv[++i]);
        } else if (arg == "--seconds" && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (arg == "--quick") {
            quick = true;
        } else {
            std::fprintf(stderr,
                         "usage: floodbench --host ULVO_HOST [--before-host ULVO_HOST --before-label TEXT] "
                         "[--log-dir DIR] [--quick] [--floods N] [--seconds S]\n");
            return 2;
        }
    }
    if (hostPath.empty()) {
        std::fprintf(stderr, "floodbench: --host is needed\n");
        return 2;
    }
    std::printf("\n### 12. Refused flood: the owner's `set a 1` round trip and new connections while %d 'nobody' "
                "processes connect and close as fast as they can\n\n",
                floods);
    const passwd* nobody = getpwnam("nobody");
    if (geteuid() != 0 || nobody == nullptr) {
        std::printf("(Needs root and a user 'nobody': skipped.)\n");
        return 0;
    }
    if (quick) seconds = std::min(seconds, 2.0);
    signal(SIGPIPE, SIG_IGN);
    std::printf("| host | phase | round trips | median µs | p99 µs | max µs | new connections | median ms | p99 ms | "
                "max ms | connect() p99 ms | failed | flood's connections |\n"
                "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    try {
        measureHost("this build", hostPath, logDir, *nobody, floods, seconds);
        if (!beforePath.empty()) measureHost(beforeLabel, beforePath, logDir, *nobody, floods, seconds);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "floodbench: %s\n", failure.what());
        return 1;
    }
    return 0;
}
