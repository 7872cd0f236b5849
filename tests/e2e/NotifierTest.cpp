// ulvo-host's event notifier: what Tcl's event loop must keep doing when
// ulvo-host waits with its own epoll notifier instead of Tcl's notifier
// thread. Timers in host scripts, nested event loops inside a blocking
// command, timers and `update` on a non-blocking command's worker thread,
// file events on descriptors epoll treats specially (regular files, pipes
// that end) or numbered past select()'s limit, waking for SIGTERM, and
// hundreds of connections. Every scenario
// runs against both notifiers (`--notifier epoll`, the default, and
// `--notifier tcl`), so a difference between them shows as one failing row.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <string>
#include <vector>

#include "ExecProtocol.h"
#include "TempFile.h"

namespace {

using namespace exec_protocol;

// A Tcl script (or data) in a file of its own for the host to read, removed with the object.
struct ScriptFile : testing_support::TempFile {
    explicit ScriptFile(const std::string& text) : TempFile("", text) {}
};

// The threads of a running process, from /proc.
int threadCount(pid_t pid) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/task";
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
    if (!dir) return -1;
    int count = 0;
    while (dirent* entry = readdir(dir.get())) {
        if (entry->d_name[0] != '.') ++count;
    }
    return count;
}

// The notifier a row runs with: the option given to ulvo-host.
struct NotifierCase {
    const char* name;
    std::vector<std::string> option;
};

void PrintTo(const NotifierCase& row, std::ostream* out) { *out << row.name; }

const NotifierCase kNotifiers[] = {
    {"epoll", {"--notifier", "epoll"}},
    {"tcl", {"--notifier", "tcl"}},
};

class Notifier : public ::testing::TestWithParam<NotifierCase> {
protected:
    // A host with the notifier of this row, the test commands of
    // scripts/results.tcl, then the given arguments (more scripts, options).
    std::unique_ptr<testing_support::HostProcess> startWith(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = GetParam().option;
        args.push_back(testing_support::testFile("e2e/scripts/results.tcl"));
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<testing_support::HostProcess>(args);
    }
};

// A host script's `after` timers fire while the host serves clients, one
// after another: the host's event loop waits for the timer as well as for the
// sockets. The command reports how far they have come; it is asked until the
// chain is complete (bounded), since the timers run on their own schedule.
TEST_P(Notifier, HostScriptTimersFireWhileServing) {
    const ScriptFile script(
        "set ::x 0\n"
        "set ::ticks 0\n"
        "after 50 {set ::x 1}\n"
        "proc tick {} { if {[incr ::ticks] < 5} { after 10 tick } }\n"
        "after 20 tick\n"
        "proc report_timers {} { qorsocketapi::result int x $::x; qorsocketapi::result int ticks $::ticks }\n");
    const auto host = startWith({script.path()});
    ulvo::RawConnection client = registeredConnection(*host);

    const std::string done = resultReply("report_timers", intElement("x", "1") + intElement("ticks", "5"));
    std::string reply;
    const auto deadline = Clock::now() + kPollLimit;
    do {
        client.send(blocking("report_timers"));
        reply = readReply(client);
        if (reply == done) break;
        std::this_thread::sleep_for(kPollInterval);
    } while (Clock::now() < deadline);
    EXPECT_EQ(reply, done) << "the timers of the host script fired, all five ticks of the chain";
}

// A blocking command runs inside the socket's file handler; `vwait` and
// `update` in it run the event loop again, nested, and must see their timers
// without the connection's own descriptor (still watched) getting in the way.
TEST_P(Notifier, VwaitAndUpdateInsideABlockingCommand) {
    const auto host = startWith();
    ulvo::RawConnection client = registeredConnection(*host);
    const std::string command =
        "set ::v waiting; after 30 {set ::v done}; vwait ::v; "
        "after 0 {append ::v +update}; update; r_str v $::v";
    EXPECT_EQ(exchange(client, blocking(command), resultReply(command, strElement("v", "done+update"))),
              resultReply(command, strElement("v", "done+update")));
    const std::string next = "r_int after 1";
    EXPECT_EQ(exchange(client, blocking(next), resultReply(next, intElement("after", "1"))),
              resultReply(next, intElement("after", "1")))
        << "the connection is served as before once the nested loops have returned";
}

// A non-blocking command evaluates on a worker thread that Tcl never set up
// an event loop for: its `after` timers belong to that thread, and `vwait`
// and `update` there run the worker's own event loop.
TEST_P(Notifier, AfterVwaitAndUpdateOnTheWorker) {
    const auto host = startWith();
    ulvo::RawConnection client = registeredConnection(*host);
    const std::string command =
        "set ::w waiting; after 20 {set ::w fired}; vwait ::w; "
        "after 10 {append ::w +again}; after 40; update; r_str w $::w";
    ASSERT_EQ(exchange(client, noblock(command), acknowledgement(command)), acknowledgement(command));
    EXPECT_EQ(pollForResult(client), resultReply(command, strElement("w", "fired+again")));

    // A second worker (a new thread) gets an event loop of its own as well.
    const std::string again = "after 10 {set ::w2 ok}; vwait ::w2; r_str w2 $::w2";
    ASSERT_EQ(exchange(client, noblock(again), acknowledgement(again)), acknowledgement(again));
    EXPECT_EQ(pollForResult(client), resultReply(again, strElement("w2", "ok")));
}

