// InProcessHost: the module served inside the test process, for scenarios
// that need to reach the module's state or replace one of its hooks.
//
// The test's main thread owns the interpreter and runs its event loop
// (serveUntil); a client runs on a thread of its own (runClient) and talks to
// the server over loopback TCP with RawConnection. The module's messages are
// kept (and still written to stderr) so a test can look for them.
#pragma once

#include <gtest/gtest.h>
#include <tcl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "QorSocketApi_SocketApiUtils.h"
#include "RawConnection.h"
#include "host/MessageReporter.h"

namespace in_process {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr Millis kConnectTimeout = 10s;
constexpr Millis kReplyTimeout = 10s;
constexpr Millis kSilence = 300ms;
constexpr Millis kServeLimit = 20s;

inline std::string onWire(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}
inline std::string blocking(const std::string& command) { return "<command>" + command + "</command>"; }
inline std::string noblock(const std::string& command) {
    return "<command type='noblock'>" + command + "</command>";
}
inline std::string query() { return "<command>Query</command>"; }
inline std::string resultText(const std::string& command, const std::string& body = "") {
    return "<result type='res' command='" + command + "'>\n" + body + "</result>\n";
}
inline std::string resultReply(const std::string& command, const std::string& body = "") {
    return onWire(resultText(command, body));
}
inline std::string acknowledgement(const std::string& command) {
    return onWire("<result type='ack' command='" + command + "'></result>\n");
}
inline std::string strElement(const std::string& name, const std::string& value) {
    return "<element name='" + name + "' valtype='str'>" + value + "</element>\n";
}

// Settles the protocol version and registers.
inline void registerClient(ulvo::RawConnection& connection) {
    for (const std::string step : {"version v1.0", "pleq inprocess"}) {
        connection.send("<command type='handshake'>" + step + "</command>");
        const std::string success = "<result type='res' command='" + step + "'><element>Success!</element></result>";
        const std::string got = connection.readExactly(success.size(), kReplyTimeout);
        if (got != success) throw ulvo::ConnectionError("handshake step '" + step + "' answered: " + got);
    }
}

inline std::string exchange(ulvo::RawConnection& connection, const std::string& request,
                            const std::string& expected) {
    connection.send(request);
    return connection.readExactly(expected.size(), kReplyTimeout);
}

// Sends Query every 20 ms while it is acknowledged, for at most 5 s; returns
// the first other reply.
inline std::string pollForResult(ulvo::RawConnection& connection) {
    const auto deadline = Clock::now() + 5s;
    std::string reply;
    do {
        connection.send(query());
        reply = connection.readUntil("</result>\r\n", kReplyTimeout);
        if (reply != acknowledgement("Query")) return reply;
        std::this_thread::sleep_for(20ms);
    } while (Clock::now() < deadline);
    return reply;
}

class InProcessHost {
public:
    // Creates the interpreter with the package; with markStarted the server
    // is marked as started (SetApiServerPort), which lets reports be collected.
    explicit InProcessHost(bool markStarted) {
        QorSocketApi::MessageReporter::setSink([this](const QorSocketApi::Message& message) {
            {
                std::lock_guard<std::mutex> lock(messagesMutex_);
                messages_.push_back(message.text);
            }
            QorSocketApi::MessageReporter::writeToStderr(message);
        });
        Tcl_FindExecutable(nullptr);
        interp_ = Tcl_CreateInterp();
        if (Qorsocketapi_Init(interp_) != TCL_OK) throw std::runtime_error(Tcl_GetStringResult(interp_));
        if (markStarted) QorSocketApi::SocketApiUtils::SetApiServerPort(0);
        if (QorSocketApi::SocketApiUtils::open_ulvo_api_server(interp_, 0, "127.0.0.1") != 0) {
            throw std::runtime_error("cannot open the server");
        }
        port_ = QorSocketApi::SocketApiUtils::GetBoundPort();
    }

    ~InProcessHost() {
        QorSocketApi::SocketApiUtils::close_ulvo_api_server();
        QorSocketApi::SocketApiUtils::WaitForWorker(10000);
        Tcl_DeleteInterp(interp_);
        QorSocketApi::MessageReporter::setSink(nullptr);
    }
    InProcessHost(const InProcessHost&) = delete;
    InProcessHost& operator=(const InProcessHost&) = delete;

    Tcl_Interp* interp() const { return interp_; }
    int port() const { return port_; }

    ulvo::RawConnection connect() const { return ulvo::RawConnection("127.0.0.1", port_, kConnectTimeout); }

    // Serves the event loop until done() holds; false when it has not within
    // timeout. Each wait for an event lasts at most 10 ms, so done() is seen soon.
    bool serveUntil(const std::function<bool()>& done, Millis timeout = kServeLimit) {
        const auto deadline = Clock::now() + timeout;
        while (!done()) {
            if (Clock::now() >= deadline) return false;
            bool woke = false;
            Tcl_TimerToken timer = Tcl_CreateTimerHandler(10, [](ClientData flag) { *static_cast<bool*>(flag) = true; },
                                                          &woke);
            Tcl_DoOneEvent(TCL_ALL_EVENTS);
            if (!woke) Tcl_DeleteTimerHandler(timer);
        }
        return true;
    }

    // Starts client on a thread of its own; the returned runner serves the
    // event loop until the client has finished and joins it. An exception the
    // client throws becomes a test failure.
    class ClientRun {
    public:
        ClientRun(InProcessHost& host, std::function<void(ulvo::RawConnection&)> client) : host_(host) {
            thread_ = std::thread([this, client = std::move(client)] {
                try {
                    ulvo::RawConnection connection = host_.connect();
                    client(connection);
                } catch (const std::exception& error) {
                    std::lock_guard<std::mutex> lock(failureMutex_);
                    failure_ = error.what();
                }
                finished_.store(true);
            });
        }
        ~ClientRun() { finish(); }
        ClientRun(const ClientRun&) = delete;
        ClientRun& operator=(const ClientRun&) = delete;

        bool finished() const { return finished_.load(); }
        // Serves events until the client is done, then joins it.
        void finish() {
            if (!thread_.joinable()) return;
            EXPECT_TRUE(host_.serveUntil([this] { return finished(); })) << "the client did not finish in time";
            // The client ends by itself once its waits (all bounded) run out.
            thread_.join();
            std::lock_guard<std::mutex> lock(failureMutex_);
            if (!failure_.empty()) ADD_FAILURE() << "client: " << failure_;
        }

    private:
        InProcessHost& host_;
        std::thread thread_;
        std::atomic<bool> finished_{false};
        std::mutex failureMutex_;
        std::string failure_;
    };

    // True when a message holding needle has been issued.
    bool logged(const std::string& needle) const {
        std::lock_guard<std::mutex> lock(messagesMutex_);
        return std::any_of(messages_.begin(), messages_.end(),
                           [&](const std::string& text) { return text.find(needle) != std::string::npos; });
    }

    // The global variable's value, or "<unset>".
    std::string globalVar(const char* name) const {
        const char* value = Tcl_GetVar(interp_, name, TCL_GLOBAL_ONLY);
        return value != nullptr ? value : "<unset>";
    }

private:
    Tcl_Interp* interp_ = nullptr;
    int port_ = -1;
    mutable std::mutex messagesMutex_;
    std::vector<std::string> messages_;
};

}  // namespace in_process
