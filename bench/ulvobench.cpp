// ulvobench: measures ulvo-host and the module loaded into a stock tclsh side
// by side with what people use instead to drive a Tcl tool from outside (a
// hand-written Tcl line server, tcllib's comm), with the floor of a host that
// evaluates on a thread of its own (a C server handing requests between two
// threads) and with the floor of the machine (a plain C server), all on
// loopback, and prints the figures as Markdown tables.
//
// bench/run builds it and passes the paths; see docs/performance.md for
// how to read the output.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Starts the servers as child processes, talks to them over blocking loopback sockets and turns
// the timings into Markdown tables and a list of goals. run keeps a Subject per server under its
// row label: the process, the connection its single-client figures share, and the request with the
// end of its reply. Samples are first gathered in maps by label, and the tables are written from
// those maps at the end. A server that did not run leaves NaN or no entry, which is shown as
// missing. Other modes of main drive a server that is already running.
double microsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// A type of its own for set-up faults and unexpected replies; main catches it as std::exception
// and prints its text.
class BenchError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads errno, so call it straight after the failed call, before anything else can change the
// value.
std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

// One blocking loopback connection, as lean as a client can be, so that the
// figures are the servers' and not the client's.
class Client {
public:
    explicit Client(int port) : chunk_(256 * 1024) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw BenchError(systemError("socket"));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        // Ten seconds at most for a single recv or send, so that a server that hangs ends in an
        // error instead of a benchmark that never finishes.
        timeval timeout{10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        int on = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            // The text is made before the close, which could overwrite errno. The descriptor is
            // closed by hand because the destructor does not run when a constructor throws.
            const std::string message = systemError("connect");
            ::close(fd_);
            throw BenchError(message);
        }
    }
    Client(Client&& other) noexcept
        : fd_(other.fd_), buffer_(std::move(other.buffer_)), returned_(other.returned_), chunk_(std::move(other.chunk_)) {
        // The moved-from client must give up the descriptor, or its destructor would close the
        // connection under the new owner.
        other.fd_ = -1;
    }
    // A Client can be moved into a vector that grows, but not assigned or copied, so one object at
    // a time owns the socket.
    Client& operator=(Client&&) = delete;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }

    // The close resets the connection instead of leaving it in TIME_WAIT,
    // so that many connections opened again and again do not use up the
    // local ports.
    void resetOnClose() {
        // Linger switched on with a time of zero makes close send a reset at once. It must be set
        // before the close to have an effect.
        linger reset{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            // send may take only part of the bytes; the view is shortened by what went out until
            // it is empty. MSG_NOSIGNAL turns a broken connection into an error return instead of
            // a signal.
            const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) throw BenchError(systemError("send"));
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
    }

    // The bytes up to and including the first needle; valid until the next read.
    std::string_view readUntil(std::string_view needle) {
        // The previous reply is erased only now, not when it was returned, because the caller's
        // view points into this buffer. This is the moment that view goes stale.
        dropReturned();
        std::size_t from = 0;
        for (;;) {
            const std::size_t position = buffer_.find(needle, from);
            if (position != std::string::npos) {
                returned_ = position + needle.size();
                return std::string_view(buffer_.data(), returned_);
            }
            // Searches on from where a needle could still begin, not from the start, which keeps
            // large replies linear. With 100 bytes buffered and an 11-byte needle, from is 90, as
            // the last 10 bytes may be the start of a needle.
            from = buffer_.size() >= needle.size() ? buffer_.size() - needle.size() + 1 : 0;
            fill();
        }
    }

    // For replies without an end mark, where only the size tells that they are complete. Bytes
    // beyond count stay buffered for the next read.
    void readExactly(std::size_t count) {
        dropReturned();
        while (buffer_.size() < count) fill();
        returned_ = count;
    }

private:
    void dropReturned() {
        if (returned_ == 0) return;
        buffer_.erase(0, returned_);
        returned_ = 0;
    }

    // Blocks for one recv and appends what it got, so buffer_ grows by at least one byte or the
    // call throws. Both read methods rely on that to make progress.
    void fill() {
        const ssize_t got = ::recv(fd_, chunk_.data(), chunk_.size(), 0);
        if (got == 0) throw BenchError("the server closed the connection");
        if (got < 0) throw BenchError(systemError("recv (10 s time-out)"));
        buffer_.append(chunk_.data(), static_cast<std::size_t>(got));
    }

    int fd_ = -1;
    std::string buffer_;
    std::size_t returned_ = 0;
    std::vector<char> chunk_;
};

// A server started for the benchmark; it prints "listening on ADDR:PORT".
class Server {
public:
    // Returns only once the server has printed its port, so a constructed Server can be connected
    // to. The child's stderr goes to a log file, which the error text of a failed start names.
    Server(std::string name, const std::vector<std::string>& argv, const std::string& stderrPath,
           const std::vector<std::string>& environment = {})
        : name_(std::move(name)) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) throw BenchError(systemError("pipe"));
        pid_ = fork();
        if (pid_ < 0) throw BenchError(systemError("fork"));
        if (pid_ == 0) {
            // dup2 gives descriptor 1 without the close-on-exec flag, so the server keeps its
            // stdout, while both original pipe ends vanish at exec.
            dup2(out[1], 1);
            const int err = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err >= 0) dup2(err, 2);
            // putenv keeps the pointer and does not copy, which is fine here: the strings live
            // until exec copies the environment.
            for (const std::string& setting : environment) putenv(const_cast<char*>(setting.c_str()));
            std::vector<char*> args;
            for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            // Reached only when exec failed. _exit skips the exit handlers and stdio buffers
            // copied from the parent, which would otherwise be run or flushed a second time.
            _exit(127);
        }
        ::close(out[1]);
        // Kept open until stop, so that a server that prints more after its port does not write
        // into a pipe without a reader.
        out_ = out[0];
        port_ = readPort(argv[0], stderrPath);
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server() { stop(); }

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::string& name() const { return name_; }

    // Resident size from /proc/PID/status, in KiB.
    long rssKiB() const { return statusKiB("VmRSS:"); }
    // Peak resident size, in KiB.
    long peakRssKiB() const { return statusKiB("VmHWM:"); }
    // CPU time the process has used so far, user and system, in seconds
    // (from /proc/PID/stat, every thread of it).
    double cpuSeconds() const {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The fields after the command name, which is in parentheses.
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        long user = 0, system = 0;
        // The text starts at field 3 of the stat line, the process state, so i counts with the
        // numbering of the proc manual: 14 is user time and 15 system time.
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) user = std::stol(field);
            if (i == 15) system = std::stol(field);
        }
        // The fields are in clock ticks: 150 user and 50 system ticks at 100 ticks a second make
        // 2.0 s.
        return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }

    // May be called again without harm: once the child is reaped, pid_ is -1 and the call returns
    // at once. The destructor relies on this after a failed start or an earlier stop.
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        // 500 polls 10 ms apart give the server about 5 s to end on SIGTERM.
        for (int i = 0; i < 500; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Still alive after the grace time, so it is killed; the wait can block now, as SIGKILL
        // cannot be ignored.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (out_ >= 0) ::close(out_);
        out_ = -1;
    }

