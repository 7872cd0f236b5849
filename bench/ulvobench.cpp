// ulvobench: measures ulvo-host side by side with what people use instead to
// drive a Tcl tool from outside (a hand-written Tcl line server, tcllib's
// comm) and with the floor of the machine (a plain C server), all on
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
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double microsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

class BenchError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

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
        timeval timeout{10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        int on = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            const std::string message = systemError("connect");
            ::close(fd_);
            throw BenchError(message);
        }
    }
    Client(Client&& other) noexcept
        : fd_(other.fd_), buffer_(std::move(other.buffer_)), returned_(other.returned_), chunk_(std::move(other.chunk_)) {
        other.fd_ = -1;
    }
    Client& operator=(Client&&) = delete;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) throw BenchError(systemError("send"));
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
    }

    // The bytes up to and including the first needle; valid until the next read.
    std::string_view readUntil(std::string_view needle) {
        dropReturned();
        std::size_t from = 0;
        for (;;) {
            const std::size_t position = buffer_.find(needle, from);
            if (position != std::string::npos) {
                returned_ = position + needle.size();
                return std::string_view(buffer_.data(), returned_);
            }
            from = buffer_.size() >= needle.size() ? buffer_.size() - needle.size() + 1 : 0;
            fill();
        }
    }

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
    Server(std::string name, const std::vector<std::string>& argv, const std::string& stderrPath,
           const std::vector<std::string>& environment = {})
        : name_(std::move(name)) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) throw BenchError(systemError("pipe"));
        pid_ = fork();
        if (pid_ < 0) throw BenchError(systemError("fork"));
        if (pid_ == 0) {
            dup2(out[1], 1);
            const int err = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err >= 0) dup2(err, 2);
            for (const std::string& setting : environment) putenv(const_cast<char*>(setting.c_str()));
            std::vector<char*> args;
            for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        ::close(out[1]);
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
    long rssKiB() const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
        }
        return -1;
    }

    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 500; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (out_ >= 0) ::close(out_);
        out_ = -1;
    }

private:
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
                text.erase(0, newline + 1);
                continue;
            }
            pollfd waiting{out_, POLLIN, 0};
            if (poll(&waiting, 1, 1000) <= 0) continue;
            char chunk[512];
            const ssize_t got = ::read(out_, chunk, sizeof chunk);
            if (got <= 0) break;
            text.append(chunk, static_cast<std::size_t>(got));
        }
        stop();
        throw BenchError(name_ + " (" + program + ") did not start; see " + stderrPath);
    }

    std::string name_;
    pid_t pid_ = -1;
    int out_ = -1;
    int port_ = 0;
};

struct Latency {
    double p50 = NAN;
    double p99 = NAN;
};

Latency summarise(std::vector<double> samples) {
    Latency result;
    if (samples.empty()) return result;
    std::sort(samples.begin(), samples.end());
    result.p50 = samples[samples.size() / 2];
    result.p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    return result;
}

double median(std::vector<double> samples) { return summarise(std::move(samples)).p50; }

// ---- the three protocols -------------------------------------------------

constexpr std::string_view kReplyEnd = "</result>\r\n";

std::string ulvoCommand(const std::string& script) { return "<command>" + script + "</command>"; }

void expectIn(std::string_view reply, std::string_view wanted, const std::string& request) {
    if (reply.find(wanted) == std::string_view::npos) {
        throw BenchError("unexpected reply to " + request + ": " + std::string(reply.substr(0, 300)));
    }
}

void handshake(Client& client) {
    client.send("<command type='handshake'>version v1.0</command>");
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
Exchange lineSet() { return {"set a 1\n", "\n"}; }

std::vector<double> roundTrips(Client& client, const Exchange& exchange, int count) {
    for (int i = 0; i < std::max(100, count / 10); ++i) {
        client.send(exchange.request);
        client.readUntil(exchange.replyEnd);
    }
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        client.send(exchange.request);
        client.readUntil(exchange.replyEnd);
        samples.push_back(microsSince(start));
    }
    return samples;
}

