// The module as a Tcl package in a stock tclsh8.6: `load` of the shared
// library and `package require` through the build folder's pkgIndex.tcl,
// and the package's commands with the usual Tcl conventions. Each case is a
// script run in a fresh tclsh; it prints one line per check, and the test
// compares the whole output.
#include <gtest/gtest.h>

#include <string>

#include "ProtocolFixture.h"
#include "ProtocolProgram.h"

namespace {

using namespace protocol;

// The build folder holds ulvo-host, libqorsocketapi.so and pkgIndex.tcl.
std::string buildFolder() {
    const std::string host = ULVO_HOST_PATH;
    return host.substr(0, host.rfind('/'));
}

// Runs script in a stock tclsh with $lib (the shared library) and $dir (the
// build folder) set.
ProgramRun runTcl(const std::string& script) {
    const std::string prologue = "set dir {" + buildFolder() + "}\nset lib [file join $dir libqorsocketapi.so]\n";
    TempFile file(".tcl", prologue + script);
    return runProgram({"tclsh8.6", file.path()}, 30s);
}

struct TclCase {
    const char* name;
    std::string script;
    std::string expected;  // the whole stdout
    const char* why;
};

void PrintTo(const TclCase& c, std::ostream* out) { *out << c.name; }

// A stock tclsh cannot load a library built with a sanitizer.
class StockTclsh {
protected:
    static void skipWhenSanitized() {
#ifdef QORSOCKETAPI_SANITIZED
        GTEST_SKIP() << "a stock tclsh cannot load a library built with a sanitizer";
#endif
    }
};

class Package : public ::testing::TestWithParam<TclCase>, protected StockTclsh {
protected:
    void SetUp() override { skipWhenSanitized(); }
};

TEST_P(Package, ScriptPrintsExpectedLines) {
    const TclCase& c = GetParam();
    const ProgramRun run = runTcl(c.script);
    EXPECT_EQ(run.out, c.expected) << c.why << "\nstderr:\n" << run.err;
    EXPECT_EQ(run.status, 0) << "tclsh ends normally, the module unloading with it\n" << run.err;
}

const std::string kLoad = "load $lib\n";

const TclCase kCases[] = {
    {"LoadByPath", kLoad + "puts [lsort [info commands ::qorsocketapi::*]]\nputs [package present qorsocketapi]\n",
     "::qorsocketapi::close ::qorsocketapi::messages ::qorsocketapi::open ::qorsocketapi::port ::qorsocketapi::result "
     "::qorsocketapi::started\n1.0\n",
     "load finds Qorsocketapi_Init, which provides the package and its commands"},
    {"PackageRequire", "lappend auto_path $dir\nputs [package require qorsocketapi]\nputs [llength [info commands "
                       "::qorsocketapi::*]]\n",
     "1.0\n6\n", "the build folder's pkgIndex.tcl loads the library"},
    {"PortAndStarted",
     kLoad + "puts [qorsocketapi::port]\nputs [qorsocketapi::started]\nputs [qorsocketapi::port 5555]\n"
             "puts [qorsocketapi::port]\nputs [qorsocketapi::started]\n",
     "4444\n0\n5555\n5555\n1\n", "4444 and not started at load; setting the port marks the server started"},
    {"OpenReturnsBoundPortAndServes",
     kLoad + "set p [qorsocketapi::open 0 -address 127.0.0.1]\nputs [expr {[string is integer -strict $p] && $p > 0}]\n"
             "set s [socket 127.0.0.1 $p]\nclose $s\nputs connected\nputs [qorsocketapi::started]\n"
             "puts [qorsocketapi::close]\nputs [qorsocketapi::close]\n",
     "1\nconnected\n0\n1\n0\n",
     "open returns the real port of port 0, does not mark started; close gives 1 then 0"},
    {"OpenOnBusyPortIsATclError",
     kLoad + "set busy [socket -server {apply {{c a p} {close $c}}} -myaddr 127.0.0.1 0]\n"
             "set p [lindex [fconfigure $busy -sockname] 2]\n"
             "puts [catch {qorsocketapi::open $p -address 127.0.0.1} message]\n"
             "puts [string match *$p* $message]\nputs [qorsocketapi::close]\n",
     "1\n1\n0\n", "the module's refusal is a Tcl error naming the port; nothing is left open"},
    {"MessagesAreSwitchedOnAndOff",
     kLoad + "puts [qorsocketapi::messages]\nputs [qorsocketapi::messages -status off -debug 1]\n"
             "puts [catch {qorsocketapi::messages -status} m]\nputs $m\n"
             "puts [catch {qorsocketapi::messages -loud 1} m]\nputs $m\n"
             "puts [qorsocketapi::messages]\n",
     "-status 1 -debug 0\n-status 0 -debug 1\n1\n"
     "wrong # args: should be \"qorsocketapi::messages ?-status boolean? ?-debug boolean?\"\n1\n"
     "bad option \"-loud\": must be -status or -debug\n-status 0 -debug 1\n",
     "a host without ulvo-host's -q and -v switches messages from Tcl; a wrong option is a Tcl error"},
    {"SecondOpenIsRefused",
     kLoad + "set p [qorsocketapi::open 0 -address 127.0.0.1]\n"
             "puts [catch {qorsocketapi::open 0 -address 127.0.0.1} message]\n"
             "puts [string match *$p* $message]\nset s [socket 127.0.0.1 $p]\nclose $s\nputs stillOpen\n"
             "puts [qorsocketapi::close]\nputs [qorsocketapi::close]\n",
     "1\n1\nstillOpen\n1\n0\n", "a second open names the open server's port and leaves it untouched"},
    {"OpenWithPolicyServesItsOwnUser",
     kLoad + "puts [catch {qorsocketapi::open 0 -address 127.0.0.1 -allow nonsense}]\nputs [qorsocketapi::close]\n"
             "set p [qorsocketapi::open 0 -users {nobody 4242} -allow {10.0.0.0/8 fd00::/8} -address 127.0.0.1]\n"
             "set s [socket 127.0.0.1 $p]\nfconfigure $s -blocking 0\nputs -nonewline $s "
             "{<command type='handshake'>version v1.0</command>}\nflush $s\n"
             "set deadline [expr {[clock milliseconds] + 10000}]\nset reply {}\n"
             "while {[string first </result> $reply] < 0 && [clock milliseconds] < $deadline} {\n"
             "  update\n  append reply [read $s]\n  after 5\n}\nclose $s\nputs $reply\nputs [qorsocketapi::close]\n",
     "1\n0\n<result type='res' command='version v1.0'><element>Success!</element></result>\n1\n",
     "a bad list opens nothing; with users and networks given, the host's own user is still served"},
};

INSTANTIATE_TEST_SUITE_P(PackageLoad, Package, ::testing::ValuesIn(kCases), CaseName());

// Wrong usage answers the way every Tcl command does.
struct UsageCase {
    const char* name;
    std::string call;
    std::string message;
};

void PrintTo(const UsageCase& c, std::ostream* out) { *out << c.name; }

class PackageUsage : public ::testing::TestWithParam<UsageCase>, protected StockTclsh {
protected:
    void SetUp() override { skipWhenSanitized(); }
};

TEST_P(PackageUsage, ErrorMessageFollowsTclConventions) {
    const UsageCase& c = GetParam();
    const ProgramRun run = runTcl(kLoad + "puts [catch {" + c.call + "} message]\nputs $message\n");
    EXPECT_EQ(run.out, "1\n" + c.message + "\n") << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
}

const std::string kOpenUsage =
    "wrong # args: should be \"qorsocketapi::open port ?-address address? ?-allow list? ?-users list?\"";

const UsageCase kUsageCases[] = {
    {"PortTooManyArgs", "qorsocketapi::port 1 2", "wrong # args: should be \"qorsocketapi::port ?port?\""},
    {"PortNotAnInteger", "qorsocketapi::port abc", "expected integer but got \"abc\""},
    {"StartedWithArgs", "qorsocketapi::started now", "wrong # args: should be \"qorsocketapi::started\""},
    {"OpenWithoutPort", "qorsocketapi::open", kOpenUsage},
    {"OpenOptionWithoutValue", "qorsocketapi::open 0 -address", kOpenUsage},
    {"OpenSecondOptionWithoutValue", "qorsocketapi::open 0 -address 127.0.0.1 -allow", kOpenUsage},
    {"OpenUnknownOption", "qorsocketapi::open 0 -bogus x", "bad option \"-bogus\": must be -address, -allow, or -users"},
    // A wrong policy is an error at open, never a silently shorter list.
    {"OpenBadCidr", "qorsocketapi::open 0 -address 127.0.0.1 -allow {10.0.0.0/8 10.1.0.0/33}",
     "cannot open the server on port 0: bad -allow list: '10.1.0.0/33' has a bad prefix length (from 0 to 32)"},
    {"OpenNotAnAddress", "qorsocketapi::open 0 -allow {10.0.0.0/8 example.org}",
     "cannot open the server on port 0: bad -allow list: 'example.org' is not an IPv4 or IPv6 address or CIDR block"},
    {"OpenUnknownUser", "qorsocketapi::open 0 -address 127.0.0.1 -users {nobody no-such-user-here}",
     "cannot open the server on port 0: bad -users list: unknown user 'no-such-user-here'"},
    {"OpenAllowNotAList", "qorsocketapi::open 0 -allow \"\\{10.0.0.0/8\"", "unmatched open brace in list"},
    {"CloseWithArgs", "qorsocketapi::close now", "wrong # args: should be \"qorsocketapi::close\""},
};

INSTANTIATE_TEST_SUITE_P(PackageLoad, PackageUsage, ::testing::ValuesIn(kUsageCases), CaseName());

}  // namespace
