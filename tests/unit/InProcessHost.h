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
#include "Session.h"
#include "WireText.h"
#include "host/MessageReporter.h"

namespace in_process {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

using session::kConnectTimeout;
using session::kReplyTimeout;
constexpr Millis kSilence = 300ms;
constexpr Millis kServeLimit = 20s;

using wire_text::acknowledgement;
using wire_text::onWire;
using wire_text::query;
using wire_text::resultReply;
using wire_text::resultText;
using wire_text::strElement;

// Commands go out as the scenarios write them, without entities.
inline std::string blocking(const std::string& command) { return wire_text::blockingRaw(command); }
inline std::string noblock(const std::string& command) { return wire_text::noblockRaw(command); }

// Settles the protocol version and registers.
inline void registerClient(ulvo::RawConnection& connection) { session::registerClient(connection, "inprocess"); }

using session::exchange;

// Sends Query every 20 ms while it is acknowledged, for at most 5 s; returns
// the first other reply.
inline std::string pollForResult(ulvo::RawConnection& connection) {
    return session::pollForResult(connection, 20ms, 5s);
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
        Tcl_DeleteInterp(interp_);
        QorSocketApi::MessageReporter::setSink(nullptr);
    }
    InProcessHost(const InProcessHost&) = delete;
    InProcessHost& operator=(const InProcessHost&) = delete;

    Tcl_Interp* interp() const { return interp_; }
    int port() const { return port_; }

    ulvo::RawConnection connect() const { return session::connectTo(port_); }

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