private:
    long statusKiB(const std::string& field) const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            // field carries its colon and must stand at the start of the line. stol skips the
            // blanks and stops at the unit: "VmRSS:   5120 kB" gives 5120. A missing line or
            // process gives -1.
            if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
        }
        return -1;
    }

    // Gathers the server's output and takes it line by line until the one with the port comes, for
    // up to 30 s. The end of the output before that means the server has gone, and counts as a
    // failed start.
    int readPort(const std::string& program, const std::string& stderrPath) {
        std::string text;
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < deadline) {
            const std::size_t newline = text.find('\n');
            if (newline != std::string::npos) {
                const std::string line = text.substr(0, newline);
                const std::size_t colon = line.rfind(':');
                if (line.rfind("listening on ", 0) == 0 && colon != std::string::npos) {
                    return std::stoi(line.substr(colon + 1));
                }
                // Another line came first: drop it and look again before reading more, since one
                // read may have brought several lines.
                text.erase(0, newline + 1);
                continue;
            }
            pollfd waiting{out_, POLLIN, 0};
            // A time-out or an interrupted poll goes back to the loop's check of the deadline, so
            // a silent server is noticed within about a second of it.
            if (poll(&waiting, 1, 1000) <= 0) continue;
            char chunk[512];
            const ssize_t got = ::read(out_, chunk, sizeof chunk);
            if (got <= 0) break;
            text.append(chunk, static_cast<std::size_t>(got));
        }
        // Called from the constructor, so the destructor will not run after the throw; the child
        // and the pipe have to be cleaned up here.
        stop();
        throw BenchError(name_ + " (" + program + ") did not start; see " + stderrPath);
    }

    std::string name_;
    pid_t pid_ = -1;
    int out_ = -1;
    int port_ = 0;
};

// NaN means not measured. It passes through divisions unchanged, and fixed and ratio print it as
// "n/a".
struct Latency {
    double p50 = NAN;
    double p99 = NAN;
};

Latency summarise(std::vector<double> samples) {
    Latency result;
    if (samples.empty()) return result;
    std::sort(samples.begin(), samples.end());
    // Indexes into the sorted samples without interpolation: for 20000 samples p50 is element
    // 10000 and p99 element 19800, counted from 0.
    result.p50 = samples[samples.size() / 2];
    result.p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    return result;
}

// Inherits the conventions of summarise: NaN for no samples, the upper middle one for an even
// number.
double median(std::vector<double> samples) { return summarise(std::move(samples)).p50; }

// ---- the three protocols -------------------------------------------------

constexpr std::string_view kReplyEnd = "</result>\r\n";

// The script is put in as it is, without escaping, so it must not contain markup characters such
// as < or &.
std::string ulvoCommand(const std::string& script) { return "<command>" + script + "</command>"; }

// A plain substring test, not a parse. The error quotes at most 300 bytes of the reply, as some
// replies run to megabytes.
void expectIn(std::string_view reply, std::string_view wanted, const std::string& request) {
    if (reply.find(wanted) == std::string_view::npos) {
        throw BenchError("unexpected reply to " + request + ": " + std::string(reply.substr(0, 300)));
    }
}

void handshake(Client& client) {
    client.send("<command type='handshake'>version v1.0</command>");
    // Waits for "</result>" and not kReplyEnd: a handshake reply has no line end after it, so
    // waiting for one would run into the 10 s time-out.
    expectIn(client.readUntil("</result>"), "Success!", "version");
    client.send("<command type='handshake'>pleq bench</command>");
    expectIn(client.readUntil("</result>"), "Success!", "pleq");
}

// How one kind of server is spoken to: the request bytes and the end of its reply.
struct Exchange {
    std::string request;
    std::string replyEnd;
};

Exchange ulvoSet() { return {ulvoCommand("set a 1"), std::string(kReplyEnd)}; }
// Also fits the C echo server, which sends the line back with its newline: the reply "set a 1\n"
// ends as the line server's does.
Exchange lineSet() { return {"set a 1\n", "\n"}; }

std::vector<double> roundTrips(Client& client, const Exchange& exchange, int count) {
    // Unrecorded warm-up trips, a tenth of count but at least 100: a count of 4000 gets 400 of
    // them.
    for (int i = 0; i < std::max(100, count / 10); ++i) {
        client.send(exchange.request);
        client.readUntil(exchange.replyEnd);
    }
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        client.send(exchange.request);
        // Reading up to the reply's end keeps request and reply in step; one trip is finished
        // before the next begins.
        client.readUntil(exchange.replyEnd);
        samples.push_back(microsSince(start));
    }
    return samples;
}

// Requests per second over all clients, each sending blocking requests back to back.
double throughput(int port, int clients, const Exchange& exchange, double seconds) {
    std::vector<Client> connections;
    // These connections send no handshake of their own; run has registered with the host through
    // the subject's client before.
    for (int i = 0; i < clients; ++i) connections.emplace_back(port);
    for (Client& client : connections) {  // every connection accepted and warm
        client.send(exchange.request);
        client.readUntil(exchange.replyEnd);
    }
    std::mutex mutex;
    std::condition_variable started;
    bool go = false;
    // Each thread writes only its own slot of counts and errors, and the main thread reads them
    // after the joins, so the two vectors need no lock.
    std::vector<long> counts(static_cast<std::size_t>(clients), 0);
    std::vector<std::string> errors(static_cast<std::size_t>(clients));
    Clock::time_point start;
    Clock::time_point deadline;
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            {
                std::unique_lock<std::mutex> lock(mutex);
                // The predicate covers a thread that gets here after the notify: it finds go
                // already set and does not sleep.
                started.wait(lock, [&] { return go; });
            }
            try {
                Client& client = connections[static_cast<std::size_t>(i)];
                long done = 0;
                // start and deadline were written under the mutex before go was set, and this
                // thread has seen go under the same mutex, so reading them without it is sound. A
                // request begun before the deadline is still finished and counted.
                while (Clock::now() < deadline) {
                    client.send(exchange.request);
                    client.readUntil(exchange.replyEnd);
                    ++done;
                }
                counts[static_cast<std::size_t>(i)] = done;
            } catch (const std::exception& error) {
                // An exception leaving a thread function would end the whole program, so its text
                // is kept and thrown again after the joins.
                errors[static_cast<std::size_t>(i)] = error.what();
            }
        });
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        start = Clock::now();
        // Set only now, with all connections warm and all threads created, so that none of this
        // set-up eats into the measured time.
        deadline = start + std::chrono::microseconds(static_cast<long>(seconds * 1e6));
        go = true;
    }
    started.notify_all();
    for (std::thread& thread : threads) thread.join();
    // Taken after the joins, so it includes the last requests that ran past the deadline; these
    // are in the counts too, and the quotient stays fair.
    const double elapsed = microsSince(start) / 1e6;
    for (const std::string& error : errors) {
        if (!error.empty()) throw BenchError("throughput client: " + error);
    }
    long total = 0;
    for (long count : counts) total += count;
    return static_cast<double>(total) / elapsed;
}

// Medians of repeated requests whose reply is large.
double timeRequest(Client& client, const std::string& request, int repeats,
                   const std::function<void(Client&)>& readReply) {
    std::vector<double> samples;
    // Sends repeats + 2 requests and keeps the times of the last repeats. readReply must consume
    // the whole reply, or its rest would be taken for the next one.
    for (int i = 0; i < repeats + 2; ++i) {
        const auto start = Clock::now();
        client.send(request);
        readReply(client);
        if (i >= 2) samples.push_back(microsSince(start));  // the first two warm the buffers
    }
    return median(samples);
}

struct NonBlocking {
    double workAlone = NAN;  // the same command, blocking
    double toResult = NAN;
    double queries = NAN;
    double maxQueries = NAN;
};

