// Server control in a real Tcl interpreter: the module-wide values at load,
// SetApiServerPort, opening and closing the listening socket with the exact
// messages, the refusals (busy port, a second open), and a connection that
// outlives the server it came through. Module state never resets; every
// test case runs in a process of its own.
#include <gtest/gtest.h>
#include <tcl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BusyPort.h"
#include "QorSocketApi_SocketApiUtils.h"
#include "RawConnection.h"
#include "host/MessageReporter.h"
#include "module/ServerControl.h"
#include "interpreter/InterpreterState.h"
#include "network/NetworkState.h"

namespace {

using namespace std::chrono_literals;
using QorSocketApi::Message;
using QorSocketApi::MessageReporter;
using QorSocketApi::MessageSeverity;
using QorSocketApi::SocketApiUtils;

constexpr const char* kLoopback = "127.0.0.1";

// The port is the one really bound. After an open on port 0 the caller has to pass GetBoundPort(),
// not the 0 it asked for.
std::string openedMessage(int port) {
    return "Opened an ulvo api remote connection at port: " + std::to_string(port) + "\n";
}
// The leading line feed and the spaces on both sides of the second one are part of the text that
// is compared.
std::string busyMessage(int port) {
    return "\nUnable to open ULVO remote Server at port: " + std::to_string(port) +
           " \n Port is probably in use. Please try another port.\n";
}
const std::string kClosedMessage = "Closed ULVO remote connection\n";

using testing_support::BusyPort;

// Does nothing: its timer only has to count as an event, so that Tcl_DoOneEvent returns.
void wakeUp(ClientData) {}

// Gives each test an interpreter and records every message the module reports. Tests open and
// close the server through SocketApiUtils, turn the Tcl event loop with serveUntil where the
// module has work to do, and then look at the recorded messages.
class ServerControl : public ::testing::Test {
protected:
    void SetUp() override {
        // Tcl wants this call before the first interpreter is created, as it sets up the library's
        // own state.
        Tcl_FindExecutable(nullptr);
        interp_ = Tcl_CreateInterp();
        // The sink holds a pointer to this fixture and may be called from another thread, hence
        // the lock here and the reset in TearDown.
        MessageReporter::setSink([this](const Message& message) {
            std::lock_guard<std::mutex> lock(messagesMutex_);
            messages_.push_back(message);
        });
    }
    void TearDown() override {
        // The order matters: closing can still report a message, so the sink stays until
        // afterwards, and the interpreter the server was opened with goes last. With no server
        // open the call returns -1 and says nothing, so it needs no condition.
        SocketApiUtils::close_ulvo_api_server();
        MessageReporter::setSink({});
        Tcl_DeleteInterp(interp_);
    }

    // Opens on a port the system chooses, on loopback; returns the bound port.
    int openOnFreePort() {
        // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a
        // function that returns int. After a failure the caller gets whatever GetBoundPort()
        // reports, -1 when no server is open.
        const int result = SocketApiUtils::open_ulvo_api_server(interp_, 0, kLoopback);
        EXPECT_EQ(result, 0);
        return SocketApiUtils::GetBoundPort();
    }

    // Serves Tcl events until done() holds, for at most timeout. A timer
    // bounds each wait, so the loop never blocks for good.
    bool serveUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // The condition is tested before the deadline, so one that already holds succeeds even
        // with a timeout of zero, and one met by the last event still counts.
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            // Without a pending timer Tcl_DoOneEvent could wait for ever on a quiet socket; with
            // it, the condition and the deadline are looked at again after about 10 ms at the
            // latest when nothing else happens.
            Tcl_TimerToken timer = Tcl_CreateTimerHandler(10, wakeUp, nullptr);
            Tcl_DoOneEvent(TCL_ALL_EVENTS);
            // If another event came first the timer is still pending, and timers would pile up
            // from round to round. Deleting one that has fired does nothing.
            Tcl_DeleteTimerHandler(timer);
        }
        return true;
    }

    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const Message& message : messages()) out.push_back(message.text);
        return out;
    }

    // The messages so far; some come from the module's network thread.
    std::vector<Message> messages() const {
        // Returns a copy made under the lock, so callers can walk the messages while the network
        // thread adds more.
        std::lock_guard<std::mutex> lock(messagesMutex_);
        return messages_;
    }
    void clearMessages() {
        std::lock_guard<std::mutex> lock(messagesMutex_);
        messages_.clear();
    }

    Tcl_Interp* interp_ = nullptr;

private:
    // Mutable because messages() is const and still has to lock it.
    mutable std::mutex messagesMutex_;  // guards messages_
    std::vector<Message> messages_;
};

