// The reporting calls with and without the started mark. A host that opens
// the server without SetApiServerPort collects nothing: replies carry no
// elements, yet the calls still give the script its Tcl results. With the
// mark set, names, values and entries that are null are written as empty text.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "InProcessHost.h"

namespace {

using namespace in_process;
using QorSocketApi::HostString;
using QorSocketApi::SocketApiUtils;

// Each call's Tcl result goes into a global variable of its own, so it can be checked once the
// script has ended. The list has an empty middle entry, to show that such an entry is not dropped.
const char kReportAll[] =
    "set ::s [qorsocketapi::result str a {b c}]; "
    "set ::i [qorsocketapi::result int n -3]; "
    "set ::l [qorsocketapi::result list L {x {} {y z}}]";

// Reads the host's interpreter directly, so call it only after the client run has finished. The
// string comes back bare as "b c", while the list keeps its quoting: three entries, the second
// empty and the third holding a space.
void expectTclResultsOfReportAll(const InProcessHost& host) {
    EXPECT_EQ(host.globalVar("s"), "b c");
    EXPECT_EQ(host.globalVar("i"), "-3");
    EXPECT_EQ(host.globalVar("l"), "x {} {y z}");
}

TEST(ReportingOff, BlockingReplyCarriesNoElementsButTclResultsAreSet) {
    InProcessHost host(false);
    // A mark already set in this process would make the checks below test the wrong case, so stop
    // here.
    ASSERT_FALSE(SocketApiUtils::IsApiServerStarted());
    {
        // The block matters: leaving it destroys the ClientRun, whose destructor serves the event
        // loop until the client is done and joins it. The checks after it rely on the script
        // having run.
        InProcessHost::ClientRun run(host, [&](ulvo::RawConnection& client) {
            registerClient(client);
            EXPECT_EQ(exchange(client, blocking(kReportAll), resultReply(kReportAll)), resultReply(kReportAll));
            // One command gets one reply; anything more within 300 ms fails here.
            EXPECT_EQ(client.readFor(kSilence), "");
        });
    }
    expectTclResultsOfReportAll(host);
    EXPECT_EQ(SocketApiUtils::XML_RESULT_STRING.str(), resultText(kReportAll)) << "nothing was appended";
    // With the mark set, a report issues this message, as the InterpreterGuard tests rely on.
    EXPECT_FALSE(host.logged("Successfully implemented the task")) << "no report, no message";
}

TEST(ReportingOff, NonBlockingCollectsNothingEither) {
    InProcessHost host(false);
    {
        InProcessHost::ClientRun run(host, [&](ulvo::RawConnection& client) {
            registerClient(client);
            EXPECT_EQ(exchange(client, noblock(kReportAll), acknowledgement(kReportAll)), acknowledgement(kReportAll));
            // The result replaces the acknowledgement only after the evaluation, so the variables
            // are set by the time the client ends.
            EXPECT_EQ(pollForResult(client), resultReply(kReportAll));
        });
    }
    expectTclResultsOfReportAll(host);
    EXPECT_FALSE(host.logged("Successfully implemented the task"));
}

// Direct calls, as a host's C++ command implementation makes them.
class ReportingCalls : public ::testing::Test {
protected:
    // Makes a bare interpreter, with no package loaded and no server opened. The collected text is
    // static and is not reset here, so a test that compares it first assigns it a known value.
    void SetUp() override {
        Tcl_FindExecutable(nullptr);
        interp = Tcl_CreateInterp();
    }
    void TearDown() override { Tcl_DeleteInterp(interp); }
    std::string tclResult() const { return Tcl_GetStringResult(interp); }

