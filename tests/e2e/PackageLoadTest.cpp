// The module as a Tcl package in a stock tclsh8.6: `load` of the shared
// library and `package require` through the build folder's pkgIndex.tcl,
// and the package's commands with the usual Tcl conventions. Each case is a
// script run in a fresh tclsh; it prints one line per check, and the test
// compares the whole output.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ProtocolFixture.h"
#include "ProtocolProgram.h"

namespace {

using namespace protocol;

// The build folder holds ulvo-host, libqorsocketapi.so and pkgIndex.tcl.
std::string buildFolder() {
    // ULVO_HOST_PATH must contain a slash. A path such as /b/ulvo-host gives /b, but with no slash
    // rfind returns npos and substr hands back the whole string, which names no folder.
    const std::string host = ULVO_HOST_PATH;
    return host.substr(0, host.rfind('/'));
}

// Runs script in a stock tclsh with $lib (the shared library) and $dir (the
// build folder) set; with runAs (a command such as setpriv and its options),
// through it, and the script readable by any user.
ProgramRun runTcl(const std::string& script, std::vector<std::string> runAs = {}) {
    // The braces make Tcl take the folder literally, so spaces and dollar signs in it are
    // harmless. The prologue only sets strings and loads nothing; each script chooses how the
    // library gets in.
    const std::string prologue = "set dir {" + buildFolder() + "}\nset lib [file join $dir libqorsocketapi.so]\n";
    // A named object, so the script file stays in scope while tclsh opens it by path during
    // runProgram.
    TempFile file(".tcl", prologue + script);
    // Needed before the run: the command in runAs may change the user, and from then on tclsh
    // opens the script with that user's rights.
    if (!runAs.empty()) chmod(file.path().c_str(), 0644);
    // runAs grows into the full argument list. Empty, it becomes tclsh8.6 and the script path;
    // with setpriv and its options, those come first and tclsh8.6 is the program they start.
    runAs.push_back("tclsh8.6");
    runAs.push_back(file.path());
    return runProgram(std::move(runAs), 30s);
}

// One row of kCases: a script, run after the prologue of runTcl, and what it must print.
struct TclCase {
    const char* name;
    std::string script;
    // Compared exactly, so it includes the newline that puts writes after each line, the last one
    // too.
    std::string expected;  // the whole stdout
    // Shown only when the output differs, to tell the reader which behaviour the row protects.
    const char* why;
};

// gtest finds this overload by the argument's type and uses it to show the parameter; without it a
// failure would dump the raw bytes of the struct.
void PrintTo(const TclCase& c, std::ostream* out) { *out << c.name; }

// A stock tclsh cannot load a library built with a sanitizer.
class StockTclsh {
protected:
    // Call this from SetUp, not from a test body. GTEST_SKIP only returns from the function it
    // stands in, so from a body the rest of the test would still run; after a skip in SetUp, gtest
    // leaves the body out. In a build without QORSOCKETAPI_SANITIZED it does nothing.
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

// Runs one row in its own tclsh, so ports, switches and open servers never carry over from row to
// row. An uncaught Tcl error ends the script early: the output is then too short, and the stderr
// in the failure text tells why.
TEST_P(Package, ScriptPrintsExpectedLines) {
    const TclCase& c = GetParam();
    const ProgramRun run = runTcl(c.script);
    EXPECT_EQ(run.out, c.expected) << c.why << "\nstderr:\n" << run.err;
    // Checked apart from the output because the process can print every line correctly and still
    // fail while it exits.
    EXPECT_EQ(run.status, 0) << "tclsh ends normally, the module unloading with it\n" << run.err;
}

// Must stay above kCases and kUsageCases' test: the tables are built at start-up in the order of
// definition, and kCases joins this string into its scripts.
const std::string kLoad = "load $lib\n";

// PackageRequire leaves out kLoad, so only package require can bring the library in; its 8 is the
// number of commands LoadByPath lists, and a new command changes both rows. Scripts that need a
// port open port 0 and keep the number they get, so rows do not collide on fixed ports. In
// OpenWithPolicyServesItsOwnUser client and server share one tclsh: the socket is non-blocking and
// the loop calls update to let events run, since a blocking read would stall both ends. After 10
// seconds the loop gives up and the comparison fails.
const TclCase kCases[] = {
    {"LoadByPath", kLoad + "puts [lsort [info commands ::qorsocketapi::*]]\nputs [package present qorsocketapi]\n",
     "::qorsocketapi::close ::qorsocketapi::messages ::qorsocketapi::open ::qorsocketapi::port "
     "::qorsocketapi::progress ::qorsocketapi::result ::qorsocketapi::started ::qorsocketapi::stats\n1.0\n",
     "load finds Qorsocketapi_Init, which provides the package and its commands"},
    {"PackageRequire", "lappend auto_path $dir\nputs [package require qorsocketapi]\nputs [llength [info commands "
                       "::qorsocketapi::*]]\n",
     "1.0\n8\n", "the build folder's pkgIndex.tcl loads the library"},
    {"PortAndStarted",
     kLoad + "puts [qorsocketapi::port]\nputs [qorsocketapi::started]\nputs [qorsocketapi::port 5555]\n"
             "puts [qorsocketapi::port]\nputs [qorsocketapi::started]\n",
     "4444\n0\n5555\n5555\n1\n", "4444 and not started at load; setting the port marks the server started"},
    {"OpenReturnsBoundPortAndServes",
     kLoad + "puts [qorsocketapi::started]\nset p [qorsocketapi::open 0]\n"
             "puts [expr {[string is integer -strict $p] && $p > 0}]\n"
             "set s [socket 127.0.0.1 $p]\nclose $s\nputs connected\nputs [qorsocketapi::started]\n"
             "puts [qorsocketapi::port]\nputs [qorsocketapi::close]\nputs [qorsocketapi::close]\n",
     "0\n1\nconnected\n1\n4444\n1\n0\n",
     "open returns the real port of port 0 and marks the server started (results are reported) without "
     "storing a port; close gives 1 then 0"},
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

// Makes one test per row, named by CaseName(). gtest requires those names to be unique within the
// suite and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(PackageLoad, Package, ::testing::ValuesIn(kCases), CaseName());

// Every failure is a Tcl error with a message that says why and the error
// code {QORSOCKETAPI COMMAND WORD}; wrong usage answers the way every Tcl
// command does. setup runs first and may set p to a port, which the message
// shows as PORT.
struct UsageCase {
    const char* name;
    // Pasted between the braces of a Tcl catch, so its braces must balance. That is why
    // OpenAllowNotAList writes its lone brace with a backslash, which Tcl does not count.
    std::string call;
    // The message after the number in p has been replaced by PORT, so a port picked at run time
    // can be compared with fixed text.
    std::string message;
    // The error code as Tcl prints the list: three words parted by spaces.
    std::string code;
    // Runs outside the catch, so a failing setup ends the script before it prints a line and is
    // not mistaken for the error under test.
    std::string setup = "";
};

void PrintTo(const UsageCase& c, std::ostream* out) { *out << c.name; }

// A fixture of its own because the parameter type differs from that of Package; the sanitizer skip
// is shared through StockTclsh.
class PackageUsage : public ::testing::TestWithParam<UsageCase>, protected StockTclsh {
protected:
    void SetUp() override { skipWhenSanitized(); }
};

// For OpenTwice, setup opens a server and p becomes, say, 40123. The call fails with "already open
// at port 40123", string map turns that into "already open at port PORT", and the script prints 1,
// the message and the code.
TEST_P(PackageUsage, ErrorMessageAndCodeSayWhy) {
    const UsageCase& c = GetParam();
    // p is set before setup so that string map can read it in rows that have no setup.
    const ProgramRun run = runTcl(kLoad + "set p {}\n" + c.setup + "\nputs [catch {" + c.call +
                                  "} message options]\nputs [string map [list $p PORT] $message]\n"
                                  "puts [dict get $options -errorcode]\n");
    // The leading 1 is the result of catch for an error; a call that succeeds prints 0 and fails
    // here.
    EXPECT_EQ(run.out, "1\n" + c.message + "\n" + c.code + "\n") << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
}

// Shared by the rows with a missing port or option value. A new option of open changes this text
// and the option list in OpenUnknownOption.
const std::string kOpenUsage =
    "wrong # args: should be \"qorsocketapi::open port ?-address address? ?-allow list? ?-users list? "
    "?-max-reply bytes? ?-serve-events ms? ?-sessions boolean? ?-max-output bytes?\"";
// Begins with a closing quote because each row supplies the start: bad -max-reply "-1 followed by
// this text.
const std::string kBadMaxReply = "\": must be a number of bytes, 0 for no limit";
// Port 0 lets the system pick a free port, and -sockname returns address, host name and port,
// hence index 2. The listener stays open in the variable busy while the call runs.
const std::string kBusyPort = "set busy [socket -server {apply {{c a p} {close $c}}} -myaddr 127.0.0.1 0]\n"
                              "set p [lindex [fconfigure $busy -sockname] 2]";

// Numbers sit just past a limit: 65536 follows the last port, 18446744073709551616 is 2 to the
// 64th, and 9223372036854775808 is one above the largest signed 64-bit integer.
// OpenEveryInterfaceWithoutAllow shows that -users does not stand in for -allow.
// OpenAddressOfAnotherMachine passes -allow any to get past that same refusal and reach the
// address error.
const UsageCase kUsageCases[] = {
    {"PortTooManyArgs", "qorsocketapi::port 1 2", "wrong # args: should be \"qorsocketapi::port ?port?\"",
     "QORSOCKETAPI PORT USAGE"},
    {"PortNotAnInteger", "qorsocketapi::port abc", "expected integer but got \"abc\"", "QORSOCKETAPI PORT VALUE"},
    {"StartedWithArgs", "qorsocketapi::started now", "wrong # args: should be \"qorsocketapi::started\"",
     "QORSOCKETAPI STARTED USAGE"},
    {"OpenWithoutPort", "qorsocketapi::open", kOpenUsage, "QORSOCKETAPI OPEN USAGE"},
    {"OpenOptionWithoutValue", "qorsocketapi::open 0 -address", kOpenUsage, "QORSOCKETAPI OPEN USAGE"},
    {"OpenSecondOptionWithoutValue", "qorsocketapi::open 0 -address 127.0.0.1 -allow", kOpenUsage,
     "QORSOCKETAPI OPEN USAGE"},
    {"OpenUnknownOption", "qorsocketapi::open 0 -bogus x",
     "bad option \"-bogus\": must be -address, -allow, -users, -max-reply, -serve-events, -sessions, or "
     "-max-output",
     "QORSOCKETAPI OPEN USAGE"},
    {"OpenServeEventsNegative", "qorsocketapi::open 0 -serve-events -5",
     "cannot open the server on port 0: bad -serve-events \"-5\": must be a number of milliseconds, 0 for never",
     "QORSOCKETAPI OPEN VALUE"},
    {"OpenPortNotAnInteger", "qorsocketapi::open http", "expected integer but got \"http\"",
     "QORSOCKETAPI OPEN VALUE"},
    {"OpenPortOutOfRange", "qorsocketapi::open 65536",
     "cannot open the server on port 65536: a port is from 0 to 65535", "QORSOCKETAPI OPEN VALUE"},
    // A wrong policy is an error at open, never a silently shorter list.
    {"OpenBadCidr", "qorsocketapi::open 0 -address 127.0.0.1 -allow {10.0.0.0/8 10.1.0.0/33}",
     "cannot open the server on port 0: bad -allow list: '10.1.0.0/33' has a bad prefix length (from 0 to 32)",
     "QORSOCKETAPI OPEN ALLOW"},
    {"OpenNotAnAddress", "qorsocketapi::open 0 -allow {10.0.0.0/8 example.org}",
     "cannot open the server on port 0: bad -allow list: 'example.org' is not an IPv4 or IPv6 address or CIDR block",
     "QORSOCKETAPI OPEN ALLOW"},
    {"OpenUnknownUser", "qorsocketapi::open 0 -address 127.0.0.1 -users {nobody no-such-user-here}",
     "cannot open the server on port 0: bad -users list: unknown user 'no-such-user-here'",
     "QORSOCKETAPI OPEN USERS"},
    {"OpenAllowNotAList", "qorsocketapi::open 0 -allow \"\\{10.0.0.0/8\"", "unmatched open brace in list",
     "QORSOCKETAPI OPEN VALUE"},
    {"OpenMaxReplyNegative", "qorsocketapi::open 0 -max-reply -1",
     "cannot open the server on port 0: bad -max-reply \"-1" + kBadMaxReply, "QORSOCKETAPI OPEN VALUE"},
    {"OpenMaxReplyNotANumber", "qorsocketapi::open 0 -max-reply 1MB",
     "cannot open the server on port 0: bad -max-reply \"1MB" + kBadMaxReply, "QORSOCKETAPI OPEN VALUE"},
    {"OpenMaxReplyBeyond64Bits", "qorsocketapi::open 0 -max-reply 18446744073709551616",
     "cannot open the server on port 0: bad -max-reply \"18446744073709551616" + kBadMaxReply,
     "QORSOCKETAPI OPEN VALUE"},
    // Other machines reach these addresses: whom to let in must be said.
    {"OpenReachableWithoutAllow", "qorsocketapi::open 0 -address 0.0.0.0",
     "cannot open the server on port 0: 0.0.0.0 can be reached from other machines: say which may connect with "
     "-allow LIST (or -allow any)",
     "QORSOCKETAPI OPEN ALLOW"},
    {"OpenEveryInterfaceWithoutAllow", "qorsocketapi::open 0 -address * -users nobody",
     "cannot open the server on port 0: * can be reached from other machines: say which may connect with "
     "-allow LIST (or -allow any)",
     "QORSOCKETAPI OPEN ALLOW"},
    // The real reason, where the module's own log says "Port is probably in use".
    {"OpenAddressNotFound", "qorsocketapi::open 0 -address {}",
     "cannot open the server on port 0: address \"\" not found: Name or service not known",
     "QORSOCKETAPI OPEN ADDRESS"},
    {"OpenAddressOfAnotherMachine", "qorsocketapi::open 0 -address 192.0.2.1 -allow any",
     "cannot open the server on port 0: address \"192.0.2.1\" not found on this machine",
     "QORSOCKETAPI OPEN ADDRESS"},
    {"OpenBusyPort", "qorsocketapi::open $p",
     "cannot open the server on port PORT: port PORT on 127.0.0.1 is in use", "QORSOCKETAPI OPEN INUSE", kBusyPort},
    {"OpenTwice", "qorsocketapi::open 0 -allow 10.0.0.0/8",
     "cannot open the server on port 0: a server is already open at port PORT", "QORSOCKETAPI OPEN ALREADY",
     "set p [qorsocketapi::open 0]"},
    {"CloseWithArgs", "qorsocketapi::close now", "wrong # args: should be \"qorsocketapi::close\"",
     "QORSOCKETAPI CLOSE USAGE"},
    {"ResultWithoutValue", "qorsocketapi::result str name",
     "wrong # args: should be \"qorsocketapi::result str|int|list name value\"", "QORSOCKETAPI RESULT USAGE"},
    {"ResultUnknownType", "qorsocketapi::result float name 1.5",
     "bad result type \"float\": must be str, int, or list", "QORSOCKETAPI RESULT USAGE"},
    {"ResultIntNotAnInteger", "qorsocketapi::result int name 1.5", "expected integer but got \"1.5\"",
     "QORSOCKETAPI RESULT VALUE"},
    {"ResultIntBeyond64Bits", "qorsocketapi::result int name 9223372036854775808",
     "integer value outside the 64-bit range -9223372036854775808 to 9223372036854775807",
     "QORSOCKETAPI RESULT VALUE"},
    {"ResultListNotAList", "qorsocketapi::result list name \"\\{a\"", "unmatched open brace in list",
     "QORSOCKETAPI RESULT VALUE"},
    {"MessagesWithoutValue", "qorsocketapi::messages -debug",
     "wrong # args: should be \"qorsocketapi::messages ?-status boolean? ?-debug boolean?\"",
     "QORSOCKETAPI MESSAGES USAGE"},
    {"MessagesUnknownOption", "qorsocketapi::messages -loud 1", "bad option \"-loud\": must be -status or -debug",
     "QORSOCKETAPI MESSAGES USAGE"},
    {"MessagesNotABoolean", "qorsocketapi::messages -status maybe", "expected boolean value but got \"maybe\"",
     "QORSOCKETAPI MESSAGES VALUE"},
};

INSTANTIATE_TEST_SUITE_P(PackageLoad, PackageUsage, ::testing::ValuesIn(kUsageCases), CaseName());

// The system's refusal to let this user listen on a port is said as such.
TEST(PackageAsAnotherUser, PrivilegedPortIsPermissionDenied) {
#ifdef QORSOCKETAPI_SANITIZED
    // Used directly here: this is a plain test without a fixture, and in the body the macro
    // returns from the test itself.
    GTEST_SKIP() << "a stock tclsh cannot load a library built with a sanitizer";
#endif
    if (geteuid() != 0) GTEST_SKIP() << "runs tclsh as nobody, which needs root";
    // The result points to storage owned by the C library, which a later password lookup may
    // overwrite; it is read again below for the user and group ids.
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "there is no user nobody";
    // The usual Linux limit, kept if the file below cannot be opened.
    int firstUnprivileged = 1024;
    std::ifstream("/proc/sys/net/ipv4/ip_unprivileged_port_start") >> firstUnprivileged;
    // The setting is the first port open to everyone, and the test uses port 1. At 2 port 1 is
    // still refused; at 1 or 0 nobody could bind it and no error would come.
    if (firstUnprivileged <= 1) GTEST_SKIP() << "every port may be bound by any user here";
    // The build folder may sit where nobody cannot read (a checkout in a
    // private folder): nobody loads a copy of the library.
    char folder[] = "/tmp/ulvo-nobody-XXXXXX";
    // mkdtemp writes the final name into the array, so folder must be writable and is valid only
    // after this call.
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string copy = std::string(folder) + "/libqorsocketapi.so";
    std::filesystem::copy_file(buildFolder() + "/libqorsocketapi.so", copy);
    // mkdtemp creates the folder for its owner alone; nobody needs to pass through it to reach the
    // copy.
    chmod(folder, 0755);
    chmod(copy.c_str(), 0644);
    // Loads the copy by its own path and leaves $lib unused, as that points into the build folder.
    // setpriv switches user and group by number and drops root's supplementary groups, so tclsh
    // keeps no group rights of the caller.
    const ProgramRun run = runTcl("load {" + copy + "}\n" +
                                      "puts [catch {qorsocketapi::open 1} message options]\nputs $message\n"
                                      "puts [dict get $options -errorcode]\n",
                                  {"setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
                                   "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups"});
    EXPECT_EQ(run.out,
              "1\ncannot open the server on port 1: permission denied to listen on port 1 on 127.0.0.1\n"
              "QORSOCKETAPI OPEN PERMISSION\n")
        << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
    // The checks above are EXPECT, not ASSERT, so a mismatch still reaches this clean-up.
    std::filesystem::remove_all(folder);
}

}  // namespace
