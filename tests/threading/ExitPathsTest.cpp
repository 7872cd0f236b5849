// The process ends while the module serves: every module-wide object the
// network thread touches outlives it, whether the host returns from main,
// calls exit(), or leaves through an exit procedure that skips Tcl's exit
// handlers, with clients sending meanwhile. The host exits 0; a sanitizer
// build reports nothing.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "ServingHost.h"
#include "ThreadingSupport.h"

namespace {

using namespace threading_test;

class ProcessEndsWhileServing : public ::testing::TestWithParam<const char*> {};

TEST_P(ProcessEndsWhileServing, Cleanly) {
    embed_test::ServingHost host({THREADING_EXIT_HOST, GetParam()}, {});
    ulvo::RawConnection leaver = session::registeredConnection(host.port, "leaver");
    ulvo::RawConnection busy = session::connectTo(host.port);
    // Requests the host is still reading and answering when the process ends.
    std::string burst;
    for (int i = 0; i < 2000; ++i) burst += blocking("set x " + std::to_string(i));
    std::string_view rest(burst);
    sendWithoutWaiting(busy.descriptor(), rest);
    leaver.send(blocking("leave_host"));
    EXPECT_EQ(host.process.waitForExit(15s), 0) << host.process.stderrText();
}

INSTANTIATE_TEST_SUITE_P(Threading, ProcessEndsWhileServing, ::testing::Values("return", "exit", "exitproc"));

}  // namespace