// Requests per second over all clients, each sending blocking requests back to back.
double throughput(int port, int clients, const Exchange& exchange, double seconds) {
    std::vector<Client> connections;
    for (int i = 0; i < clients; ++i) connections.emplace_back(port);
    for (Client& client : connections) {  // every connection accepted and warm
        client.send(exchange.request);
        client.readUntil(exchange.replyEnd);
    }
    std::mutex mutex;
    std::condition_variable started;
    bool go = false;
    std::vector<long> counts(static_cast<std::size_t>(clients), 0);
    std::vector<std::string> errors(static_cast<std::size_t>(clients));
    Clock::time_point start;
    Clock::time_point deadline;
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            {
                std::unique_lock<std::mutex> lock(mutex);
                started.wait(lock, [&] { return go; });
            }
            try {
                Client& client = connections[static_cast<std::size_t>(i)];
                long done = 0;
                while (Clock::now() < deadline) {
                    client.send(exchange.request);
                    client.readUntil(exchange.replyEnd);
                    ++done;
                }
                counts[static_cast<std::size_t>(i)] = done;
            } catch (const std::exception& error) {
                errors[static_cast<std::size_t>(i)] = error.what();
            }
        });
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        start = Clock::now();
        deadline = start + std::chrono::microseconds(static_cast<long>(seconds * 1e6));
        go = true;
    }
    started.notify_all();
    for (std::thread& thread : threads) thread.join();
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
            if (asked > 1000000 || microsSince(start) > 10e6) throw BenchError("no result after polling 10 s");
            client.send(query);
            ++asked;
            const std::string_view reply = client.readUntil(kReplyEnd);
            if (reply.find("type='ack'") != std::string_view::npos) continue;
            expectIn(reply, "valtype='int'", "Query");
            break;
        }
        times.push_back(microsSince(start));
        queries.push_back(asked);
    }
    NonBlocking result;
    result.workAlone = median(alone);
    result.toResult = median(times);
    result.queries = median(queries);
    result.maxQueries = *std::max_element(queries.begin(), queries.end());
    return result;
}

// ---- reporting -------------------------------------------------------------

std::string fixed(double value, int decimals) {
    if (std::isnan(value)) return "n/a";
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string us(double value) { return fixed(value, value < 100 ? 1 : 0); }
std::string ratio(double value) { return std::isnan(value) ? "n/a" : fixed(value, 2) + "×"; }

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
    std::string logDir = ".";
    std::string out;
    bool comm = true;
    bool quick = false;
};

void usage() {
    std::fprintf(stderr,
                 "usage: ulvobench --host ULVO-HOST --bench-dir DIR --echo ECHO-SERVER [--tclsh TCLSH]\n"
                 "                 [--log-dir DIR] [--out FILE.md] [--no-comm] [--quick]\n");
}

bool parse(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (arg == "--host") options->host = next();
        else if (arg == "--bench-dir") options->benchDir = next();
        else if (arg == "--echo") options->echo = next();
        else if (arg == "--tclsh") options->tclsh = next();
        else if (arg == "--log-dir") options->logDir = next();
        else if (arg == "--out") options->out = next();
        else if (arg == "--no-comm") options->comm = false;
        else if (arg == "--quick") options->quick = true;
        else return false;
    }
    options->hostScript = options->benchDir + "/host_bench.tcl";
    return !options->host.empty() && !options->benchDir.empty() && !options->echo.empty();
}

void progress(const std::string& text) {
    std::fprintf(stderr, "ulvobench: %s\n", text.c_str());
}

// comm is measured by a Tcl client, the way comm is used: tclsh comm_client.tcl PORT COUNT.
Latency commRoundTrip(const Options& options, int port, int count) {
    const std::string commandLine = options.tclsh + " " + options.benchDir + "/comm_client.tcl " +
                                    std::to_string(port) + " " + std::to_string(count);
    FILE* pipe = popen(commandLine.c_str(), "r");
    if (pipe == nullptr) throw BenchError(systemError("popen"));
    char line[256] = {0};
    const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
    pclose(pipe);
    Latency result;
    if (!got || std::sscanf(line, "p50 %lf p99 %lf", &result.p50, &result.p99) != 2) {
        throw BenchError("comm client gave no figures: " + std::string(line));
    }
    return result;
}

