// A host that has just served a burst of requests and then has nothing to do
// must go to sleep: the network thread and the interpreter's thread may look
// for more work for a few microseconds after activity, never for long. The
// host's CPU time over a quiet second says whether anything spins.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "HostProcess.h"
#include "RawConnection.h"
#include "RobustnessSupport.h"

namespace {

using namespace robustness;
using namespace std::chrono_literals;

// User plus system CPU time of the process so far, in milliseconds.
long cpuMilliseconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name, which is in parentheses and may hold spaces.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) utime = std::stol(field);
        if (index == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
}

struct Notifier {
    const char* name;
    std::vector<std::string> args;
};

class IdleHost : public ::testing::TestWithParam<Notifier> {};

TEST_P(IdleHost, SleepsOnceTheWorkIsDone) {
    testing_support::HostProcess host(GetParam().args);
    ulvo::RawConnection client(kLoopback, host.port(), kConnectTimeout);
    registerClient(client);
    for (int i = 0; i < 500; ++i) ASSERT_EQ(roundTrip(client, "set a 1"), emptyResult("set a 1"));

    const long before = cpuMilliseconds(host.pid());
    std::this_thread::sleep_for(1s);
    const long used = cpuMilliseconds(host.pid()) - before;
    EXPECT_LT(used, 100) << "the host used " << used << " ms of CPU in a second with nothing to do";
    EXPECT_EQ(roundTrip(client, "set b 2"), emptyResult("set b 2")) << "and wakes for the next request";
}

INSTANTIATE_TEST_SUITE_P(Threading, IdleHost,
                         ::testing::Values(Notifier{"Epoll", {"-q"}}, Notifier{"Tcl", {"-q", "--notifier", "tcl"}}),
                         [](const ::testing::TestParamInfo<Notifier>& param) { return std::string(param.param.name); });

}  // namespace