// File events on descriptors epoll treats apart: a regular file (epoll
// refuses it; it is always readable, as select() reports it) read line by
// line to its end, and a pipe whose writer ends (its end of file comes as a
// hang-up). A guard timer ends the wait if the events never come.
struct FileEventCase {
    const char* name;
    std::string openScript;  // sets f to the channel to read
    int lines;               // lines the channel gives before its end
};

void PrintTo(const FileEventCase& row, std::ostream* out) { *out << row.name; }

class NotifierFileEvents : public ::testing::TestWithParam<std::tuple<NotifierCase, FileEventCase>> {};

TEST_P(NotifierFileEvents, ChannelIsReadToItsEnd) {
    const NotifierCase& notifier = std::get<0>(GetParam());
    const FileEventCase& row = std::get<1>(GetParam());
    const ScriptFile data("one\ntwo\nthree\n");
    std::vector<std::string> args = notifier.option;
    args.push_back(testing_support::testFile("e2e/scripts/results.tcl"));
    testing_support::HostProcess host(args);
    ulvo::RawConnection client = registeredConnection(host);

    std::string open = row.openScript;
    const std::string marker = "DATA";
    open.replace(open.find(marker), marker.size(), data.path());
    const std::string command =
        open +
        "; set ::lines 0; set ::end none; "
        "fileevent $f readable [list apply {{f} {"
        "if {[gets $f line] >= 0} {incr ::lines} elseif {[eof $f]} {close $f; set ::end eof}}} $f]; "
        "set guard [after 5000 {set ::end timeout}]; vwait ::end; after cancel $guard; "
        "r_int lines $::lines; r_str end $::end";
    const std::string expected =
        resultReply(command, intElement("lines", std::to_string(row.lines)) + strElement("end", "eof"));
    EXPECT_EQ(exchange(client, blocking(command), expected), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Notifiers, NotifierFileEvents,
    ::testing::Combine(::testing::ValuesIn(kNotifiers),
                       ::testing::Values(FileEventCase{"RegularFile", "set f [open {DATA} r]", 3},
                                         FileEventCase{"PipeThatEnds", "set f [open {|cat {DATA}} r]", 3})),
    [](const ::testing::TestParamInfo<std::tuple<NotifierCase, FileEventCase>>& row) {
        return std::string(std::get<0>(row.param).name) + "_" + std::get<1>(row.param).name;
    });

// SIGTERM ends a host that waits with nothing to do but a far-off timer: the
// signal's wake-up reaches the wait, and the host exits normally at once
// rather than when the timer is due.
TEST_P(Notifier, SigtermWakesAHostWaitingForAFarTimer) {
    const ScriptFile script("after 600000 {set ::never 1}\n");
    auto host = startWith({script.path()});
    {
        ulvo::RawConnection client = registeredConnection(*host);
        const std::string command = "r_int n 1";
        ASSERT_EQ(exchange(client, blocking(command), resultReply(command, intElement("n", "1"))),
                  resultReply(command, intElement("n", "1")));
    }
    std::this_thread::sleep_for(100ms);  // the host is back in its wait
    EXPECT_EQ(host->stop(SIGTERM, 10s), 0);
}

// With the cap raised, 300 connections at once are all served: every one
// sends its command before any reply is read, so one wait finds more ready
// sockets than it takes at a time; then half of them close and the rest are
// served again.
TEST_P(Notifier, ThreeHundredConnectionsAllServed) {
    constexpr int kConnections = 300;
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_cur < kConnections + 64) GTEST_SKIP() << "open-file limit below " << kConnections + 64;

    const auto host = startWith({"--max-connections", "600"});
    std::vector<ulvo::RawConnection> clients;
    clients.reserve(kConnections);
    for (int i = 0; i < kConnections; ++i) clients.push_back(connectTo(*host));
    registerClient(clients.front());

    auto command = [](int i) { return "r_int n" + std::to_string(i) + " " + std::to_string(i); };
    auto expected = [&](int i) {
        return resultReply(command(i), intElement("n" + std::to_string(i), std::to_string(i)));
    };
    for (int i = 0; i < kConnections; ++i) clients[static_cast<std::size_t>(i)].send(blocking(command(i)));
    for (int i = 0; i < kConnections; ++i) {
        ASSERT_EQ(clients[static_cast<std::size_t>(i)].readExactly(expected(i).size(), kReplyTimeout), expected(i))
            << "connection " << i;
    }

    clients.erase(clients.begin() + kConnections / 2, clients.end());
    for (int i = 0; i < kConnections / 2; ++i) {
        ASSERT_EQ(exchange(clients[static_cast<std::size_t>(i)], blocking(command(i)), expected(i)), expected(i))
            << "connection " << i << " after the others closed";
    }
}

