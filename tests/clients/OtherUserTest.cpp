// The clients as another user on the host's machine, whom ulvo-host lets in
// only with --allow-user: ulvo-client's --json gives every host its object
// (one that lets the user in, a closed port, one that refuses the user), and
// every client (ulvo-client and its C++ library, the Python and the Tcl
// client) says in one line that the host refused this client, and why.
//
// As root, each client runs as "nobody" through setpriv, from copies in a
// folder of the test's own, since nobody may not be able to read the
// checkout. Without root, or without nobody or setpriv, the tests skip.
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "HostProcess.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ChildOptions;
using testing_support::ChildProcess;
using testing_support::HostProcess;

constexpr char kSetpriv[] = "/usr/bin/setpriv";
// The system's own Python: one installed for root alone (under /root) is
// out of nobody's reach.
constexpr char kPython[] = "/usr/bin/python3";
constexpr char kRefusal[] = "the host refused this client: This client is not allowed to connect here.";

std::string buildDir() {
    const std::string host = ULVO_HOST_PATH;
    return host.substr(0, host.rfind('/'));
}

std::string demoScript() { return std::string(QORSOCKETAPI_SOURCE_DIR) + "/examples/demo.tcl"; }

std::string label(int port) { return "127.0.0.1:" + std::to_string(port); }

bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

std::vector<std::string> sortedLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// A folder in /tmp that every user may read, with copies of the programs
// and scripts the clients run; removed with the object.
class SharedFolder {
public:
    SharedFolder() {
        char pattern[] = "/tmp/ulvo-other-user-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
        ::chmod(path_.c_str(), 0755);
    }
    ~SharedFolder() {
        for (const std::string& file : files_) ::unlink(file.c_str());
        ::rmdir(path_.c_str());
    }
    SharedFolder(const SharedFolder&) = delete;
    SharedFolder& operator=(const SharedFolder&) = delete;

    // Copies source into the folder as name; returns the copy's path.
    std::string copy(const std::string& source, const std::string& name) {
        std::ifstream in(source, std::ios::binary);
        if (!in) throw std::runtime_error("cannot read " + source);
        std::ostringstream text;
        text << in.rdbuf();
        return write(name, text.str());
    }
    std::string write(const std::string& name, const std::string& text) {
        const std::string target = path_ + "/" + name;
        std::ofstream(target, std::ios::binary) << text;
        ::chmod(target.c_str(), 0755);
        files_.push_back(target);
        return target;
    }

private:
    std::string path_;
    std::vector<std::string> files_;
};

struct Finished {
    int status = -1;
    std::string out;
    std::string err;
};

// Hosts for the user nobody: one that lets nobody in, one that does not,
// and a port where no host listens any more.
class OtherUser : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "running a client as another user needs root";
        const passwd* nobody = ::getpwnam("nobody");
        if (nobody == nullptr) GTEST_SKIP() << "this system has no user 'nobody'";
        if (!executable(kSetpriv)) GTEST_SKIP() << kSetpriv << " (util-linux) is missing";
        uid_ = nobody->pw_uid;
        gid_ = nobody->pw_gid;
        client_ = folder_.copy(buildDir() + "/ulvo-client", "ulvo-client");
        allowing_.emplace(std::vector<std::string>{"-q", "--allow-user", "nobody", demoScript()});
        refusing_.emplace(std::vector<std::string>{"-q", demoScript()});
        HostProcess gone({"-q", demoScript()});
        downPort_ = gone.port();
        gone.stop(SIGTERM);
    }

    // Runs args as nobody; stdin is /dev/null.
    Finished runAsNobody(const std::vector<std::string>& args) {
        std::vector<std::string> all{kSetpriv, "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
                                     "--clear-groups"};
        all.insert(all.end(), args.begin(), args.end());
        ChildOptions options;
        options.stdoutToFile = true;
        options.stdinFromNull = true;
        ChildProcess child(all, options);
        Finished finished;
        finished.status = child.waitForExit(20s);
        if (finished.status == -1) {
            ADD_FAILURE() << args.front() << " did not finish in time";
            child.stop(SIGKILL);
        }
        finished.out = child.out();
        finished.err = child.stderrText();
        return finished;
    }

    SharedFolder folder_;
    std::string client_;
    std::optional<HostProcess> allowing_;
    std::optional<HostProcess> refusing_;
    int downPort_ = 0;

private:
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

enum class Host { Allowing, Down, Refusing };

struct JsonCase {
    const char* why;
    std::vector<Host> hosts;
    int status;
};