// Each repeat times the command blocking, then submitted without blocking and polled with Query.
// The first reply to the submit must be an ack; after that an ack means still working and an int
// result means done.
NonBlocking nonBlocking(Client& client, int repeats) {
    const std::string submit = "<command type='noblock'>work_1ms</command>";
    const std::string query = ulvoCommand("Query");
    const std::string blocking = ulvoCommand("work_1ms");
    std::vector<double> alone;
    std::vector<double> times;
    std::vector<double> queries;
    for (int i = 0; i < repeats; ++i) {
        // The blocking reference alternates with the non-blocking runs.
        const auto blockingStart = Clock::now();
        client.send(blocking);
        expectIn(client.readUntil(kReplyEnd), "valtype='int'", "work_1ms");
        alone.push_back(microsSince(blockingStart));

        const auto start = Clock::now();
        client.send(submit);
        expectIn(client.readUntil(kReplyEnd), "type='ack'", "a non-blocking command");
        int asked = 0;
        for (;;) {
            // Gives up after 10 s or a million queries. The receive time-out cannot catch this
            // case, as the server goes on answering, just without a result.
            if (asked > 1000000 || microsSince(start) > 10e6) throw BenchError("no result after polling 10 s");
            client.send(query);
            ++asked;
            const std::string_view reply = client.readUntil(kReplyEnd);
            // The view points into the client's buffer and is used only before the next readUntil,
            // which would make it stale.
            if (reply.find("type='ack'") != std::string_view::npos) continue;
            expectIn(reply, "valtype='int'", "Query");
            break;
        }
        // Runs from the submit to the result, so the ack and all the queries in between are part
        // of the figure.
        times.push_back(microsSince(start));
        queries.push_back(asked);
    }
    NonBlocking result;
    result.workAlone = median(alone);
    result.toResult = median(times);
    result.queries = median(queries);
    // Needs repeats to be at least 1: max_element on an empty vector gives an end iterator, which
    // must not be dereferenced.
    result.maxQueries = *std::max_element(queries.begin(), queries.end());
    return result;
}

// ---- reporting -------------------------------------------------------------

std::string fixed(double value, int decimals) {
    // The one place where NaN becomes text, so the table code can compute with missing figures and
    // needs no checks of its own.
    if (std::isnan(value)) return "n/a";
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// One decimal below 100 and none from there on: 42.37 prints 42.4 and 137.6 prints 138.
std::string us(double value) { return fixed(value, value < 100 ? 1 : 0); }
std::string ratio(double value) { return std::isnan(value) ? "n/a" : fixed(value, 2) + "×"; }

// One row of the goals table. figure and target are ready text; met has no meaning while measured
// is false, because a comparison with NaN is false as well.
struct Goal {
    std::string what;
    std::string figure;
    std::string target;
    bool measured;
    bool met;
};

struct Options {
    std::string host;
    std::string hostScript;
    std::string tclsh = "tclsh8.6";
    std::string benchDir;
    std::string echo;
    std::string floor;      // the C floor server; empty: its rows are left out
    std::string moduleDir;  // the folder of the module's pkgIndex.tcl; empty: no stock-tclsh rows
    std::string beforeHost;  // an earlier build of ulvo-host to compare with; empty: none
    std::string beforeLabel = "before";
    std::string logDir = ".";
    std::string out;
    bool comm = true;
    bool quick = false;
};

void usage() {
    std::fprintf(stderr,
                 "usage: ulvobench --host ULVO-HOST --bench-dir DIR --echo ECHO-SERVER [--floor FLOOR-SERVER]\n"
                 "                 [--module-dir DIR] [--before-host ULVO-HOST [--before-label TEXT]]\n"
                 "                 [--tclsh TCLSH] [--log-dir DIR] [--out FILE.md] [--no-comm] [--quick]\n");
}

bool parse(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A flag at the end of the line without its value gives an empty string; for the three
        // required paths the check at the end of parse then fails.
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (arg == "--host") options->host = next();
        else if (arg == "--bench-dir") options->benchDir = next();
        else if (arg == "--echo") options->echo = next();
        else if (arg == "--floor") options->floor = next();
        else if (arg == "--module-dir") options->moduleDir = next();
        else if (arg == "--before-host") options->beforeHost = next();
        else if (arg == "--before-label") options->beforeLabel = next();
        else if (arg == "--tclsh") options->tclsh = next();
        else if (arg == "--log-dir") options->logDir = next();
        else if (arg == "--out") options->out = next();
        else if (arg == "--no-comm") options->comm = false;
        else if (arg == "--quick") options->quick = true;
        else return false;
    }
    // Derived after the loop, so --bench-dir may stand anywhere on the command line.
    options->hostScript = options->benchDir + "/host_bench.tcl";
    return !options->host.empty() && !options->benchDir.empty() && !options->echo.empty();
}

// Goes to stderr, which leaves stdout to the tables alone, so that it can be redirected to a file.
void progress(const std::string& text) {
    std::fprintf(stderr, "ulvobench: %s\n", text.c_str());
}

// comm is measured by a Tcl client, the way comm is used: tclsh comm_client.tcl PORT COUNT.
Latency commRoundTrip(const Options& options, int port, int count) {
    const std::string commandLine = options.tclsh + " " + options.benchDir + "/comm_client.tcl " +
                                    std::to_string(port) + " " + std::to_string(count);
    FILE* pipe = popen(commandLine.c_str(), "r");
    if (pipe == nullptr) throw BenchError(systemError("popen"));
    // Zeroed so that the error text below is a valid, empty string when the client printed
    // nothing.
    char line[256] = {0};
    const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
    pclose(pipe);
    Latency result;
    // Both numbers must be read: the line has to look like "p50 81.2 p99 140.5", in microseconds
    // as the other figures are.
    if (!got || std::sscanf(line, "p50 %lf p99 %lf", &result.p50, &result.p99) != 2) {
        throw BenchError("comm client gave no figures: " + std::string(line));
    }
    return result;
}

// Whether this ulvo-host still lets its user choose Tcl's own notifier.
bool offersNotifierChoice(const std::string& host) {
    // Asks the program itself by searching its help text. When it cannot be run the answer is
    // false, and the row is then reported as not run.
    FILE* pipe = popen(("'" + host + "' --help 2>&1").c_str(), "r");
    if (pipe == nullptr) return false;
    std::string text;
    char chunk[512];
    while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) text += chunk;
    pclose(pipe);
    return text.find("--notifier") != std::string::npos;
}

// The servers, by the label of their rows.
const std::string kHost = "ulvo-host -q";
// The labels are both the text of a row and the key into subjects and the figure maps, so a label
// has to be spelled through its constant.
const std::string kHostTcl = "ulvo-host -q --notifier tcl";
const std::string kVerbose = "ulvo-host (status messages on)";
const std::string kTclsh = "stock tclsh, package require";
const std::string kLine = "pure-Tcl line server";
// Has a figure in rtt but no Subject: its client is a separate Tcl program, and its server runs
// after the others have stopped.
const std::string kComm = "tcllib comm";
const std::string kFloor = "C floor (epoll thread + condition variable)";
const std::string kEcho = "C echo";

// ulvo-host -q before the module evaluated every command on the host's own
// thread (docs/performance.md, run of 2026-12-22): what "no worse than
// before" compares with when no earlier build runs beside (--before-host).
// Times to the last byte, median, µs.
constexpr double kBeforeMiB = 476;
// These two stand in for the earlier build's 1 MiB and 100,000-entry times in the goals; a run
// with --before-host uses its own measurements instead.
constexpr double kBefore100kList = 9031;
constexpr char kBeforeDate[] = "2026-12-22";