// A file event on a descriptor numbered FD_SETSIZE (1024) or above: the
// epoll notifier serves it. Tcl's notifier would abort the process on it, so
// with that notifier the host keeps its descriptors below FD_SETSIZE and
// making the pipe fails with a Tcl error instead. Either way the host goes
// on serving.
const char* const kHighDescriptorScript =
    "proc watch_high_descriptor {lowest} {\n"
    "    set ::outcome {}\n"
    "    set pipes {}\n"
    "    if {[catch {\n"
    "        while 1 {\n"
    "            lassign [chan pipe] r w\n"
    "            lappend pipes $r $w\n"
    "            if {[string range $r 4 end] >= $lowest} break\n"
    "        }\n"
    "        fileevent $r readable [list apply {{r} {set ::outcome [gets $r]}} $r]\n"
    "        puts $w hi; flush $w\n"
    "        set guard [after 5000 {set ::outcome timeout}]\n"
    "        vwait ::outcome\n"
    "        after cancel $guard\n"
    "    } error]} { set ::outcome $error }\n"
    "    foreach channel $pipes { close $channel }\n"
    "    r_str outcome $::outcome\n"
    "}\n";

struct HighDescriptorCase {
    const char* name;
    std::vector<std::string> option;
    const char* outcome;
};

void PrintTo(const HighDescriptorCase& row, std::ostream* out) { *out << row.name; }

class HighDescriptor : public ::testing::TestWithParam<HighDescriptorCase> {};

TEST_P(HighDescriptor, FileEventServedOrRefusedWithAnError) {
    const HighDescriptorCase& row = GetParam();
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_max < 1200) GTEST_SKIP() << "the open-file limit cannot reach descriptor 1030";
    const ScriptFile script(kHighDescriptorScript);
    std::vector<std::string> args = row.option;
    args.push_back(testing_support::testFile("e2e/scripts/results.tcl"));
    args.push_back(script.path());
    testing_support::HostProcess host(args);
    ulvo::RawConnection client = registeredConnection(host);

    const std::string command = "watch_high_descriptor 1030";
    const std::string expected = resultReply(command, strElement("outcome", row.outcome));
    EXPECT_EQ(exchange(client, blocking(command), expected), expected) << host.stderrText();
    const std::string next = "r_int n 1";
    EXPECT_EQ(exchange(client, blocking(next), resultReply(next, intElement("n", "1"))),
              resultReply(next, intElement("n", "1")));
}

INSTANTIATE_TEST_SUITE_P(
    Notifiers, HighDescriptor,
    ::testing::Values(HighDescriptorCase{"epoll", {"--notifier", "epoll"}, "hi"},
                      HighDescriptorCase{"tcl", {"--notifier", "tcl"}, "pipe creation failed: too many open files"}),
    testing_support::CaseName());

// The option takes effect: Tcl's own notifier waits in a thread of its own,
// the epoll notifier (the default) in the host's main thread. Compared with
// each other, since a sanitizer's runtime may add threads of its own.
int threadsAfterARequest(const std::vector<std::string>& option) {
    testing_support::HostProcess host(option);
    ulvo::RawConnection client = connectTo(host);
    const std::string version = "<result type='res' command='version v1.0'><element>Success!</element></result>";
    if (exchange(client, "<command type='handshake'>version v1.0</command>", version) != version) return -1;
    return threadCount(host.pid());
}

TEST(NotifierOption, TclNotifierAddsItsThreadEpollDoesNot) {
    const int byDefault = threadsAfterARequest({});
    const int epoll = threadsAfterARequest({"--notifier", "epoll"});
    const int tcl = threadsAfterARequest({"--notifier", "tcl"});
    ASSERT_GT(epoll, 0);
    EXPECT_EQ(byDefault, epoll) << "epoll is the default";
    EXPECT_GT(tcl, epoll) << "Tcl's notifier thread";
}

// A notifier that is not one of the two is a usage error.
TEST(NotifierOption, UnknownNameIsAUsageError) {
    testing_support::HostProcess host({"--notifier", "poll"}, false);
    EXPECT_EQ(host.waitForExit(10s), 2);
    EXPECT_NE(host.stderrText().find("--notifier needs epoll or tcl"), std::string::npos) << host.stderrText();
}

INSTANTIATE_TEST_SUITE_P(Notifiers, Notifier, ::testing::ValuesIn(kNotifiers),
                         testing_support::CaseName());

}  // namespace
