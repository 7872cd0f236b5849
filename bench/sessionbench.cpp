// sessionbench: what a session costs, side by side with version 1.0 on one
// ulvo-host, over loopback. Prints Markdown tables.
//
//   sessionbench --host ULVO_HOST --tclsh TCLSH [--log-dir DIR] [--quick]
//
// 1. Blocking round trip of `set a 1`: a registered version 1.0 client and a
//    session client on the same host, in alternating rounds.
// 2. Output streaming: one script writes 100 MB with puts (a million lines
//    of 100 bytes); the session client reads every output packet up to the
//    result. The baseline is the same script in a stock tclsh with its stdout
//    on /dev/null.
// 3. Memory with a client that does not read: a job writes without end while
//    its client reads nothing; the host's resident size before and after a
//    few seconds, with the default output limit (64 MiB).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

// Reads the status text word by word; the word after "VmRSS:" is the number, in KiB. Gives 0 when
// the field or the process is not there.
long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string word;
    while (status >> word) {
        if (word == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
    }
    return 0;
}

class Connection : public bench_host::Socket {
public:
    using Socket::Socket;

    // Reads until the buffered bytes end with suffix; returns them and empties the buffer.
    std::string readUntilEnd(const std::string& suffix) {
        while (buffer_.size() < suffix.size() ||
               buffer_.compare(buffer_.size() - suffix.size(), suffix.size(), suffix) != 0) {
            fill();
        }
        std::string all;
        all.swap(buffer_);
        return all;
    }
    // Reads and counts bytes until needle has arrived; returns the count.
    std::size_t drainUntil(const std::string& needle) {
        std::size_t total = 0;
        for (;;) {
            const std::size_t keep = buffer_.size() > needle.size() ? buffer_.size() - needle.size() : 0;
            const std::size_t at = buffer_.find(needle);
            if (at != std::string::npos) {
                total += at;
                buffer_.erase(0, at);
                return total;
            }
            total += keep;
            buffer_.erase(0, keep);
            fill();
        }
    }

private:
    void fill() {
        char chunk[1 << 16];
        const ssize_t count = recv(fd(), chunk, sizeof chunk, 0);
        if (count <= 0) throw std::runtime_error("connection closed");
        buffer_.append(chunk, static_cast<std::size_t>(count));
    }

    std::string buffer_;
};

double medianOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    // For an even number of values this is the upper of the two middle ones: 1, 2, 3, 4 gives 3.
    // No values give 0.
    return values.empty() ? 0 : values[values.size() / 2];
}

// Per-request microseconds of count back-to-back round trips.
double roundTrips(Connection& connection, const std::string& request, const std::string& end, int count) {
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        connection.send(request);
        // The clock stops only when the whole reply is in, which also leaves the buffer empty for
        // the next trip.
        connection.readUntilEnd(end);
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return medianOf(times);
}

void roundTripTable(const std::string& hostPath, const std::string& logDir, bool quick) {
    const Host host = startHost(hostPath, {}, logDir + "/session_rtt.err");
    Connection old(host.port);
    old.send("<command type='handshake'>version v1.0</command>");
    old.readUntilEnd("</result>");
    // The old client registers in two steps, and the reply to the first is read before the second
    // is sent, so the two replies cannot run together in the buffer.
    old.send("<command type='handshake'>pleq bench</command>");
    old.readUntilEnd("</result>");
    Connection session(host.port);
    session.send("<command type='handshake'>session bench</command>");
    // A session handshake is answered with an empty element, not a result, hence the different
    // ending to wait for.
    session.readUntilEnd("/>\n");
    const std::string v1 = "<command>set a 1</command>";
    const std::string v1End = "</result>\r\n";
    const std::string job = "<command type='eval' id='1'>set a 1</command>";
    const std::string jobEnd = "</result>\n";
    const int count = quick ? 2000 : 20000;
    roundTrips(old, v1, v1End, count / 10);  // warm-up
    roundTrips(session, job, jobEnd, count / 10);
    std::printf("\n### 9. Sessions: blocking round trip of `set a 1` on one ulvo-host (median µs)\n\n");
    std::printf("| round | version 1.0 | session | session ÷ 1.0 |\n|---:|---:|---:|---:|\n");
    for (int round = 1; round <= 3; ++round) {
        const double a = roundTrips(old, v1, v1End, count);
        const double b = roundTrips(session, job, jobEnd, count);
        // The ratio divides session by 1.0, so above 1 means the session is slower: 30 µs against
        // 24 µs prints 1.25×.
        std::printf("| %d | %.1f | %.1f | %.2f× |\n", round, a, b, b / a);
        std::fflush(stdout);
    }
    stopHost(host);
}

// 99 characters and the newline of puts make 100 bytes, a million times over: 100 MB. The closing
// set keeps the script's own result to one character.
constexpr char kWriter[] =
    "set line [string repeat x 99]; for {set i 0} {$i < 1000000} {incr i} {puts $line}; set done 1";