    Tcl_Interp* interp = nullptr;
};

TEST_F(ReportingCalls, WithoutTheStartedMarkOnlyTheTclResultIsSet) {
    // A marker text shows up both an append and a reset.
    SocketApiUtils::XML_RESULT_STRING = "untouched";
    SocketApiUtils::QorResultOk(interp, "a", HostString("b"));
    EXPECT_EQ(tclResult(), "b");
    SocketApiUtils::QorResultOk(interp, "n", 0);
    EXPECT_EQ(tclResult(), "0");
    SocketApiUtils::QorResultOk(interp, "L", std::vector<HostString>{"p", "q r"});
    EXPECT_EQ(tclResult(), "p {q r}");
    EXPECT_EQ(SocketApiUtils::XML_RESULT_STRING.str(), "untouched");
}

TEST_F(ReportingCalls, NullTextsAreWrittenAsEmpty) {
    SocketApiUtils::SetApiServerPort(0);
    SocketApiUtils::XML_RESULT_STRING = "";
    const HostString null(static_cast<const char*>(nullptr));
    // The value must be null and not merely empty, since the list checks below expect the two to
    // be treated differently.
    ASSERT_TRUE(null.isNull());

    SocketApiUtils::QorResultOk(interp, null, null);
    EXPECT_EQ(tclResult(), "") << "a null value is an empty result";
    SocketApiUtils::QorResultOk(interp, null, -7);
    // Of the four entries the first and last are null, which leaves the empty one and "e": two
    // list entries in Tcl and two inner elements in the text.
    SocketApiUtils::QorResultOk(interp, null, std::vector<HostString>{null, "", "e", null});
    EXPECT_EQ(tclResult(), "{} e") << "null entries are skipped, empty ones kept";
    // With every entry skipped, the outer element is still opened and closed.
    SocketApiUtils::QorResultOk(interp, "all", std::vector<HostString>{null, null});
    EXPECT_EQ(tclResult(), "");

    // The calls append in order, so one comparison covers all four.
    EXPECT_EQ(SocketApiUtils::XML_RESULT_STRING.str(),
              "<element name='' valtype='str'></element>\n"
              "<element name='' valtype='int'>-7</element>\n"
              "<element name='' valtype='list'>\n"
              "\t<element valtype='str'></element>\n"
              "\t<element valtype='str'>e</element>\n"
              "</element>\n"
              "<element name='all' valtype='list'>\n"
              "</element>\n");
}

TEST_F(ReportingCalls, NullInterpreterIsNotTouched) {
    SocketApiUtils::SetApiServerPort(0);
    SocketApiUtils::XML_RESULT_STRING = "";
    // Without an interpreter there is no Tcl result to set, but the report is still collected.
    SocketApiUtils::QorResultOk(nullptr, "a", HostString("b"));
    SocketApiUtils::QorResultOk(nullptr, "n", 1);
    SocketApiUtils::QorResultOk(nullptr, "L", std::vector<HostString>{"x"});
    EXPECT_EQ(SocketApiUtils::XML_RESULT_STRING.str(),
              "<element name='a' valtype='str'>b</element>\n"
              "<element name='n' valtype='int'>1</element>\n"
              "<element name='L' valtype='list'>\n\t<element valtype='str'>x</element>\n</element>\n");
}

// The 64-bit call writes and returns the value exactly at both ends of the
// range, where a detour through int or double would lose it.
TEST_F(ReportingCalls, SixtyFourBitValuesAreExact) {
    SocketApiUtils::SetApiServerPort(0);
    SocketApiUtils::XML_RESULT_STRING = "";
    // 4294967296 is 2^32, whose low 32 bits are all zero, so a cut to int would give 0. The
    // maximum, 2^63 - 1, has no exact double. The LL suffixes give the list the single type it
    // needs.
    for (const long long value : {std::numeric_limits<long long>::max(), std::numeric_limits<long long>::min(),
                                  4294967296LL, -1LL}) {
        SocketApiUtils::QorResultOk(interp, "w", value);
        Tcl_WideInt back = 0;
        // Passing no interpreter keeps a failed conversion from overwriting the result being
        // checked with an error message.
        ASSERT_EQ(Tcl_GetWideIntFromObj(nullptr, Tcl_GetObjResult(interp), &back), TCL_OK);
        EXPECT_EQ(back, value) << "the Tcl result is the value itself";
    }
    EXPECT_EQ(SocketApiUtils::XML_RESULT_STRING.str(),
              "<element name='w' valtype='int'>9223372036854775807</element>\n"
              "<element name='w' valtype='int'>-9223372036854775808</element>\n"
              "<element name='w' valtype='int'>4294967296</element>\n"
              "<element name='w' valtype='int'>-1</element>\n");
}

}  // namespace
