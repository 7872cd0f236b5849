// ForeignClient: a client that runs as another user, or from a network
// namespace of its own, in a child process; and TestNetwork, such a
// namespace joined to this one by a veth pair with private test addresses.
//
// Both need root. Every wait is bounded; the child is killed when it
// overruns, and a TestNetwork removes its namespace (and with it the veth
// pair) on every way out.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "RawConnection.h"

namespace foreign {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

struct Place {
    bool switchUser = false;  // become uid/gid before connecting
    uid_t uid = 0;
    gid_t gid = 0;
    std::string netns;  // enter this named network namespace first ("": stay)
};

struct Exchange {
    std::string received;      // the bytes that came back (at most as many as asked for)
    bool closedByHost = false;  // the host closed the connection afterwards
    std::string failure;        // why the child could not do its part ("" when it could)
};

// In the child: connects, sends request, reads up to want bytes, and with
// closeWait > 0 waits that long for the host to close.
inline void runClient(const Place& place, const std::string& address, int port, const std::string& request,
                      std::size_t want, Millis closeWait, int out) {
    std::string report;
    try {
        if (!place.netns.empty()) {
            const int ns = open(("/var/run/netns/" + place.netns).c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) throw ulvo::ConnectionError("cannot enter " + place.netns);
            close(ns);
        }
        if (place.switchUser && (setgroups(0, nullptr) != 0 || setgid(place.gid) != 0 || setuid(place.uid) != 0)) {
            throw ulvo::ConnectionError("cannot switch to uid " + std::to_string(place.uid));
        }
        ulvo::RawConnection connection(address, port, 10s);
        connection.send(request);
        std::string received;
        try {
            received = connection.readExactly(want, 10s);
        } catch (const ulvo::ConnectionError&) {
            received = connection.take(connection.buffered().size());
        }
        const bool closed = closeWait.count() > 0 && connection.waitForClose(closeWait);
        report = std::string(closed ? "C" : "O") + received;
    } catch (const std::exception& error) {
        report = std::string("E") + error.what();
    }
    for (std::size_t at = 0; at < report.size();) {
        const ssize_t wrote = write(out, report.data() + at, report.size() - at);
        if (wrote <= 0) break;
        at += static_cast<std::size_t>(wrote);
    }
}

// Runs the client in a child process placed as place says, and returns what
// it saw.
inline Exchange exchangeFrom(const Place& place, const std::string& address, int port, const std::string& request,
                             std::size_t want, Millis closeWait) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return {"", false, "pipe failed"};
    const pid_t pid = fork();
    if (pid < 0) return {"", false, "fork failed"};
    if (pid == 0) {
        close(pipeEnds[0]);
        runClient(place, address, port, request, want, closeWait, pipeEnds[1]);
        _exit(0);
    }
    close(pipeEnds[1]);
    std::string report;
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
        pollfd waiting{pipeEnds[0], POLLIN, 0};
        const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
        if (poll(&waiting, 1, static_cast<int>(left)) <= 0) break;
        char buffer[4096];
        const ssize_t got = read(pipeEnds[0], buffer, sizeof buffer);
        if (got <= 0) break;
        report.append(buffer, static_cast<std::size_t>(got));
    }
    close(pipeEnds[0]);
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) != pid) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    if (report.empty()) return {"", false, "the client child reported nothing"};
    if (report[0] == 'E') return {"", false, report.substr(1)};
    return {report.substr(1), report[0] == 'C', ""};
}

// Runs a program to its end (at most 10 s); returns its exit status, with
// its stderr in *err.
inline int runTool(std::vector<std::string> args, std::string* err = nullptr) {
    testing_support::ChildOptions options;
    options.searchPath = true;
    options.stdinFromNull = true;
    options.stdoutToFile = true;
    testing_support::ChildProcess child(std::move(args), options);
    const int status = child.waitForExit(10s);
    if (err != nullptr) *err = child.stderrText();
    return status;
}

