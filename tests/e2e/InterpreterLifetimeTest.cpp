// A host that deletes the interpreter its server was opened with, while
// clients are still connected, must not have their next requests evaluated
// in freed memory: the server closes with the interpreter, and each of its
// connections is closed when it is next served. Runs in a stock tclsh whose
// child interpreter owns the server.
#include <gtest/gtest.h>

#include <string>

#include "ProtocolFixture.h"
#include "ProtocolProgram.h"

namespace {

using namespace protocol;

std::string buildFolder() {
    const std::string host = ULVO_HOST_PATH;
    return host.substr(0, host.rfind('/'));
}

// The child interpreter opens the server and prints its port; a second and a
// half later (time enough for the client to register) the host deletes the
// child and goes on serving events for half a second more.
std::string hostScript() {
    return "set dir {" + buildFolder() +
           "}\n"
           "interp create child\n"
           "child eval [list set dir $dir]\n"
           "child eval {load [file join $dir libqorsocketapi.so]; qorsocketapi::port 0\n"
           "  puts \"listening on 127.0.0.1:[qorsocketapi::open 0 -address 127.0.0.1]\"; flush stdout}\n"
           "after 1500 {interp delete child; puts dropped; flush stdout; after 500 {set ::done 1}}\n"
           "after 30000 {set ::done timeout}\n"
           "vwait ::done\n"
           "puts survived\n";
}

TEST(InterpreterLifetime, ConnectionsOfADeletedInterpreterAreClosedNotServed) {
#ifdef QORSOCKETAPI_SANITIZED
    GTEST_SKIP() << "a stock tclsh cannot load a library built with a sanitizer";
#endif
    TempFile script(".tcl", hostScript());
    ChildProgram tclsh({"tclsh8.6", script.path()});
    ASSERT_TRUE(tclsh.waitForOut("listening on", 10s)) << tclsh.err();
    const std::string out = tclsh.out();
    const int port = std::stoi(out.substr(out.rfind(':') + 1));

    ulvo::RawConnection client("127.0.0.1", port, 5s);
    registerClient(client);
    ASSERT_TRUE(tclsh.waitForOut("dropped", 10s)) << tclsh.err();

    client.send(blocking("set x 1"));
    EXPECT_TRUE(client.waitForClose(5s)) << "the connection closes instead of being served";
    EXPECT_EQ(client.buffered(), "");
    EXPECT_EQ(tclsh.waitForExit(10s), 0) << tclsh.err();
    EXPECT_NE(tclsh.out().find("survived"), std::string::npos) << tclsh.out() << tclsh.err();
    EXPECT_NE(tclsh.err().find("Closed a ULVO remote connection: its server's interpreter has been deleted."),
              std::string::npos)
        << tclsh.err();
}

}  // namespace