// The values hold only for a module nobody has touched, so nothing may be set or opened before
// these checks.
TEST_F(ServerControl, FreshModule) {
    EXPECT_EQ(SocketApiUtils::GetApiServerPort(), 4444);
    EXPECT_FALSE(SocketApiUtils::IsApiServerStarted());
    EXPECT_EQ(SocketApiUtils::GetBoundPort(), -1) << "no server is open";
    EXPECT_EQ(SocketApiUtils::GetMaxPacketSize(), 1048576u);
    EXPECT_EQ(SocketApiUtils::GetMaxConnections(), 256);
    EXPECT_EQ(SocketApiUtils::close_ulvo_api_server(), -1) << "nothing to close";
    EXPECT_TRUE(messages().empty()) << "closing nothing says nothing";
}

// The packet limit stays where the input limit (a packet and one read beyond
// it) cannot wrap and every script length fits Tcl's calls.
TEST_F(ServerControl, PacketLimitIsBoundedBothWays) {
    // Values are clamped, not refused: anything below 16 is kept as 16 and anything above 2^30
    // (1073741824) as 2^30. The rows take each bound, its neighbour outside, and the extremes 0
    // and SIZE_MAX.
    const struct {
        std::size_t set;
        std::size_t kept;
    } rows[] = {{0, 16}, {15, 16}, {16, 16}, {4096, 4096}, {std::size_t{1} << 30, std::size_t{1} << 30},
                {(std::size_t{1} << 30) + 1, std::size_t{1} << 30}, {SIZE_MAX, std::size_t{1} << 30}};
    for (const auto& row : rows) {
        SocketApiUtils::SetMaxPacketSize(row.set);
        EXPECT_EQ(SocketApiUtils::GetMaxPacketSize(), row.kept) << "set " << row.set;
    }
    EXPECT_EQ(SocketApiUtils::GetMaxReplySize(), 0u) << "no reply limit unless set";
}

// The stored port and the started mark are plain module values, separate from the listening
// socket: after the call there is still no bound port and nothing to close.
TEST_F(ServerControl, SetPortStoresItAndMarksStartedWithoutOpening) {
    SocketApiUtils::SetApiServerPort(5555);
    EXPECT_EQ(SocketApiUtils::GetApiServerPort(), 5555);
    EXPECT_TRUE(SocketApiUtils::IsApiServerStarted());
    EXPECT_EQ(SocketApiUtils::GetBoundPort(), -1) << "no socket is opened";
    EXPECT_EQ(SocketApiUtils::close_ulvo_api_server(), -1);
    EXPECT_TRUE(messages().empty());
}

TEST_F(ServerControl, OpenOnFreePortSaysWhichPort) {
    ASSERT_EQ(SocketApiUtils::open_ulvo_api_server(interp_, 0, kLoopback), 0);
    const int port = SocketApiUtils::GetBoundPort();
    ASSERT_GT(port, 0) << "the system chose a real port";
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_EQ(messages()[0].severity, MessageSeverity::Status);
    EXPECT_EQ(messages()[0].category, "ULVO");
    EXPECT_EQ(messages()[0].text, openedMessage(port)) << "the port clients must use, not 0";

    // Connects without serving Tcl events: the system completes connections to a listening socket
    // by itself, so this shows that the socket listens, not that the module has accepted.
    ulvo::RawConnection client(kLoopback, port, 5s);
    EXPECT_TRUE(client.isOpen()) << "the socket listens";
    EXPECT_FALSE(SocketApiUtils::IsApiServerStarted()) << "opening does not mark the server started";
    EXPECT_EQ(SocketApiUtils::GetApiServerPort(), 4444) << "nor store its port";
}

TEST_F(ServerControl, OpenOnBusyPortFails) {
    // Set before the failing open, so that the checks at the end can tell untouched values from
    // the defaults.
    SocketApiUtils::SetApiServerPort(6000);
    // Has to outlive the open below, as it is what keeps the port taken.
    BusyPort busy;
    EXPECT_EQ(SocketApiUtils::open_ulvo_api_server(interp_, busy.port(), kLoopback), -1);
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_EQ(messages()[0].severity, MessageSeverity::Error);
    EXPECT_EQ(messages()[0].category, "ULVO");
    EXPECT_EQ(messages()[0].text, busyMessage(busy.port()));

    EXPECT_EQ(SocketApiUtils::GetBoundPort(), -1) << "no server is open";
    EXPECT_EQ(SocketApiUtils::close_ulvo_api_server(), -1);
    EXPECT_EQ(messages().size(), 1u);
    EXPECT_EQ(SocketApiUtils::GetApiServerPort(), 6000) << "a failed open changes neither port nor mark";
    EXPECT_TRUE(SocketApiUtils::IsApiServerStarted());
}