// A network namespace of this test process, joined to ours by a veth pair:
// hostAddress is on our side, clientAddress on the namespace's, each pair in
// a block of its own (10.200.0.0/16 by /30, fd00:7e57::/32 by /64) chosen
// from the process id so that tests running at once do not meet.
class TestNetwork {
public:
    TestNetwork() {
        const unsigned id = static_cast<unsigned>(getpid());
        const unsigned slot = id % 16384;
        name_ = "ulvo-test-" + std::to_string(id);
        hostSide_ = "uvh" + std::to_string(id);
        const std::string clientSide = "uvc" + std::to_string(id);
        const std::string v4 = "10.200." + std::to_string(slot / 64) + ".";
        char v6[40];
        std::snprintf(v6, sizeof v6, "fd00:7e57:0:%x::", slot);
        hostV4_ = v4 + std::to_string(slot % 64 * 4 + 1);
        clientV4_ = v4 + std::to_string(slot % 64 * 4 + 2);
        blockV4_ = v4 + std::to_string(slot % 64 * 4) + "/30";
        hostV6_ = std::string(v6) + "1";
        clientV6_ = std::string(v6) + "2";
        blockV6_ = std::string(v6) + "/64";

        if (geteuid() != 0) {
            whyNot_ = "making a network namespace needs root";
            return;
        }
        if (!step({"ip", "netns", "add", name_})) return;
        made_ = true;
        const std::vector<std::vector<std::string>> steps = {
            {"ip", "link", "add", hostSide_, "type", "veth", "peer", "name", clientSide, "netns", name_},
            {"ip", "addr", "add", hostV4_ + "/30", "dev", hostSide_},
            {"ip", "-6", "addr", "add", hostV6_ + "/64", "dev", hostSide_, "nodad"},
            {"ip", "link", "set", hostSide_, "up"},
            {"ip", "-n", name_, "addr", "add", clientV4_ + "/30", "dev", clientSide},
            {"ip", "-n", name_, "-6", "addr", "add", clientV6_ + "/64", "dev", clientSide, "nodad"},
            {"ip", "-n", name_, "link", "set", clientSide, "up"},
            {"ip", "-n", name_, "link", "set", "lo", "up"},
        };
        for (const auto& args : steps) {
            if (!step(args)) return;
        }
    }
    ~TestNetwork() {
        // Removing the namespace removes the veth pair with it; the second
        // call covers a pair whose far end never got there.
        if (made_) runTool({"ip", "netns", "del", name_});
        runTool({"ip", "link", "del", hostSide_});
    }
    TestNetwork(const TestNetwork&) = delete;
    TestNetwork& operator=(const TestNetwork&) = delete;

    // Why the namespace could not be made ("" when it stands).
    const std::string& whyNot() const { return whyNot_; }
    const std::string& name() const { return name_; }
    const std::string& hostAddress(bool v6) const { return v6 ? hostV6_ : hostV4_; }
    const std::string& clientAddress(bool v6) const { return v6 ? clientV6_ : clientV4_; }
    // The block that holds both ends.
    const std::string& block(bool v6) const { return v6 ? blockV6_ : blockV4_; }
    // The name of our side of the veth pair.
    const std::string& hostInterface() const { return hostSide_; }

private:
    bool step(const std::vector<std::string>& args) {
        std::string err;
        const int status = runTool(args, &err);
        if (status == 0) return true;
        std::string command;
        for (const auto& arg : args) command += (command.empty() ? "" : " ") + arg;
        whyNot_ = "'" + command + "' failed (status " + std::to_string(status) + "): " + err;
        return false;
    }

    std::string name_, hostSide_;
    std::string hostV4_, clientV4_, blockV4_, hostV6_, clientV6_, blockV6_;
    std::string whyNot_;
    bool made_ = false;
};

}  // namespace foreign
