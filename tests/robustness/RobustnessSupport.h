// Helpers shared by the flood and fault scenarios: the exact bytes of the
// replies they expect, the handshake, and what the host process holds
// (descriptors, resident memory) as the kernel reports it.
#pragma once

#include <dirent.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "RawConnection.h"
#include "Session.h"
#include "WireText.h"

namespace robustness {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

using session::kConnectTimeout;
using session::kLoopback;
using session::kReplyTimeout;

using wire_text::acknowledgement;
using wire_text::errorReply;
using wire_text::onWire;

// Requests carry the script as it is: hostile bytes go out unchanged.
inline std::string request(const std::string& script) { return wire_text::blockingRaw(script); }
inline std::string noblockRequest(const std::string& script) { return wire_text::noblockRaw(script); }

// The reply to a command whose evaluation reported nothing.
inline std::string emptyResult(const std::string& command) { return wire_text::resultReply(command); }
inline std::string notACommand() { return errorReply("", "Request is not a well-formed command element."); }

// Settles the protocol version and registers a client identifier; the
// module then treats every connection as registered.
inline void registerClient(ulvo::RawConnection& connection) { session::registerClient(connection, "robustness"); }

// Sends a blocking command that reports nothing and returns its reply.
inline std::string roundTrip(ulvo::RawConnection& connection, const std::string& script) {
    connection.send(request(script));
    return connection.readExactly(emptyResult(script).size(), kReplyTimeout);
}

// Raises this process's soft descriptor limit to at least wanted (within
// the hard limit); the host started afterwards inherits it.
inline bool raiseDescriptorLimit(rlim_t wanted) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur >= wanted) return true;
    if (limit.rlim_max < wanted) return false;
    limit.rlim_cur = wanted;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Descriptors the process holds open now, or -1.
inline int openDescriptors(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return -1;
    int count = 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count;
}

// A "Vm..." field of /proc/PID/status in KiB (VmRSS: resident now, VmHWM:
// the peak), or -1.
inline long memoryKiB(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}
inline long residentKiB(pid_t pid) { return memoryKiB(pid, "VmRSS"); }
inline long peakResidentKiB(pid_t pid) { return memoryKiB(pid, "VmHWM"); }

// Checks condition every few milliseconds until it holds or timeout passes.
inline bool waitUntil(const std::function<bool()>& condition, Millis timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

}  // namespace robustness