// The module keeps one server: a second open is refused with an error that
// names the open port, and the open server goes on listening.
TEST_F(ServerControl, SecondOpenIsRefusedAndTheOpenServerUntouched) {
    const int port = openOnFreePort();
    // Drops the message of the first open, so that the two refusals can be counted exactly.
    clearMessages();

    EXPECT_EQ(SocketApiUtils::open_ulvo_api_server(interp_, 0, kLoopback), -1);
    EXPECT_EQ(SocketApiUtils::open_ulvo_api_server(interp_, 0), -1) << "the two-argument form alike";
    ASSERT_EQ(messages().size(), 2u);
    for (const Message& message : messages()) {
        EXPECT_EQ(message.severity, MessageSeverity::Error);
        // Looks for the open port's number anywhere in the text and leaves the wording of the
        // refusal free.
        EXPECT_NE(message.text.find(std::to_string(port)), std::string::npos) << message.text;
    }

    EXPECT_EQ(SocketApiUtils::GetBoundPort(), port);
    ulvo::RawConnection client(kLoopback, port, 5s);
    EXPECT_TRUE(client.isOpen()) << "the open server still listens";
    // Waits for the accept message before the list is cleared. Otherwise it could arrive after the
    // clearing and spoil the exact comparison following the close.
    EXPECT_TRUE(serveUntil(
        [this] {
            for (const Message& message : messages()) {
                if (message.text.rfind("Accepted a new ULVO remote connection", 0) == 0) return true;
            }
            return false;
        },
        5s));
    clearMessages();
    EXPECT_EQ(SocketApiUtils::close_ulvo_api_server(), 0);
    EXPECT_EQ(texts(), std::vector<std::string>{kClosedMessage});
}

TEST_F(ServerControl, OpenCloseClose) {
    const int port = openOnFreePort();
    clearMessages();

    EXPECT_EQ(SocketApiUtils::close_ulvo_api_server(), 0);
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_EQ(messages()[0].severity, MessageSeverity::Status);
    EXPECT_EQ(messages()[0].text, kClosedMessage);
    EXPECT_EQ(SocketApiUtils::GetBoundPort(), -1);

    EXPECT_EQ(SocketApiUtils::close_ulvo_api_server(), -1) << "the second close finds nothing";
    EXPECT_EQ(messages().size(), 1u) << "and says nothing";

    // Asks for the same port number again, which would fail with the busy message if the first
    // socket were still listening.
    EXPECT_EQ(SocketApiUtils::open_ulvo_api_server(interp_, port, kLoopback), 0)
        << "the listening socket was really closed: its port can be opened again";
    EXPECT_EQ(messages().back().text, openedMessage(port));
}

// The mark and the open socket are independent in both directions: opening does not set the mark,
// setting it does not move an open server, and closing does not take it back.
TEST_F(ServerControl, StartedMarkBelongsToSetApiServerPortOnly) {
    openOnFreePort();
    EXPECT_FALSE(SocketApiUtils::IsApiServerStarted()) << "a server opened without a port set";
    SocketApiUtils::SetApiServerPort(7000);
    EXPECT_TRUE(SocketApiUtils::IsApiServerStarted());
    EXPECT_NE(SocketApiUtils::GetBoundPort(), 7000) << "an open server is not affected by the stored port";
    EXPECT_EQ(SocketApiUtils::close_ulvo_api_server(), 0);
    EXPECT_TRUE(SocketApiUtils::IsApiServerStarted()) << "closing never clears the mark";
}

// A connection accepted through a server keeps working after the server is
// closed, until the client closes it.
TEST_F(ServerControl, ConnectionOutlivesTheServer) {
    const int port = openOnFreePort();
    ulvo::RawConnection client(kLoopback, port, 5s);
    // Returns a predicate for serveUntil that holds once a message starts with the given text. The
    // inner lambda copies start, because the argument is a temporary that is gone by the time the
    // predicate runs.
    auto saw = [this](const std::string& start) {
        return [this, start] {
            for (const Message& message : messages()) {
                if (message.text.rfind(start, 0) == 0) return true;
            }
            return false;
        };
    };
    // The close must wait for the accept: a connection still queued on the listening socket would
    // be lost along with it.
    ASSERT_TRUE(serveUntil(saw("Accepted a new ULVO remote connection"), 5s));
    ASSERT_EQ(SocketApiUtils::close_ulvo_api_server(), 0);

    // The client has sent no version, so the right answer is this refusal; receiving it whole is
    // proof enough that the connection is still read and answered.
    const std::string expected =
        "<result type='res' command='set x 1'> <errMsg>Protocol Version Number has to be sent before sending any "
        "commands!</errMsg> </result>\r\n";
    client.send("<command>set x 1</command>");
    ASSERT_TRUE(serveUntil(
        [&] {
            // Does not wait for data, because this same thread has to go back to serving the Tcl
            // events. The length test uses >=, so surplus bytes end the wait and are then caught
            // by the exact comparison.
            client.receive(0ms);
            return client.buffered().size() >= expected.size();
        },
        5s));
    EXPECT_EQ(client.buffered(), expected) << "the connection is served after the close";

    client.close();
    ASSERT_TRUE(serveUntil(saw("EOF stream"), 5s)) << "the connection ends when its client closes";
}

}  // namespace
