// Memory that runs out in the middle of an evaluation (a preloaded operator
// new fails on the interpreter's thread while a script asks it to, see
// FailingAllocation.cpp): the evaluation fails cleanly with a reply that
// says so, nothing of it is left behind (the host's status is idle again,
// the next job is served in the right form), and the host goes on serving.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "CaseName.h"
#include "HostProcess.h"
#include "RobustnessSupport.h"
#include "SessionScenario.h"

namespace {

using namespace robustness;

using session_scenario::ok;

// A session client.
class Session : public session_scenario::Client {
public:
    explicit Session(int port) : Client(port, "memory") {}
    // The packet that answers the job.
    std::string eval(const std::string& id, const std::string& script) { return ask(session_scenario::eval(id, script)); }
};

class AllocationFailure : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(ULVO_SANITIZED)
        GTEST_SKIP() << "a sanitizer's runtime must be the first library loaded: no stand-in goes before it";
#endif
        ::setenv("LD_PRELOAD", FAILING_ALLOCATION_LIBRARY, 1);
        host_ = std::make_unique<testing_support::HostProcess>();
        ::unsetenv("LD_PRELOAD");
    }
    int port() const { return host_->port(); }
    std::unique_ptr<testing_support::HostProcess> host_;
};

// A package command whose memory runs out fails as a Tcl error that the
// script can catch, instead of throwing through Tcl's frames.
TEST_F(AllocationFailure, APackageCommandFailsAsATclError) {
    Session client(port());
    const std::string script =
        "set ::env(ULVO_FAIL_NEW_FROM) 2000000\n"
        "set failed [catch {qorsocketapi::result str big [string repeat x 3000000]} message options]\n"
        "unset ::env(ULVO_FAIL_NEW_FROM)\n"
        "list $failed $message [dict get $options -errorcode]";
    EXPECT_EQ(client.eval("a", script),
              ok("a", 1, "1 {qorsocketapi::result could not finish: std::bad_alloc} {QORSOCKETAPI RESULT MEMORY}"));
    EXPECT_EQ(client.eval("b", "qorsocketapi::result int n 7; expr 6*7"),
              ok("b", 2, "42", "<element name='n' valtype='int'>7</element>"))
        << "the next job is served, its elements in the session's form";
}

struct FailCase {
    const char* name;
    std::string job;  // the job whose evaluation runs out of memory
};

void PrintTo(const FailCase& c, std::ostream* out) { *out << c.name; }

class AJobThatRunsOutOfMemory : public AllocationFailure, public ::testing::WithParamInterface<FailCase> {};

// The job fails with a result that says why; the host's status is idle
// again (nothing points at the job that has gone), the next job's elements
// are in the session's form and a version 1.0 client is served.
TEST_P(AJobThatRunsOutOfMemory, FailsCleanlyAndLeavesNothingBehind) {
    Session client(port());
    ASSERT_EQ(client.eval("on", "set ::env(ULVO_FAIL_NEW_FROM) 500000; set on 1"), ok("on", 1, "1"));
    const std::string failed = client.eval("job", GetParam().job);
    EXPECT_EQ(failed,
              "<result id='job' run='2' status='error'><error line='0'><message>std::bad_alloc</message>"
              "<code>QORSOCKETAPI REPLY</code></error></result>\n");
    const std::string status = client.ask("<command type='status' id='s'></command>");
    EXPECT_NE(status.find("state='idle'"), std::string::npos) << "nothing runs: " << status;
    EXPECT_EQ(client.eval("off", "unset ::env(ULVO_FAIL_NEW_FROM); set off 1"), ok("off", 3, "1"));
    EXPECT_EQ(client.eval("next", "qorsocketapi::result str k v; set x 1"),
              ok("next", 4, "1", "<element name='k' valtype='str'>v</element>"));

    ulvo::RawConnection version1(kLoopback, port(), kConnectTimeout);
    registerClient(version1);
    EXPECT_EQ(roundTrip(version1, "set y 2"), emptyResult("set y 2"));
}

INSTANTIATE_TEST_SUITE_P(
    Robustness, AJobThatRunsOutOfMemory,
    ::testing::Values(
        // Its script's text is taken into Tcl before it runs: that fails.
        FailCase{"BeforeItRuns", "set big {" + std::string(600000, 'x') + "}"},
        // Its result is built after it ran: that fails.
        FailCase{"WhileItsResultIsBuilt",
                 "unset ::env(ULVO_FAIL_NEW_FROM); qorsocketapi::result str big [string repeat y 700000]; "
                 "set ::env(ULVO_FAIL_NEW_FROM) 500000; set done 1"}),
    testing_support::CaseName());

}  // namespace
