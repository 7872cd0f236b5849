// Shared by the scenarios in which another protocol reaches the host's port
// (HTTP from a tool or a browser, TLS): a folder for the marker files that
// the commands smuggled in would create, and those commands.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "WireText.h"

namespace foreign_input_test {

// A new folder in /tmp, removed with what it holds (files only) with the object.
class TempDir {
public:
    TempDir() {
        char name[] = "/tmp/ulvo-foreign-XXXXXX";
        if (mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = name;
    }
    ~TempDir() {
        for (const std::string& entry : entries()) unlink((path_ + "/" + entry).c_str());
        rmdir(path_.c_str());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // The names of what the folder holds now.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        if (DIR* dir = opendir(path_.c_str())) {
            while (dirent* entry = readdir(dir)) {
                if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
            }
            closedir(dir);
        }
        return names;
    }

private:
    std::string path_;
};

// What a hostile sender appends to its own protocol's bytes: a malformed
// request, the whole handshake, and a command that creates file (a host
// that evaluated it would leave the file behind).
inline std::string smuggledCommands(const std::string& file, const std::string& id = "web") {
    return wire_text::blockingRaw("x") + wire_text::handshake("version v1.0") + wire_text::handshake("pleq " + id) +
           wire_text::blockingRaw("exec touch " + file);
}

// What a hostile sender appends when its start could pass for ours: the end
// of a first packet (whatever came before it, a request line and headers among
// them, would be one malformed request), then a session's handshake, which
// another registered client does not stand in the way of, and a session's
// evaluation that creates file.
inline std::string sessionSmuggled(const std::string& file) {
    return "</command>" + wire_text::handshake("session web") + "<command type='eval' id='1'>exec touch " + file +
           "</command>";
}

// A request target longer than any look ahead at a connection's start.
inline std::string longPath() { return "/" + std::string(4100, 'a'); }

// What the host's log says it saw.
constexpr const char* kSawHttp = "looks like an HTTP request: refused; a web page may have tried to reach this port";
constexpr const char* kSawTls = "looks like a TLS handshake: refused";
constexpr const char* kSawOther = "does not start with a command element: refused";

// The host's status line for a refused foreign client from 127.0.0.1:port
// (after the message prefix).
inline std::string refusalLine(int port, const std::string& seen) {
    return "Refused the ULVO remote connection from 127.0.0.1 on port " + std::to_string(port) + ": " + seen + ".\n";
}

}  // namespace foreign_input_test