// With --json, every host has its line: the result of a host that lets the
// user in, and an object with the error's kind and message for one that
// cannot be reached or refuses; stderr has each failure's line too, and the
// exit status is the worst of all.
TEST_F(OtherUser, JsonHasAnObjectForEveryHost) {
    const std::vector<JsonCase> cases = {
        {"a host that lets the user in", {Host::Allowing}, 0},
        {"a closed port", {Host::Down}, 2},
        {"a host that refuses the user", {Host::Refusing}, 2},
        {"all three at once", {Host::Allowing, Host::Down, Host::Refusing}, 2},
        {"two that fail, in the other order", {Host::Refusing, Host::Down}, 2},
    };
    for (const JsonCase& c : cases) {
        SCOPED_TRACE(c.why);
        const bool many = c.hosts.size() > 1;
        std::vector<std::string> args{client_, "--json"};
        std::string out, err;
        for (const Host host : c.hosts) {
            const int port = host == Host::Allowing ? allowing_->port()
                             : host == Host::Down   ? downPort_
                                                    : refusing_->port();
            const std::string where = label(port);
            args.insert(args.end(), {"--host", where});
            // Only with several hosts does stderr prefix each line with its host.
            const std::string errPrefix = many ? where + ": ulvo-client: " : "ulvo-client: ";
            if (host == Host::Allowing) {
                out += std::string("{") + (many ? "\"host\":\"" + where + "\"," : "") +
                       "\"command\":\"cell_count\",\"elements\":[{\"name\":\"cells\",\"type\":\"int\",\"value\":5}],"
                       "\"error\":null,\"value\":\"5\",\"output\":[]}\n";  // a session's fields
                continue;
            }
            const std::string message =
                host == Host::Down ? "cannot connect to " + where + ": connect: Connection refused" : kRefusal;
            out += "{\"host\":\"" + where + "\",\"error\":{\"kind\":\"" +
                   (host == Host::Down ? "connection" : "refused") + "\",\"message\":\"" + message + "\"}}\n";
            err += errPrefix + message + "\n";
        }
        args.push_back("cell_count");
        const Finished finished = runAsNobody(args);
        EXPECT_EQ(finished.status, c.status) << finished.err;
        EXPECT_EQ(sortedLines(finished.out), sortedLines(out));
        EXPECT_EQ(sortedLines(finished.err), sortedLines(err));
    }
}

struct ClientCase {
    const char* name;
    // The program and its first arguments, to which "--port PORT cell_count"
    // are added; empty when the client cannot run here (skipWhy says why).
    std::vector<std::string> command;
    std::string skipWhy;
    std::string allowedOut;  // what running cell_count prints when let in
    std::string refusedErr;  // the one line on stderr when refused
};

// Each client, refused, says so in one line with the host's reason and exits
// with 2; let in by --allow-user, the same client runs cell_count (so the
// refusal is the host's answer to this user, nothing else).
TEST_F(OtherUser, EveryClientSaysTheHostRefusedIt) {
    const std::string tclsh = QORSOCKETAPI_TCLSH;
    std::vector<ClientCase> cases;
    // In a session ulvo-client prints the value (cell_count returns the count) after the elements.
    cases.push_back({"ulvo-client (the C++ client)", {client_}, "", "cells (int) = 5\n5\n",
                     std::string("ulvo-client: ") + kRefusal + "\n"});
    if (executable(kPython)) {
        const std::string module =
            folder_.copy(std::string(QORSOCKETAPI_SOURCE_DIR) + "/clients/python/ulvo_client.py", "ulvo_client.py");
        cases.push_back({"the Python client", {kPython, module}, "", "cells (int) = 5\n",
                         std::string("ulvo_client: ") + kRefusal + "\n"});
    } else {
        cases.push_back({"the Python client", {}, std::string(kPython) + " is missing", "", ""});
    }
    if (executable(tclsh)) {
        folder_.copy(std::string(QORSOCKETAPI_SOURCE_DIR) + "/clients/tcl/client.tcl", "client.tcl");
        const std::string script = folder_.write("run.tcl", R"(source [file join [file dirname [info script]] client.tcl]
lassign $argv - port script
if {[catch {
    set c [qorsocketapi::client connect -port $port]
    puts [qorsocketapi::client run $c $script]
} message options]} {
    puts stderr "[dict get $options -errorcode]: $message"
    exit 2
}
)");
        cases.push_back({"the Tcl client", {tclsh, script}, "", "cells {int 5}\n",
                         std::string("QORSOCKETAPI REFUSED: ") + kRefusal + "\n"});
    } else {
        cases.push_back({"the Tcl client", {}, "no tclsh was found", "", ""});
    }
    for (const ClientCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.command.empty()) {
            std::cout << "[  SKIPPED ] " << c.name << ": " << c.skipWhy << "\n";
            continue;
        }
        auto run = [&](int port) {
            std::vector<std::string> args = c.command;
            args.insert(args.end(), {"--port", std::to_string(port), "cell_count"});
            return runAsNobody(args);
        };
        const Finished refused = run(refusing_->port());
        EXPECT_EQ(refused.status, 2);
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(refused.err, c.refusedErr);

        const Finished allowed = run(allowing_->port());
        EXPECT_EQ(allowed.status, 0) << allowed.err;
        EXPECT_EQ(allowed.out, c.allowedOut);
    }
}

}  // namespace