// The script as a request's text: markup escaped.
std::string xmlText(const std::string& script) {
    // Works on one input character at a time, so the ampersand of an entity just added is not
    // escaped again. The writer script needs this for its "$i < 1000000".
    std::string text;
    for (const char c : script) {
        if (c == '<') {
            text += "&lt;";
        } else if (c == '>') {
            text += "&gt;";
        } else if (c == '&') {
            text += "&amp;";
        } else {
            text += c;
        }
    }
    return text;
}

double tclshSeconds(const std::string& tclsh) {
    // The time covers starting and ending tclsh as well as the writing.
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        int in[2];
        if (pipe(in) != 0) _exit(127);
        dup2(in[0], 0);
        // The child feeds its own standard input: the short script fits in the pipe's buffer, so
        // the write returns with nobody reading yet. Closing the write end then lets tclsh see the
        // end of input after the script and exit.
        const ssize_t ignored = write(in[1], kWriter, sizeof kWriter - 1);
        (void)ignored;
        close(in[1]);
        execlp(tclsh.c_str(), tclsh.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    waitpid(pid, nullptr, 0);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void streamingTable(const std::string& hostPath, const std::string& tclsh, const std::string& logDir, bool quick) {
    const Host host = startHost(hostPath, {"--max-output", "0"}, logDir + "/session_stream.err");
    Connection session(host.port);
    session.send("<command type='handshake'>session bench</command>");
    session.readUntilEnd("/>\n");
    std::printf("\n### 10. Sessions: 100 MB of `puts` from one script, streamed to the client, against tclsh to "
                "/dev/null\n\n");
    std::printf("| round | tclsh > /dev/null (MB/s) | session, client reads all (MB/s) | session ÷ tclsh |\n");
    std::printf("|---:|---:|---:|---:|\n");
    const int rounds = quick ? 1 : 3;
    for (int round = 1; round <= rounds; ++round) {
        const double baseline = tclshSeconds(tclsh);
        const auto start = Clock::now();
        session.send(std::string("<command type='eval' id='s'>") + xmlText(kWriter) + "</command>");
        // Output is counted and thrown away up to the opening result tag, so the 100 MB never pile
        // up here; the next read takes the rest of the result, and the clock runs until then.
        session.drainUntil("<result id='s'");
        session.readUntilEnd("</result>\n");
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // Both rates are 100 MB over the seconds, so their ratio is baseline over seconds: 2 s for
        // tclsh and 2.5 s for the session give 0.80×.
        std::printf("| %d | %.0f | %.0f | %.2f× |\n", round, 100 / baseline, 100 / seconds, baseline / seconds);
        std::fflush(stdout);
    }
    stopHost(host);
}

void memoryTable(const std::string& hostPath, const std::string& logDir) {
    const Host host = startHost(hostPath, {}, logDir + "/session_memory.err");
    std::printf("\n### 11. Sessions: host memory while a job writes without end to a client that reads nothing "
                "(output limit 64 MiB)\n\n");
    std::printf("| host RSS before (MiB) | after 4 s (MiB) | growth (MiB) |\n|---:|---:|---:|\n");
    {
        // The block closes this connection before stopHost is called.
        Connection session(host.port);
        session.send("<command type='handshake'>session bench</command>");
        session.readUntilEnd("/>\n");
        const long before = residentKiB(host.pid);
        // No read follows this request, which is the point of the table: what the host writes can
        // go no further than the socket buffers.
        session.send("<command type='submit' id='w'>set line [string repeat x 999]; while 1 {puts $line}</command>");
        std::this_thread::sleep_for(std::chrono::seconds(4));
        const long after = residentKiB(host.pid);
        std::printf("| %.1f | %.1f | %.1f |\n", static_cast<double>(before) / 1024, static_cast<double>(after) / 1024,
                    static_cast<double>(after - before) / 1024);
    }
    stopHost(host);
}

}  // namespace

int main(int argc, char** argv) {
    std::string host;
    std::string tclsh = "tclsh8.6";
    std::string logDir = "/tmp";
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--host" && i + 1 < argc) {
            host = argv[++i];
        } else if (arg == "--tclsh" && i + 1 < argc) {
            tclsh = argv[++i];
        } else if (arg == "--log-dir" && i + 1 < argc) {
            logDir = argv[++i];
        } else if (arg == "--quick") {
            quick = true;
        } else {
            std::fprintf(stderr, "usage: sessionbench --host ULVO_HOST [--tclsh TCLSH] [--log-dir DIR] [--quick]\n");
            return 2;
        }
    }
    if (host.empty()) {
        std::fprintf(stderr, "sessionbench: --host is needed\n");
        return 2;
    }
    // An ignored signal stays ignored across exec, so the hosts and tclsh started from here
    // inherit this.
    signal(SIGPIPE, SIG_IGN);
    try {
        // The tables run one after another, each with its own host; an exception in one skips
        // those after it, but what is already printed stays.
        roundTripTable(host, logDir, quick);
        streamingTable(host, tclsh, logDir, quick);
        memoryTable(host, logDir);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "sessionbench: %s\n", failure.what());
        return 1;
    }
    return 0;
}
