// The module in the stock shells a host tool runs: wish with a window that a
// timer animates (under Xvfb), and examples/tclsh/serve.tcl in tclsh, both
// loading the package with `package require` from the build folder. Their
// event loops keep running Tcl, so a non-blocking command must run on the
// interpreter's thread beside them.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ServingHost.h"
#include "ThreadingSupport.h"

namespace {

using namespace threading_test;
using embed_test::ServingHost;

// Skips a scenario that needs a stock shell to load the library.
#define SKIP_UNLESS_STOCK_SHELL_CAN_LOAD(program)                                             \
    do {                                                                                      \
        if (kSanitized) GTEST_SKIP() << "a stock shell cannot load a library built with a sanitizer"; \
        if (std::string(program).empty()) GTEST_SKIP() << #program " was not found";          \
    } while (0)

// An X server of its own for one scenario: Xvfb on the first free display
// number of a few tried, listening on its Unix socket only.
class VirtualDisplay {
public:
    VirtualDisplay() {
        const int first = 100 + static_cast<int>(getpid() % 800);
        for (int number = first; number < first + 8 && !server_; ++number) {
            const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
            const std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
            struct stat existing {};
            if (stat(socket.c_str(), &existing) == 0 || stat(lock.c_str(), &existing) == 0) continue;
            auto server = std::make_unique<ChildProcess>(
                std::vector<std::string>{THREADING_XVFB, ":" + std::to_string(number), "-screen", "0", "320x240x24",
                                         "-nolisten", "tcp"},
                ChildOptions{{}, {}, true, true, false});
            const auto deadline = Clock::now() + 10s;
            while (server->running() && stat(socket.c_str(), &existing) != 0 && Clock::now() < deadline) {
                std::this_thread::sleep_for(20ms);
            }
            if (server->running() && stat(socket.c_str(), &existing) == 0) {
                server_ = std::move(server);
                name_ = ":" + std::to_string(number);
            } else {
                failure_ += "display :" + std::to_string(number) + ": " + server->stderrText() + "\n";
            }
        }
    }
    ~VirtualDisplay() {
        // SIGTERM lets the server remove its socket and lock file.
        if (server_) server_->stop(SIGTERM, 5s);
    }
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;
    bool started() const { return server_ != nullptr; }
    const std::string& name() const { return name_; }
    const std::string& failure() const { return failure_; }

private:
    std::unique_ptr<ChildProcess> server_;
    std::string name_;
    std::string failure_;
};

// A Tk host whose canvas animates on a 10 ms timer serves non-blocking
// commands that wait in its event loop, change its window and report; the
// animation goes on meanwhile and the window outlives them all.
TEST(Threading, TkHostServesNonBlockingCommandsWhileItsWindowAnimates) {
    SKIP_UNLESS_STOCK_SHELL_CAN_LOAD(THREADING_WISH);
    if (std::string(THREADING_XVFB).empty()) GTEST_SKIP() << "Xvfb was not found (Debian package xvfb)";
    VirtualDisplay display;
    if (!display.started()) GTEST_SKIP() << "Xvfb could not start:\n" << display.failure();

    ServingHost host({THREADING_WISH, scriptFile("tk_host.tcl")},
                     {{"TCLLIBPATH", THREADING_PACKAGE_DIR}, {"DISPLAY", display.name()}});
    ulvo::RawConnection client = session::registeredConnection(host.port, "threading");
    const std::vector<Step> steps = {
        {Mode::NonBlocking, "frames_during 300", intElement("advanced", "1")},
        {Mode::NonBlocking,
         ".c create text 100 15 -text hello -tags label; update idletasks; "
         "qorsocketapi::result int labels [llength [.c find withtag label]]",
         intElement("labels", "1")},
        {Mode::Blocking, "qorsocketapi::result str title [wm title .]", strElement("title", "threading test")},
        {Mode::NonBlocking, "frames_during 300", intElement("advanced", "1")},
        {Mode::NonBlocking, "update; qorsocketapi::result int mapped [winfo ismapped .c]", intElement("mapped", "1")},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        ASSERT_EQ(runStep(client, steps[i]), resultReply(steps[i].command, steps[i].body))
            << "step " << i << "; wish stderr:\n"
            << host.process.stderrText();
    }
    EXPECT_TRUE(host.process.running()) << host.process.stderrText();
}

// While a 2 s pure-Tcl loop runs non-blocking, the window goes on: the
// longest gap between frames stays far below the loop's length, the result
// exact; with -serve-events 0 (or a blocking command) the window waits for
// the whole loop, as it did before events were served. (How short the gaps
// are is a figure of bench/run and docs/performance.md, not of this test.)
struct WindowCase {
    const char* name;
    std::vector<std::string> args;  // tk_host.tcl's arguments
    Mode mode;
    bool frozen;
};

void PrintTo(const WindowCase& c, std::ostream* out) { *out << c.name; }

class TkWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(TkWindow, AnimatesDuringANonBlockingLoopUnlessServingIsOff) {
    SKIP_UNLESS_STOCK_SHELL_CAN_LOAD(THREADING_WISH);
    if (std::string(THREADING_XVFB).empty()) GTEST_SKIP() << "Xvfb was not found (Debian package xvfb)";
    VirtualDisplay display;
    if (!display.started()) GTEST_SKIP() << "Xvfb could not start:\n" << display.failure();
    std::vector<std::string> args{THREADING_WISH, scriptFile("tk_host.tcl")};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    ServingHost host(args, {{"TCLLIBPATH", THREADING_PACKAGE_DIR}, {"DISPLAY", display.name()}});
    ulvo::RawConnection client = session::registeredConnection(host.port, "window");
    const std::string command = "spin_gap 2000";
    std::string reply;
    if (GetParam().mode == Mode::Blocking) {
        client.send(blocking(command));
        reply = session::readReply(client);
    } else {
        ASSERT_EQ(exchange(client, noblock(command), acknowledgement(command)), acknowledgement(command));
        reply = pollForResult(client);
    }
    const std::string start = "<element name='gap' valtype='int'>";
    const std::size_t at = reply.find(start);
    ASSERT_NE(at, std::string::npos) << reply << host.process.stderrText();
    const int gap = std::stoi(reply.substr(at + start.size()));
    if (GetParam().frozen) {
        EXPECT_GT(gap, 1000) << "the window went on";
    } else {
        EXPECT_LT(gap, 500) << "the window froze during the loop";
    }
    EXPECT_EQ(reply, resultReply(command, intElement("gap", std::to_string(gap))));
}

INSTANTIATE_TEST_SUITE_P(
    Threading, TkWindow,
    ::testing::Values(WindowCase{"NonBlocking", {}, Mode::NonBlocking, false},
                      WindowCase{"NonBlockingServingOff", {"0"}, Mode::NonBlocking, true},
                      WindowCase{"Blocking", {}, Mode::Blocking, true}),
    CaseName());

// Texts Tcl prints when it panics over an interpreter used by two threads.
const char* const kPanicTexts[] = {"TclStackFree", "alloc: invalid block", "panic", "damaged"};

// stop_host sent as a non-blocking command ends the example's vwait; the
// rest of the command runs first, and the script then closes the server and
// exits 0, with no panic on the way.
struct StopCase {
    const char* name;
    const char* command;
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class TclshExample : public ::testing::TestWithParam<StopCase> {};

TEST_P(TclshExample, StopHostSentNonBlockingEndsTheHostCleanly) {
    SKIP_UNLESS_STOCK_SHELL_CAN_LOAD(THREADING_TCLSH);
    ServingHost host({THREADING_TCLSH, THREADING_SERVE_SCRIPT, "0"}, {{"TCLLIBPATH", THREADING_PACKAGE_DIR}});
    ulvo::RawConnection client = session::registeredConnection(host.port, "threading");
    const std::string command = GetParam().command;
    ASSERT_EQ(exchange(client, noblock(command), acknowledgement(command)), acknowledgement(command));
    EXPECT_EQ(host.process.waitForExit(15s), 0) << host.process.stderrText();
    const std::string err = host.process.stderrText();
    for (const char* text : kPanicTexts) EXPECT_EQ(err.find(text), std::string::npos) << err;
    EXPECT_TRUE(client.waitForClose(kReplyTimeout));
}

INSTANTIATE_TEST_SUITE_P(
    Threading, TclshExample,
    ::testing::Values(StopCase{"ThenWaits", "stop_host; after 200; greet x"},
                      StopCase{"ThenWorks", "stop_host; for {set i 0} {$i < 200000} {incr i} {}; greet y"},
                      StopCase{"ThenUpdates", "stop_host; greet z; update; after 50 {set w 1}; vwait w"}),
    CaseName());

}  // namespace