int run(const Options& options) {
    const int trips = options.quick ? 4000 : 20000;
    const double seconds = options.quick ? 0.4 : 1.2;
    const int idleCount = 200;
    const std::vector<int> clientCounts = {1, 8, 64};
    const std::vector<int> sizes = {1024, 65536, 1048576};
    const std::vector<int> counts = {1000, 10000, 100000};
    auto repeatsForBytes = [&](long bytes) {
        const int full = bytes <= 1024 ? 2000 : bytes <= 65536 ? 500 : 60;
        return options.quick ? std::max(5, full / 5) : full;
    };

    std::map<std::string, Latency> rtt;
    std::map<std::string, std::vector<double>> rate;  // per client count
    std::map<int, double> ourSize, echoSize;
    std::map<int, double> ourList;
    double verboseList = NAN, verboseSize = NAN;
    std::map<int, double> keptSize, keptList;
    long keptRssAfterList = -1;
    NonBlocking noblock;
    Latency ourSingle, ourIdle, tclSingle, tclIdle;
    long rssIdle = -1, rssConnections = -1, rssAfterList = -1, rssAfterListPeak = -1;

    const std::string logDir = options.logDir;
    auto sizeRequest = [](int bytes) { return ulvoCommand("reply_string " + std::to_string(bytes)); };
    auto listRequest = [](int count) { return ulvoCommand("reply_list " + std::to_string(count)); };
    auto readUlvo = [](std::size_t atLeast) {
        return [atLeast](Client& client) {
            if (client.readUntil(kReplyEnd).size() < atLeast) throw BenchError("short reply");
        };
    };

    // Every server runs from the start, so that the round trips can be
    // measured in alternating rounds: a slow moment of the machine then
    // spreads over all of them instead of spoiling one.
    progress("starting the servers");
    Server host("ulvo-host", {options.host, "--port", "0", "-q", options.hostScript}, logDir + "/host-quiet.log");
    Server verbose("ulvo-host", {options.host, "--port", "0", options.hostScript}, logDir + "/host-verbose.log");
    Server line("line server", {options.tclsh, options.benchDir + "/line_server.tcl"}, logDir + "/line-server.log");
    Server echo("C echo", {options.echo}, logDir + "/echo-server.log");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    rssIdle = host.rssKiB();

    Client client(host.port());
    handshake(client);
    Client verboseClient(verbose.port());
    handshake(verboseClient);
    Client lineClient(line.port());
    Client echoClient(echo.port());

    const int rounds = 5;
    progress("round trips");
    {
        std::vector<double> ours, loud, tcl, c;
        for (int round = 0; round < rounds; ++round) {
            for (double sample : roundTrips(client, ulvoSet(), trips / rounds)) ours.push_back(sample);
            for (double sample : roundTrips(verboseClient, ulvoSet(), trips / rounds)) loud.push_back(sample);
            for (double sample : roundTrips(lineClient, lineSet(), trips / rounds)) tcl.push_back(sample);
            for (double sample : roundTrips(echoClient, lineSet(), trips / rounds)) c.push_back(sample);
        }
        rtt["ours"] = summarise(ours);
        rtt["ours, messages on"] = summarise(loud);
        rtt["pure-Tcl"] = summarise(tcl);
        rtt["C echo"] = summarise(c);
    }

    progress(std::to_string(idleCount) + " idle connections");
    {
        std::vector<double> oursAlone, oursIdle, tclAlone, tclIdleSamples;
        auto measure = [&](Server& server, Client& active, const Exchange& exchange, std::vector<double>& alone,
                           std::vector<double>& withIdle, bool first) {
            for (double sample : roundTrips(active, exchange, trips / rounds / 2)) alone.push_back(sample);
            std::vector<Client> idle;
            for (int i = 0; i < idleCount; ++i) idle.emplace_back(server.port());
            // Time for the server to accept every idle client.
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            for (double sample : roundTrips(active, exchange, trips / rounds / 2)) withIdle.push_back(sample);
            if (first && &server == &host) rssConnections = host.rssKiB();
            idle.clear();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        };
        for (int round = 0; round < rounds; ++round) {
            measure(host, client, ulvoSet(), oursAlone, oursIdle, round == 0);
            measure(line, lineClient, lineSet(), tclAlone, tclIdleSamples, round == 0);
        }
        ourSingle = summarise(oursAlone);
        ourIdle = summarise(oursIdle);
        tclSingle = summarise(tclAlone);
        tclIdle = summarise(tclIdleSamples);
    }

    progress("throughput");
    for (int clients : clientCounts) {
        // Two alternating rounds each, averaged.
        double ours = 0, tcl = 0;
        for (int round = 0; round < 2; ++round) {
            ours += throughput(host.port(), clients, ulvoSet(), seconds) / 2;
            tcl += throughput(line.port(), clients, lineSet(), seconds) / 2;
        }
        rate["ours"].push_back(ours);
        rate["pure-Tcl"].push_back(tcl);
    }

    progress("non-blocking");
    noblock = nonBlocking(client, options.quick ? 40 : 200);

    progress("reply sizes");
    for (int bytes : sizes) {
        std::vector<double> ours, c;
        const int repeats = std::max(3, repeatsForBytes(bytes) / 3);
        for (int round = 0; round < 3; ++round) {
            ours.push_back(timeRequest(client, sizeRequest(bytes), repeats, readUlvo(bytes)));
            c.push_back(timeRequest(echoClient, "N " + std::to_string(bytes) + "\n", repeats,
                                    [bytes](Client& conn) { conn.readExactly(static_cast<std::size_t>(bytes)); }));
        }
        ourSize[bytes] = median(ours);
        echoSize[bytes] = median(c);
    }
    verboseSize = timeRequest(verboseClient, sizeRequest(1048576), repeatsForBytes(1048576), readUlvo(1048576));

    progress("result counts");
    for (int count : counts) {
        const int repeats = count <= 1000 ? 200 : count <= 10000 ? 40 : 10;
        ourList[count] = timeRequest(client, listRequest(count), options.quick ? std::max(3, repeats / 4) : repeats,
                                     readUlvo(static_cast<std::size_t>(count) * 30));
    }
    rssAfterList = host.rssKiB();
    {
        std::ifstream status("/proc/" + std::to_string(host.pid()) + "/status");
        std::string text;
        while (std::getline(status, text)) {
            if (text.rfind("VmHWM:", 0) == 0) rssAfterListPeak = std::stol(text.substr(6));
        }
    }
    verboseList = timeRequest(verboseClient, listRequest(100000), options.quick ? 3 : 10, readUlvo(3000000));
    host.stop();
    verbose.stop();
    line.stop();

    // Our server again with glibc told to keep freed heap memory instead of
    // returning it to the system after every large reply: shows what the
    // page faults of fresh buffers cost the large replies.
    {
        progress("ulvo-host -q, heap trimming off");
        Server kept("ulvo-host", {options.host, "--port", "0", "-q", options.hostScript}, logDir + "/host-kept.log",
                    {"GLIBC_TUNABLES=glibc.malloc.trim_threshold=1073741824:glibc.malloc.mmap_threshold=33554432"});
        Client keptClient(kept.port());
        handshake(keptClient);
        for (int bytes : sizes) {
            keptSize[bytes] = timeRequest(keptClient, sizeRequest(bytes), repeatsForBytes(bytes), readUlvo(bytes));
        }
        for (int count : counts) {
            const int repeats = count <= 1000 ? 200 : count <= 10000 ? 40 : 10;
            keptList[count] =
                timeRequest(keptClient, listRequest(count), options.quick ? std::max(3, repeats / 4) : repeats,
                            readUlvo(static_cast<std::size_t>(count) * 30));
        }
        keptRssAfterList = kept.rssKiB();
    }

    // comm.
    if (options.comm) {
        progress("tcllib comm");
        Server server("comm", {options.tclsh, options.benchDir + "/comm_server.tcl"}, logDir + "/comm-server.log");
        rtt["comm"] = commRoundTrip(options, server.port(), options.quick ? 500 : 3000);
    }

    // ---- the tables ----
    std::ostringstream md;
    const Latency ours = rtt["ours"];
    auto rel = [&](const std::string& name) { return rtt.count(name) ? ours.p50 / rtt[name].p50 : NAN; };

    md << "### 1. Blocking round trip, one client, `set a 1` (µs)\n\n";
    md << "| server | p50 | p99 | ours ÷ this (p50) |\n|---|---:|---:|---:|\n";
    for (const std::string name : {"ours", "ours, messages on", "pure-Tcl", "comm", "C echo"}) {
        if (!rtt.count(name)) {
            md << "| " << name << " | not run | | |\n";
            continue;
        }
        const std::string label = name == "ours"                ? "ulvo-host -q"
                                  : name == "ours, messages on" ? "ulvo-host (status messages on)"
                                  : name == "pure-Tcl"          ? "pure-Tcl line server"
                                  : name == "comm"              ? "tcllib comm"
                                                                : "C echo";
        md << "| " << label << " | " << us(rtt[name].p50) << " | " << us(rtt[name].p99) << " | "
           << ratio(rel(name)) << " |\n";
    }

    md << "\n### 2. Throughput, blocking requests back to back (requests/s, all clients together)\n\n";
    md << "| clients | ulvo-host -q | pure-Tcl line server | ours ÷ pure-Tcl |\n|---:|---:|---:|---:|\n";
    for (std::size_t i = 0; i < clientCounts.size(); ++i) {
        md << "| " << clientCounts[i] << " | " << fixed(rate["ours"][i], 0) << " | " << fixed(rate["pure-Tcl"][i], 0)
           << " | " << ratio(rate["ours"][i] / rate["pure-Tcl"][i]) << " |\n";
    }

    md << "\n### 3. Non-blocking: submit `work_1ms`, then Query until the result\n\n";
    md << "| figure | value |\n|---|---:|\n";
    md << "| the same command, blocking (µs, median) | " << us(noblock.workAlone) << " |\n";
    md << "| submit to result (µs, median) | " << us(noblock.toResult) << " |\n";
    md << "| Queries until the result (median / most) | " << fixed(noblock.queries, 0) << " / "
       << fixed(noblock.maxQueries, 0) << " |\n";

    md << "\n### 4. Reply size: one string result, time to the last byte (µs, median)\n\n";
    md << "| bytes | ulvo-host -q | C server, same bytes | ours ÷ C | ours MB/s |\n|---:|---:|---:|---:|---:|\n";
    for (int bytes : sizes) {
        md << "| " << bytes << " | " << us(ourSize[bytes]) << " | " << us(echoSize[bytes]) << " | "
           << ratio(ourSize[bytes] / echoSize[bytes]) << " | " << fixed(bytes / ourSize[bytes], 0) << " |\n";
    }
    md << "| 1048576, status messages on | " << us(verboseSize) << " | | " << ratio(verboseSize / echoSize[1048576])
       << " | |\n";
    for (int bytes : sizes) {
        md << "| " << bytes << ", heap trimming off | " << us(keptSize[bytes]) << " | " << us(echoSize[bytes]) << " | "
           << ratio(keptSize[bytes] / echoSize[bytes]) << " | " << fixed(bytes / keptSize[bytes], 0) << " |\n";
    }

    md << "\n### 5. Result count: one list result (median)\n\n";
    md << "Net per entry leaves out one `set a 1` round trip (" << us(ours.p50)
       << " µs), the fixed cost of any request.\n\n";
    md << "| entries | total (µs) | per entry (µs) | net per entry (µs) | net per entry ÷ at 1,000 |\n"
          "|---:|---:|---:|---:|---:|\n";
    auto netPer = [&](double total, int count) { return (total - ours.p50) / count; };
    double minPer = 1e30, maxPer = 0;
    for (int count : counts) {
        const double per = netPer(ourList[count], count);
        minPer = std::min(minPer, per);
        maxPer = std::max(maxPer, per);
        md << "| " << count << " | " << us(ourList[count]) << " | " << fixed(ourList[count] / count, 3) << " | "
           << fixed(per, 3) << " | " << ratio(per / netPer(ourList[1000], 1000)) << " |\n";
    }
    md << "| 100000, status messages on | " << us(verboseList) << " | " << fixed(verboseList / 100000, 3) << " | "
       << fixed(netPer(verboseList, 100000), 3) << " | "
       << ratio(netPer(verboseList, 100000) / netPer(ourList[1000], 1000)) << " |\n";
    for (int count : counts) {
        md << "| " << count << ", heap trimming off | " << us(keptList[count]) << " | " << fixed(keptList[count] / count, 3)
           << " | " << fixed(netPer(keptList[count], count), 3) << " | "
           << ratio(netPer(keptList[count], count) / netPer(keptList[1000], 1000)) << " |\n";
    }

    md << "\n### 6. " << idleCount << " idle connections open while one client measures (µs)\n\n";
    md << "| server | alone p50 | with idle p50 | ratio | alone p99 | with idle p99 |\n|---|---:|---:|---:|---:|---:|\n";
    md << "| ulvo-host -q | " << us(ourSingle.p50) << " | " << us(ourIdle.p50) << " | "
       << ratio(ourIdle.p50 / ourSingle.p50) << " | " << us(ourSingle.p99) << " | " << us(ourIdle.p99) << " |\n";
    md << "| pure-Tcl line server | " << us(tclSingle.p50) << " | " << us(tclIdle.p50) << " | "
       << ratio(tclIdle.p50 / tclSingle.p50) << " | " << us(tclSingle.p99) << " | " << us(tclIdle.p99) << " |\n";

    md << "\n### 7. Memory: ulvo-host resident size (VmRSS, KiB)\n\n";
    md << "| state | KiB |\n|---|---:|\n";
    md << "| idle, benchmark script loaded | " << rssIdle << " |\n";
    md << "| with " << idleCount << " connections | " << rssConnections << " |\n";
    md << "| after the 100,000-entry reply | " << rssAfterList << " (peak " << rssAfterListPeak << ") |\n";
    md << "| after the 100,000-entry reply, heap trimming off | " << keptRssAfterList << " |\n";

    std::vector<Goal> goals;
    auto goal = [&](const std::string& what, double value, const std::string& target, bool met) {
        goals.push_back({what, std::isnan(value) ? "n/a" : ratio(value), target, !std::isnan(value), met});
    };
    goal("round trip ÷ pure-Tcl", rel("pure-Tcl"), "≤ 0.70×", rel("pure-Tcl") <= 0.7);
    goal("round trip ÷ C echo", rel("C echo"), "≤ 2.00×", rel("C echo") <= 2.0);
    const double commSpeedup = rtt.count("comm") ? rtt["comm"].p50 / ours.p50 : NAN;
    goal("comm ÷ round trip (times faster)", commSpeedup, "≥ 10×", commSpeedup >= 10.0);
    const double rate64 = rate["ours"][2] / rate["pure-Tcl"][2];
    goal("64-client throughput ÷ pure-Tcl", rate64, "≥ 1.50×", rate64 >= 1.5);
    const double mib = ourSize[1048576] / echoSize[1048576];
    goal("1 MiB reply ÷ C server", mib, "≤ 3.00×", mib <= 3.0);
    goal("net per-entry time, slowest ÷ fastest of 1k/10k/100k", maxPer / minPer, "≤ 1.50×", maxPer / minPer <= 1.5);
    const double idleRatio = ourIdle.p50 / ourSingle.p50;
    goal("round trip with 200 idle ÷ alone", idleRatio, "≤ 1.30×", idleRatio <= 1.3);

    md << "\n### Goals\n\n| goal | figure | target | met |\n|---|---:|---:|---|\n";
    for (const Goal& g : goals) {
        md << "| " << g.what << " | " << g.figure << " | " << g.target << " | "
           << (!g.measured ? "not measured" : g.met ? "yes" : "**no**") << " |\n";
    }

    std::cout << md.str();
    if (!options.out.empty()) {
        std::ofstream out(options.out);
        out << md.str();
        if (!out) throw BenchError("cannot write " + options.out);
    }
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
    if (client.readUntil("</result>").find("Success!") != std::string_view::npos) {
        client.send("<command type='handshake'>pleq bench</command>");
        expectIn(client.readUntil("</result>"), "Success!", "pleq");
    } else {
        client.readUntil("\r\n");
    }
    const double result = timeRequest(client, ulvoCommand(script), std::max(1, std::min(count, 1000000)),
                                      [](Client& c) { c.readUntil(kReplyEnd); });
    std::printf("%s: median %.1f us\n", script.c_str(), result);
    return 0;
}

int main(int argc, char** argv) {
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
            std::printf("%.0f requests/s\n", throughput(std::stoi(argv[2]), std::stoi(argv[3]), exchange,
                                                     std::min(60.0, std::stod(argv[4]))));
            return 0;
        } catch (const std::exception& error) {
            std::fprintf(stderr, "ulvobench: %s\n", error.what());
            return 1;
        }
    }
    Options options;
    if (!parse(argc, argv, &options)) {
        usage();
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    try {
        return run(options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ulvobench: %s\n", error.what());
        return 1;
    }
}