// A running server, the one connection the single-client figures use, and
// how it is spoken to.
struct Subject {
    // Declared before client, so it is destroyed after it: the connection is closed first and then
    // the process stopped.
    std::unique_ptr<Server> server;
    std::unique_ptr<Client> client;
    Exchange exchange;
};

int run(const Options& options) {
    // The number of single-client trips per server, split over the rounds: 20000 in 5 rounds is
    // 4000 a round, or 800 with --quick.
    const int trips = options.quick ? 4000 : 20000;
    const double seconds = options.quick ? 0.4 : 1.2;
    const int idleCount = 200;
    const std::vector<int> clientCounts = {1, 8, 64};
    const std::vector<int> sizes = {1024, 65536, 1048576};
    const std::vector<int> counts = {1000, 10000, 100000};
    auto repeatsForBytes = [&](long bytes) {
        // Fewer repeats for larger replies keep the running time in bounds: 2000, 500 and 60 for
        // the three sizes, cut to 400, 100 and 12 by --quick.
        const int full = bytes <= 1024 ? 2000 : bytes <= 65536 ? 500 : 60;
        return options.quick ? std::max(5, full / 5) : full;
    };
    auto repeatsForCount = [&](int count) {
        // 200, 40 and 10 repeats for the three list lengths; --quick makes that 50, 10 and 3, the
        // last held up by the minimum.
        const int full = count <= 1000 ? 200 : count <= 10000 ? 40 : 10;
        return options.quick ? std::max(3, full / 4) : full;
    };

    std::map<std::string, Latency> rtt;
    std::map<std::string, std::vector<double>> rate;  // per client count
    std::map<std::string, std::vector<double>> cpuPerRequest;  // µs of the server's CPU per request, per round, at 64 clients
    std::map<std::string, std::vector<double>> rate64;         // requests/s per round at 64 clients
    std::map<std::string, Latency> alone, withIdle;   // the idle-connection figures
    // One less than a round number, because the measuring client is a connection too: 9999 idle
    // and 1 active make 10,000.
    const int manyIdleCount = options.quick ? 999 : 9999;
    std::map<std::string, std::vector<double>> manyIdleRatio, bytesPerIdle;  // per round
    std::map<int, double> ourSize, tclshSize, echoSize;
    std::map<int, double> ourList, tclshList;
    std::map<int, double> beforeSize, beforeList;  // the earlier build's, when it runs
    double verboseList = NAN, verboseSize = NAN;
    std::map<int, double> keptSize, keptList;
    long keptRssAfterList = -1;
    NonBlocking noblock, tclshNoblock;
    std::string tclshNoblockError;
    std::map<std::string, long> rssIdle, rssConnections, rssAfterList, rssAfterListPeak;

    const std::string logDir = options.logDir;
    auto sizeRequest = [](int bytes) { return ulvoCommand("reply_string " + std::to_string(bytes)); };
    auto listRequest = [](int count) { return ulvoCommand("reply_list " + std::to_string(count)); };
    // Makes a reader that also checks the size. An error reply ends in the same bytes as a good
    // one but is short, so it throws instead of counting as a very fast result.
    auto readUlvo = [](std::size_t atLeast) {
        return [atLeast](Client& client) {
            if (client.readUntil(kReplyEnd).size() < atLeast) throw BenchError("short reply");
        };
    };

    // Every server runs from the start, so that the round trips can be
    // measured in alternating rounds: a slow moment of the machine then
    // spreads over all of them instead of spoiling one.
    progress("starting the servers");
    std::map<std::string, Subject> subjects;
    const bool withTclsh = !options.moduleDir.empty();
    const bool withBefore = !options.beforeHost.empty();
    const std::string kBeforeRow = "ulvo-host -q, " + options.beforeLabel;
    // Returns once the server listens, as the Server constructor waits for its port, so servers
    // start one after another. The client is left empty here and connected later, after the idle
    // memory has been read.
    auto start = [&](const std::string& label, const std::vector<std::string>& argv, const std::string& log,
                     const Exchange& exchange) {
        Subject subject;
        subject.server = std::make_unique<Server>(label, argv, logDir + "/" + log);
        subject.exchange = exchange;
        subjects.emplace(label, std::move(subject));
    };
    // Room for the 10,000 connections of one row (the default cap is 256).
    start(kHost, {options.host, "--port", "0", "-q", "--max-connections", "20000", options.hostScript},
          "host-quiet.log", ulvoSet());
    if (withBefore) {
        start(kBeforeRow, {options.beforeHost, "--port", "0", "-q", options.hostScript}, "host-before.log", ulvoSet());
    }
    if (offersNotifierChoice(options.host)) {
        start(kHostTcl, {options.host, "--port", "0", "-q", "--notifier", "tcl", options.hostScript},
              "host-tcl-notifier.log", ulvoSet());
    }
    // The same host and script without -q: the rows with status messages on show what those
    // messages cost.
    start(kVerbose, {options.host, "--port", "0", options.hostScript}, "host-verbose.log", ulvoSet());
    if (withTclsh) {
        start(kTclsh, {options.tclsh, options.benchDir + "/tclsh_server.tcl", options.moduleDir}, "tclsh-module.log",
              ulvoSet());
    }
    start(kLine, {options.tclsh, options.benchDir + "/line_server.tcl"}, "line-server.log", lineSet());
    // The C floor server cuts its input at the same command end tag and answers in the same form,
    // so it can be driven with the ulvo exchange and handshake.
    if (!options.floor.empty()) start(kFloor, {options.floor}, "floor-server.log", ulvoSet());
    start(kEcho, {options.echo}, "echo-server.log", lineSet());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    auto has = [&](const std::string& label) { return subjects.count(label) > 0; };
    // Drops the labels of servers that were not started and keeps the order of the rest, so the
    // loops below can name all candidates.
    auto present = [&](const std::vector<std::string>& labels) {
        std::vector<std::string> result;
        for (const std::string& label : labels) {
            if (has(label)) result.push_back(label);
        }
        return result;
    };
    auto server = [&](const std::string& label) -> Server& { return *subjects.at(label).server; };
    auto client = [&](const std::string& label) -> Client& { return *subjects.at(label).client; };
    // The rows that run the module, whose memory is shown.
    const std::vector<std::string> modules = present({kHost, kTclsh});
    // Read before the clients connect in the next loop, so that the figure is that of a host with
    // its script loaded and no connection.
    for (const std::string& label : modules) rssIdle[label] = server(label).rssKiB();
    for (auto& [label, subject] : subjects) {
        subject.client = std::make_unique<Client>(subject.server->port());
        // The reply end tells the two protocols apart: the line servers end replies with a bare
        // newline and know no handshake.
        if (subject.exchange.replyEnd == kReplyEnd) handshake(*subject.client);
    }

    const int rounds = 5;
    progress("round trips");
    {
        std::map<std::string, std::vector<double>> samples;
        const std::vector<std::string> order =
            present({kHost, kBeforeRow, kHostTcl, kVerbose, kTclsh, kLine, kFloor, kEcho});
        for (int round = 0; round < rounds; ++round) {
            for (const std::string& label : order) {
                // All servers take their turn within a round, and the samples of the five rounds
                // are pooled, so p99 is taken over 20000 trips and not averaged from rounds.
                for (double sample : roundTrips(client(label), subjects.at(label).exchange, trips / rounds)) {
                    samples[label].push_back(sample);
                }
            }
        }
        for (const std::string& label : order) rtt[label] = summarise(samples[label]);
    }

    // The servers whose idle-connection cost and throughput are measured.
    const std::vector<std::string> contenders = present({kHost, kBeforeRow, kHostTcl, kTclsh, kLine, kFloor});

    progress(std::to_string(idleCount) + " idle connections");
    {
        std::map<std::string, std::vector<double>> aloneSamples, idleSamples;
        for (int round = 0; round < rounds; ++round) {
            for (const std::string& label : contenders) {
                const Exchange& exchange = subjects.at(label).exchange;
                // Measured afresh right before the idle clients connect, instead of reusing rtt,
                // so that both halves of the ratio come from the same moments of the run.
                for (double sample : roundTrips(client(label), exchange, trips / rounds / 2)) {
                    aloneSamples[label].push_back(sample);
                }
                // Declared inside the loop, so one server's idle connections never burden the
                // measurement of the next. They connect and send nothing.
                std::vector<Client> idle;
                for (int i = 0; i < idleCount; ++i) idle.emplace_back(server(label).port());
                // Time for the server to accept every idle client.
                std::this_thread::sleep_for(std::chrono::milliseconds(150));
                for (double sample : roundTrips(client(label), exchange, trips / rounds / 2)) {
                    idleSamples[label].push_back(sample);
                }
                // Once is enough for the memory table, and it must happen while the idle clients
                // are still open.
                if (round == 0 && std::count(modules.begin(), modules.end(), label) > 0) {
                    rssConnections[label] = server(label).rssKiB();
                }
                // Closes the idle connections; the pause after it lets the server clean up before
                // the next measurement.
                idle.clear();
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        for (const std::string& label : contenders) {
            alone[label] = summarise(aloneSamples[label]);
            withIdle[label] = summarise(idleSamples[label]);
        }
    }

    progress(std::to_string(manyIdleCount + 1) + " connections");
    // Only ulvo-host: the package's open has no option for its cap of 256
    // connections.
    const std::vector<std::string> manyIdleHosts = {kHost};
    for (int round = 0; round < 3; ++round) {
        for (const std::string& label : manyIdleHosts) {
            const Exchange& exchange = subjects.at(label).exchange;
            // Taken anew in each round, so the ratio compares with the state just before these
            // connections were opened, leftovers of earlier rounds included.
            const Latency before = summarise(roundTrips(client(label), exchange, trips / rounds / 2));
            const long rssBefore = server(label).rssKiB();
            std::vector<Client> idle;
            // Room for all in advance, so the clients are not moved about as the vector grows.
            // Each holds a 256 KiB receive buffer in this process, which does not touch the
            // figure: that is the server's own resident size.
            idle.reserve(static_cast<std::size_t>(manyIdleCount));
            for (int i = 0; i < manyIdleCount; ++i) {
                idle.emplace_back(server(label).port());
                idle.back().resetOnClose();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            const Latency during = summarise(roundTrips(client(label), exchange, trips / rounds / 2));
            const long rssDuring = server(label).rssKiB();
            manyIdleRatio[label].push_back(during.p50 / before.p50);
            // KiB to bytes, shared among the idle connections: a growth of 20000 KiB over 9999 of
            // them is about 2048 bytes each.
            bytesPerIdle[label].push_back(static_cast<double>(rssDuring - rssBefore) * 1024 / manyIdleCount);
            idle.clear();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    }

    progress("throughput");
    for (int clients : clientCounts) {
        // Two alternating rounds each, averaged.
        std::map<std::string, double> total;
        // At 64 clients, 2 s rounds, and the server's CPU time per request.
        const bool many = clients == clientCounts.back();
        const int roundCount = many && !options.quick ? 3 : 2;
        for (int round = 0; round < roundCount; ++round) {
            for (const std::string& label : contenders) {
                // Server CPU time is read around the whole call, so the connecting and the warm-up
                // request of each client are in it; over tens of thousands of requests they hardly
                // show.
                const double cpuBefore = server(label).cpuSeconds();
                const double figure = throughput(server(label).port(), clients, subjects.at(label).exchange,
                                                 many && !options.quick ? 2.0 : seconds);
                const double cpu = server(label).cpuSeconds() - cpuBefore;
                // Adds up to the mean of the rounds, while rate64 keeps the single figures for the
                // spread in table 2b.
                total[label] += figure / roundCount;
                if (many) {
                    rate64[label].push_back(figure);
                    // CPU seconds over the number of requests, found as rate times duration: 1 s
                    // of CPU at 50000 requests/s for 2 s is 10 µs a request. The duration has to
                    // match the one passed to throughput above.
                    cpuPerRequest[label].push_back(cpu * 1e6 / (figure * (options.quick ? seconds : 2.0)));
                }
            }
        }
        for (const std::string& label : contenders) rate[label].push_back(total[label]);
    }

    progress("non-blocking");
    noblock = nonBlocking(client(kHost), options.quick ? 40 : 200);

    progress("reply sizes");
    for (int bytes : sizes) {
        std::vector<double> ours, before, tclsh, c;
        // A third of the repeats in each of three rounds, for 1 KiB 666 of the 2000. The final
        // figure is the median of the three round medians.
        const int repeats = std::max(3, repeatsForBytes(bytes) / 3);
        for (int round = 0; round < 3; ++round) {
            ours.push_back(timeRequest(client(kHost), sizeRequest(bytes), repeats, readUlvo(bytes)));
            if (withBefore) {
                before.push_back(timeRequest(client(kBeforeRow), sizeRequest(bytes), repeats, readUlvo(bytes)));
            }
            if (withTclsh) tclsh.push_back(timeRequest(client(kTclsh), sizeRequest(bytes), repeats, readUlvo(bytes)));
            // The echo server answers "N 1024" with 1024 bytes and no end mark, so the reader has
            // to count them.
            c.push_back(timeRequest(client(kEcho), "N " + std::to_string(bytes) + "\n", repeats,
                                    [bytes](Client& conn) { conn.readExactly(static_cast<std::size_t>(bytes)); }));
        }
        ourSize[bytes] = median(ours);
        // NaN is stored for an absent server, so the entry exists for every size and the tables
        // can index the map without asking.
        tclshSize[bytes] = withTclsh ? median(tclsh) : NAN;
        beforeSize[bytes] = withBefore ? median(before) : NAN;
        echoSize[bytes] = median(c);
    }
    verboseSize = timeRequest(client(kVerbose), sizeRequest(1048576), repeatsForBytes(1048576), readUlvo(1048576));

    progress("result counts");
    for (int count : counts) {
        // The least size to accept, at 30 bytes an entry: a reply with 1000 entries must have
        // 30000 bytes or more.
        const auto size = static_cast<std::size_t>(count) * 30;
        ourList[count] = timeRequest(client(kHost), listRequest(count), repeatsForCount(count), readUlvo(size));
        tclshList[count] = withTclsh ? timeRequest(client(kTclsh), listRequest(count), repeatsForCount(count),
                                                     readUlvo(size))
                                       : NAN;
        beforeList[count] = withBefore ? timeRequest(client(kBeforeRow), listRequest(count), repeatsForCount(count),
                                                     readUlvo(size))
                                       : NAN;
    }
    for (const std::string& label : modules) {
        rssAfterList[label] = server(label).rssKiB();
        // The peak is the high-water mark of the process since its start, so it covers all that
        // ran before, not only the list replies.
        rssAfterListPeak[label] = server(label).peakRssKiB();
    }
    verboseList = timeRequest(client(kVerbose), listRequest(100000), options.quick ? 3 : 10, readUlvo(3000000));

    // Last, as it is the path most likely to fail in a host that is not
    // ulvo-host: a failure here costs no other figure.
    if (withTclsh) {
        progress("non-blocking, stock tclsh");
        // The exception is kept as text and printed as a note in table 3. The figures stay NaN,
        // and the run goes on.
        try {
            tclshNoblock = nonBlocking(client(kTclsh), options.quick ? 40 : 200);
        } catch (const std::exception& error) {
            tclshNoblockError = error.what();
            progress("stock tclsh, non-blocking: " + tclshNoblockError);
        }
    }
    // Stops all servers and closes their clients, so that the two started below have the machine
    // to themselves.
    subjects.clear();

    // Our server again with glibc told to keep freed heap memory instead of
    // returning it to the system after every large reply: shows what the
    // page faults of fresh buffers cost the large replies.
    {
        progress("ulvo-host -q, heap trimming off");
        // The second setting matters as much as the first: blocks below 32 MiB then come from the
        // heap and not from a mapping of their own, which free would hand straight back to the
        // system.
        Server kept("ulvo-host", {options.host, "--port", "0", "-q", options.hostScript}, logDir + "/host-kept.log",
                    {"GLIBC_TUNABLES=glibc.malloc.trim_threshold=1073741824:glibc.malloc.mmap_threshold=33554432"});
        Client keptClient(kept.port());
        handshake(keptClient);
        for (int bytes : sizes) {
            keptSize[bytes] = timeRequest(keptClient, sizeRequest(bytes), repeatsForBytes(bytes), readUlvo(bytes));
        }
        for (int count : counts) {
            keptList[count] = timeRequest(keptClient, listRequest(count), repeatsForCount(count),
                                          readUlvo(static_cast<std::size_t>(count) * 30));
        }
        keptRssAfterList = kept.rssKiB();
    }

    // comm.
    if (options.comm) {
        progress("tcllib comm");
        Server commServer("comm", {options.tclsh, options.benchDir + "/comm_server.tcl"}, logDir + "/comm-server.log");
        // Sets the row only when comm was run; without it the key is missing and the table says
        // "not run".
        rtt[kComm] = commRoundTrip(options, commServer.port(), options.quick ? 500 : 3000);
    }

    // ---- the tables ----
    std::ostringstream md;
    const Latency ours = rtt[kHost];
    // Asks with count first, because the map's index operator would add an empty entry and make an
    // absent server look as if it had run.
    auto p50 = [&](const std::string& label) { return rtt.count(label) ? rtt[label].p50 : NAN; };
    // Our time over the other's, so below 1 means ulvo-host is faster: 30 µs against 60 µs is
    // 0.50×.
    auto rel = [&](const std::string& label) { return ours.p50 / p50(label); };
    auto cell = [](const std::map<std::string, long>& values, const std::string& label) {
        return values.count(label) ? std::to_string(values.at(label)) : std::string("not run");
    };

    md << "### 1. Blocking round trip, one client, `set a 1` (µs)\n\n";
    md << "| server | p50 | p99 | ours ÷ this (p50) |\n|---|---:|---:|---:|\n";
    for (const std::string& label : {kHost, kBeforeRow, kHostTcl, kVerbose, kTclsh, kLine, kComm, kFloor, kEcho}) {
        if (label == kBeforeRow && !withBefore) continue;
        if (!rtt.count(label)) {
            md << "| " << label << " | not run | | |\n";
            continue;
        }
        md << "| " << label << " | " << us(rtt[label].p50) << " | " << us(rtt[label].p99) << " | "
           << ratio(rel(label)) << " |\n";
    }

    // rate[label][i]: the figure for clientCounts[i], NaN where the server did not run.
    auto rateAt = [&](const std::string& label, std::size_t i) { return rate.count(label) ? rate[label][i] : NAN; };
    const std::vector<std::string> rateColumns = {kHost, kBeforeRow, kHostTcl, kTclsh, kLine, kFloor};
    md << "\n### 2. Throughput, blocking requests back to back (requests/s, all clients together)\n\n";
    md << "| clients |";
    for (const std::string& label : rateColumns) md << " " << label << " |";
    md << " ulvo-host -q ÷ pure-Tcl | stock tclsh ÷ pure-Tcl |\n|---:|";
    // One rule cell for each server column and two for the ratio columns named in the line above;
    // a new ratio column needs a matching change here.
    for (std::size_t i = 0; i < rateColumns.size() + 2; ++i) md << "---:|";
    md << "\n";
    for (std::size_t i = 0; i < clientCounts.size(); ++i) {
        md << "| " << clientCounts[i] << " |";
        for (const std::string& label : rateColumns) md << " " << fixed(rateAt(label, i), 0) << " |";
        md << " " << ratio(rateAt(kHost, i) / rateAt(kLine, i)) << " | "
           << ratio(rateAt(kTclsh, i) / rateAt(kLine, i)) << " |\n";
    }

    // Takes a copy to sort, so the rounds keep their order in the maps. Rounds of 3, 1 and 2 print
    // as "1 to 3, median 2".
    auto spreadOf = [](std::vector<double> values, int digits, const std::string& unit) {
        if (values.empty()) return std::string();
        std::sort(values.begin(), values.end());
        return fixed(values.front(), digits) + unit + " to " + fixed(values.back(), digits) + unit + ", median " +
               fixed(values[values.size() / 2], digits) + unit;
    };
    md << "\n### 2b. " << clientCounts.back()
       << " clients: requests/s and the server's CPU time per request (user + system, all its threads, from "
          "/proc), per round\n\n";
    md << "| server | requests/s | ÷ pure-Tcl | CPU per request (µs) | ÷ pure-Tcl |\n|---|---|---:|---|---:|\n";
    for (const std::string& label : rateColumns) {
        if (!rate64.count(label)) continue;
        md << "| " << label << " | " << spreadOf(rate64[label], 0, "") << " | "
           << ratio(median(rate64[label]) / median(rate64[kLine])) << " | " << spreadOf(cpuPerRequest[label], 1, "")
           << " | " << ratio(median(cpuPerRequest[label]) / median(cpuPerRequest[kLine])) << " |\n";
    }
    md << "\n### 2c. " << manyIdleCount + 1 << " connections at once, " << manyIdleCount
       << " of them idle, per round\n\n";
    md << "| server | round trip with them ÷ alone (p50) | resident size per idle connection (bytes) |\n|---|---|---|\n";
    for (const std::string& label : manyIdleHosts) {
        md << "| " << label << " | " << spreadOf(manyIdleRatio[label], 2, "×") << " | "
           << spreadOf(bytesPerIdle[label], 0, "") << " |\n";
    }

    md << "\n### 3. Non-blocking: submit `work_1ms`, then Query until the result\n\n";
    // The stock tclsh column is always there; when it was not measured its figures are NaN and
    // print as "n/a".
    md << "| figure | " << kHost << " | " << kTclsh << " |\n|---|---:|---:|\n";
    const std::string tclshNote = tclshNoblockError.empty() ? "" : " (failed: " + tclshNoblockError + ")";
    md << "| the same command, blocking (µs, median) | " << us(noblock.workAlone) << " | "
       << us(tclshNoblock.workAlone) << tclshNote << " |\n";
    md << "| submit to result (µs, median) | " << us(noblock.toResult) << " | " << us(tclshNoblock.toResult) << " |\n";
    md << "| Queries until the result (median / most) | " << fixed(noblock.queries, 0) << " / "
       << fixed(noblock.maxQueries, 0) << " | " << fixed(tclshNoblock.queries, 0) << " / "
       << fixed(tclshNoblock.maxQueries, 0) << " |\n";

    md << "\n### 4. Reply size: one string result, time to the last byte (µs, median)\n\n";
    md << "| bytes | ulvo-host -q | stock tclsh | C server, same bytes | ours ÷ C | stock tclsh ÷ C | ours MB/s |\n"
          "|---:|---:|---:|---:|---:|---:|---:|\n";
    for (int bytes : sizes) {
        // Bytes per microsecond equal MB per second: 1048576 bytes in 500 µs are 2097 MB/s.
        md << "| " << bytes << " | " << us(ourSize[bytes]) << " | " << us(tclshSize[bytes]) << " | "
           << us(echoSize[bytes]) << " | " << ratio(ourSize[bytes] / echoSize[bytes]) << " | "
           << ratio(tclshSize[bytes] / echoSize[bytes]) << " | " << fixed(bytes / ourSize[bytes], 0) << " |\n";
    }
    md << "| 1048576, status messages on | " << us(verboseSize) << " | | | " << ratio(verboseSize / echoSize[1048576])
       << " | | |\n";
    if (withBefore) {
        for (int bytes : sizes) {
            md << "| " << bytes << ", " << options.beforeLabel << " | " << us(beforeSize[bytes]) << " | | "
               << us(echoSize[bytes]) << " | " << ratio(beforeSize[bytes] / echoSize[bytes]) << " | | "
               << fixed(bytes / beforeSize[bytes], 0) << " |\n";
        }
    }
    for (int bytes : sizes) {
        md << "| " << bytes << ", heap trimming off | " << us(keptSize[bytes]) << " | | " << us(echoSize[bytes])
           << " | " << ratio(keptSize[bytes] / echoSize[bytes]) << " | | " << fixed(bytes / keptSize[bytes], 0)
           << " |\n";
    }

    md << "\n### 5. Result count: one list result (median)\n\n";
    md << "Net per entry leaves out one `set a 1` round trip of the same server (" << us(ours.p50)
       << " µs for ulvo-host -q), the fixed cost of any request.\n\n";
    md << "| entries | total (µs) | per entry (µs) | net per entry (µs) | net per entry ÷ at 1,000 |\n"
          "|---:|---:|---:|---:|---:|\n";
    double minPer = 1e30, maxPer = 0;
    auto listRows = [&](const std::map<int, double>& totals, double fixedCost, const std::string& suffix,
                        bool spread) {
        // Takes the fixed cost off before dividing, which counts for short lists: 150 µs for 1000
        // entries with 50 µs fixed is 0.100 µs an entry, not 0.150.
        auto netPer = [&](int count) { return (totals.at(count) - fixedCost) / count; };
        for (int count : counts) {
            const double total = totals.at(count);
            // Only the rows of ulvo-host -q feed minPer and maxPer, which the goal on the slowest
            // against the fastest entry time reads later; this call has to come before that.
            if (spread) {
                minPer = std::min(minPer, netPer(count));
                maxPer = std::max(maxPer, netPer(count));
            }
            md << "| " << count << suffix << " | " << us(total) << " | " << fixed(total / count, 3) << " | "
               << fixed(netPer(count), 3) << " | " << ratio(netPer(count) / netPer(1000)) << " |\n";
        }
    };
    listRows(ourList, ours.p50, "", true);
    const double verboseNet = (verboseList - ours.p50) / 100000;
    md << "| 100000, status messages on | " << us(verboseList) << " | " << fixed(verboseList / 100000, 3) << " | "
       << fixed(verboseNet, 3) << " | " << ratio(verboseNet / ((ourList[1000] - ours.p50) / 1000)) << " |\n";
    listRows(keptList, ours.p50, ", heap trimming off", false);
    if (withTclsh) listRows(tclshList, p50(kTclsh), ", stock tclsh", false);
    if (withBefore) listRows(beforeList, p50(kBeforeRow), ", " + options.beforeLabel, false);

    md << "\n### 6. " << idleCount << " idle connections open while one client measures (µs)\n\n";
    md << "| server | alone p50 | with idle p50 | ratio | alone p99 | with idle p99 |\n|---|---:|---:|---:|---:|---:|\n";
    for (const std::string& label : {kHost, kHostTcl, kTclsh, kLine, kFloor}) {
        if (!alone.count(label)) {
            md << "| " << label << " | not run | | | | |\n";
            continue;
        }
        md << "| " << label << " | " << us(alone[label].p50) << " | " << us(withIdle[label].p50) << " | "
           << ratio(withIdle[label].p50 / alone[label].p50) << " | " << us(alone[label].p99) << " | "
           << us(withIdle[label].p99) << " |\n";
    }

    md << "\n### 7. Memory: resident size of the module's hosts (VmRSS, KiB)\n\n";
    md << "| state | ulvo-host -q | stock tclsh |\n|---|---:|---:|\n";
    md << "| idle, benchmark script loaded | " << cell(rssIdle, kHost) << " | " << cell(rssIdle, kTclsh) << " |\n";
    md << "| with " << idleCount << " connections | " << cell(rssConnections, kHost) << " | "
       << cell(rssConnections, kTclsh) << " |\n";
    auto withPeak = [&](const std::string& label) {
        return rssAfterList.count(label) ? cell(rssAfterList, label) + " (peak " + cell(rssAfterListPeak, label) + ")"
                                         : std::string("not run");
    };
    md << "| after the 100,000-entry reply | " << withPeak(kHost) << " | " << withPeak(kTclsh) << " |\n";
    md << "| after the 100,000-entry reply, heap trimming off | " << keptRssAfterList << " | |\n";

    std::vector<Goal> goals;
    // Takes the verdict ready-made from the caller, as goals differ in direction; NaN marks the
    // goal as not measured, whatever met says.
    auto goal = [&](const std::string& what, double value, const std::string& target, bool met) {
        goals.push_back({what, std::isnan(value) ? "n/a" : ratio(value), target, !std::isnan(value), met});
    };
    // The bound itself counts as met, and the target text is made from the same number that is
    // compared, so the two cannot drift apart.
    auto atMost = [&](const std::string& what, double value, double target) {
        goal(what, value, "≤ " + fixed(target, 2) + "×", value <= target);
    };
    auto atLeast = [&](const std::string& what, double value, double target) {
        goal(what, value, "≥ " + fixed(target, 2) + "×", value >= target);
    };
    // An index, not a count. It has to be changed along with clientCounts if that list is altered.
    const std::size_t at64 = 2;  // clientCounts[2] == 64
    atMost("round trip, ulvo-host -q ÷ C floor", p50(kHost) / p50(kFloor), 1.15);
    atMost("round trip, stock tclsh ÷ C floor", p50(kTclsh) / p50(kFloor), 1.15);
    atMost("round trip ÷ pure-Tcl", rel(kLine), 0.70);
    atMost("round trip ÷ C echo", rel(kEcho), 2.00);
    // Turned round against the other ratios: comm's time over ours, so larger is better. comm at
    // 600 µs against 50 µs gives 12, which meets the 10.
    const double commSpeedup = p50(kComm) / ours.p50;
    goal("comm ÷ round trip (times faster)", commSpeedup, "≥ 10×", commSpeedup >= 10.0);
    atLeast("64-client throughput, ulvo-host -q ÷ pure-Tcl", rateAt(kHost, at64) / rateAt(kLine, at64), 2.0);
    atLeast("64-client throughput, stock tclsh ÷ pure-Tcl", rateAt(kTclsh, at64) / rateAt(kLine, at64), 1.5);
    auto cpuRatio = [&](const std::string& label) {
        return cpuPerRequest.count(label) ? median(cpuPerRequest[label]) / median(cpuPerRequest[kLine]) : NAN;
    };
    atMost("64-client CPU per request, ulvo-host -q ÷ pure-Tcl", cpuRatio(kHost), 0.5);
    atMost("64-client CPU per request, stock tclsh ÷ pure-Tcl", cpuRatio(kTclsh), 0.5);
    for (const std::string& label : manyIdleHosts) {
        const std::string many = std::to_string(manyIdleCount);
        atMost("round trip with " + many + " idle ÷ alone, " + label + " (median of rounds)",
               median(manyIdleRatio[label]), 1.10);
        const double bytes = median(bytesPerIdle[label]);
        // Added directly, since the figure is a number of bytes and goal would print it as a ratio
        // with a times sign.
        goals.push_back({"resident bytes per idle connection, " + label + " (median of rounds)",
                         std::isnan(bytes) ? "n/a" : fixed(bytes, 0), "≤ 4096", !std::isnan(bytes), bytes <= 4096});
    }
    auto idleRatio = [&](const std::string& label) {
        return alone.count(label) ? withIdle[label].p50 / alone[label].p50 : NAN;
    };
    atMost("round trip with 200 idle ÷ alone, ulvo-host -q", idleRatio(kHost), 1.10);
    atMost("round trip with 200 idle ÷ alone, stock tclsh", idleRatio(kTclsh), 1.10);
    atMost("1 MiB reply ÷ C server", ourSize[1048576] / echoSize[1048576], 3.00);
    // "Before" is the earlier build measured in this run when there is one,
    // else its figures of an earlier run.
    const double beforeMiB = withBefore ? beforeSize[1048576] : kBeforeMiB;
    const double before100k = withBefore ? beforeList[100000] : kBefore100kList;
    // Names in the goal's text which reference was used and its time, so a reader can tell a build
    // measured in this run from the stored figures.
    auto beforeText = [&](double micros) {
        return " ÷ " + (withBefore ? options.beforeLabel + " (" + us(micros) + " µs, this run)"
                                   : "before (" + us(micros) + " µs on " + kBeforeDate + ")");
    };
    atMost("1 MiB reply, ulvo-host -q" + beforeText(beforeMiB), ourSize[1048576] / beforeMiB, 1.00);
    atMost("1 MiB reply, stock tclsh" + beforeText(beforeMiB), tclshSize[1048576] / beforeMiB, 1.00);
    atMost("100,000-entry list, ulvo-host -q" + beforeText(before100k), ourList[100000] / before100k, 1.00);
    atMost("100,000-entry list, stock tclsh" + beforeText(before100k), tclshList[100000] / before100k, 1.00);
    // 0.09 µs an entry at best and 0.12 at worst give 1.33 and meet the bound; it fails when cost
    // grows faster than the number of entries.
    atMost("net per-entry time, slowest ÷ fastest of 1k/10k/100k", maxPer / minPer, 1.50);
    // Tcl's own notifier within 10 % of ulvo-host's epoll notifier on both
    // counts means the epoll notifier has no reason to stay.
    atMost("Tcl notifier ÷ epoll notifier, round trip", p50(kHostTcl) / p50(kHost), 1.10);
    // Rates are better when higher, so here the epoll notifier stands on top, while in the round
    // trip above it stands below. In both, a figure over 1 speaks for epoll.
    atMost("epoll notifier ÷ Tcl notifier, 64-client throughput", rateAt(kHost, at64) / rateAt(kHostTcl, at64), 1.10);

    md << "\n### Goals\n\n| goal | figure | target | met |\n|---|---:|---:|---|\n";
    for (const Goal& g : goals) {
        // measured is asked first, so a goal without a figure does not appear as a failed one.
        md << "| " << g.what << " | " << g.figure << " | " << g.target << " | "
           << (!g.measured ? "not measured" : g.met ? "yes" : "**no**") << " |\n";
    }

    // Printed before the file is written, so a path given to --out that cannot be opened still
    // leaves the tables on stdout.
    std::cout << md.str();
    if (!options.out.empty()) {
        std::ofstream out(options.out);
        out << md.str();
        if (!out) throw BenchError("cannot write " + options.out);
    }
    // Goals that were missed do not change the exit status; they show only in the table.
    return 0;
}

}  // namespace

// For profiling one kind of request against a running ulvo-host:
//   ulvobench --drive PORT SCRIPT COUNT
// registers, sends SCRIPT as a blocking command COUNT times and prints the median.
int drive(int port, const std::string& script, int count) {
    Client client(port);
    // The host may have registered an earlier client already (registration is host-wide).
    client.send("<command type='handshake'>version v1.0</command>");
    // A refusal is not an error here: it is taken to mean that the host is registered already, and
    // the second handshake is left out.
    if (client.readUntil("</result>").find("Success!") != std::string_view::npos) {
        client.send("<command type='handshake'>pleq bench</command>");
        expectIn(client.readUntil("</result>"), "Success!", "pleq");
    } else {
        // Only the reply up to "</result>" has been taken so far; this reads on through the line
        // end that follows it.
        client.readUntil("\r\n");
    }
    // The count is held between 1 and 1000000, so 0 or a negative number still gives one timed
    // request after the two warm-up ones.
    const double result = timeRequest(client, ulvoCommand(script), std::max(1, std::min(count, 1000000)),
                                      [](Client& c) { c.readUntil(kReplyEnd); });
    std::printf("%s: median %.1f us\n", script.c_str(), result);
    return 0;
}

int main(int argc, char** argv) {
    // Room for the 10,000 connections of one row (the servers started from
    // here inherit it).
    rlimit files{};
    // A process may raise its soft limit up to the hard one without privileges. If that fails the
    // run goes on, and opening the many connections may then fail with an error.
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    // The driving modes are recognised by exactly four arguments and come before parse, which does
    // not know these flags.
    if (argc == 5 && std::string(argv[1]) == "--drive") {
        try {
            return drive(std::stoi(argv[2]), argv[3], std::stoi(argv[4]));
        } catch (const std::exception& error) {
            std::fprintf(stderr, "ulvobench: %s\n", error.what());
            return 1;
        }
    }
    if (argc == 5 && (std::string(argv[1]) == "--drive-clients" || std::string(argv[1]) == "--drive-lines")) {
        // ulvobench --drive-clients PORT CLIENTS SECONDS: `set a 1` throughput against a running,
        // already registered ulvo-host (run --drive once first); --drive-lines: the same against
        // a line server.
        const Exchange exchange = std::string(argv[1]) == "--drive-lines" ? lineSet() : ulvoSet();
        try {
            // The duration is capped at 60 s. Numbers that cannot be read make stoi or stod throw,
            // which ends in the message and status 1 below.
            std::printf("%.0f requests/s\n", throughput(std::stoi(argv[2]), std::stoi(argv[3]), exchange,
                                                     std::min(60.0, std::stod(argv[4]))));
            return 0;
        } catch (const std::exception& error) {
            std::fprintf(stderr, "ulvobench: %s\n", error.what());
            return 1;
        }
    }
    Options options;
    // Status 2 stands for a wrong command line and 1 for a run that failed, so a calling script
    // can tell them apart.
    if (!parse(argc, argv, &options)) {
        usage();
        return 2;
    }
    // Set before run forks, so the servers inherit the ignored signal through exec.
    signal(SIGPIPE, SIG_IGN);
    try {
        // Locals of run are destroyed on the way to the handler, so the servers it started are
        // stopped after a failure too.
        return run(options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ulvobench: %s\n", error.what());
        return 1;
    }
}
