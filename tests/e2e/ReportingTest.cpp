// Result reporting seen from a client: what the host's reporting calls put
// into the reply of a blocking command, byte for byte, and the Tcl results
// they leave behind for the script that called them.
#include <gtest/gtest.h>

#include <string>

#include "ExecProtocol.h"

namespace {

using namespace exec_protocol;

// Runs scripts on a real host and compares the reply a client receives with text assembled by
// helpers, byte for byte. The table cases share one path: a parameterised test starts a host,
// opens a registered connection, sends the script as a blocking command and then listens a little
// longer for surplus bytes. Two plain tests send several commands over one connection instead,
// since what they check is whether elements leak from one reply into a later one. There the order
// of the exchanges matters, while the table cases share no host.
struct ReportCase {
    const char* name;
    std::string command;  // the script, as the client means it
    // Put together from the element helpers in the order in which the script reports; resultReply
    // adds the opening and closing around it. A script that fails midway has the elements reported
    // so far followed by an errorLine.
    std::string body;     // what the reply holds between opening and closing
    const char* why;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ReportCase. Without it a parameter would be printed as a dump of the object's bytes.
void PrintTo(const ReportCase& c, std::ostream* out) { *out << c.name; }

class Reporting : public ::testing::TestWithParam<ReportCase> {};

TEST_P(Reporting, ReplyCarriesExactlyTheReportedElements) {
    const ReportCase& c = GetParam();
    // A host of its own for the case keeps Tcl variables such as r, which several scripts set,
    // from reaching another case.
    auto host = startHost();
    auto connection = registeredConnection(host);
    const std::string expected = resultReply(c.command, c.body);
    EXPECT_EQ(exchange(connection, blocking(c.command), expected), expected) << c.why;
    // Reads on after the reply has matched: a second reply or trailing bytes would turn up here as
    // text that is not empty.
    EXPECT_EQ(connection.readFor(kSilence), "") << "one request, one reply";
}

// Expected for integers that are well formed but too large or too small. Values such as 1.5 and
// notanumber expect Tcl's own message instead, so the cases tell a range error from a syntax
// error.
constexpr char kOutOf64Bits[] =
    "integer value outside the 64-bit range -9223372036854775808 to 9223372036854775807";

// Where calls are nested, Tcl runs the bracketed one first, and the elements follow that order. In
// IntSetsTclResult, r_int reports n as -42 and returns -42, expr makes it -41, and the outer call
// then reports plus as -41. The commands are C++ literals first and Tcl text second, so a quote
// meant for Tcl is written with a backslash here.
const ReportCase kReportCases[] = {
    {"String", "r_str design top", strElement("design", "top"), "a string is one element line"},
    {"StringEmpty", "r_str design {}", strElement("design", ""), "an empty value leaves nothing between the tags"},
    {"IntNegative", "r_int n -42", intElement("n", "-42"), "a negative integer keeps its hyphen-minus"},
    {"IntZero", "r_int n 0", intElement("n", "0"), "zero is written as 0"},
    {"IntDecimalForm", "r_int n 0x1F", intElement("n", "31"),
     "the value goes out in decimal whatever form the script gave it"},
    {"ListEntries", "r_list cells {inv_x1 nand2 dff}", listElement("cells", {"inv_x1", "nand2", "dff"}),
     "a list is a header, one tab-indented line per entry, an end tag"},
    {"ListEmpty", "r_list cells {}", listElement("cells", {}), "an empty list is the header and the end tag"},
    {"ListEmptyEntry", "r_list cells {a {} b}", listElement("cells", {"a", "", "b"}),
     "an empty entry is a line with nothing between its tags, never skipped"},
    {"ListEntryWithSpace", "r_list cells {{two words} x}", listElement("cells", {"two words", "x"}),
     "an entry is a list element, not a word of the text"},
    {"SeveralInOrder", "r_str a 1; r_int b 2; r_list c {x}; r_str a again",
     strElement("a", "1") + intElement("b", "2") + listElement("c", {"x"}) + strElement("a", "again"),
     "every call appends, in the order of the calls, repeated names too"},
    {"QuotesAndBracketsUnchanged", "r_str q {say \"hi\" <b> 'x' &}", strElement("q", "say \"hi\" <b> 'x' &"),
     "nothing in a value is escaped, neither in the element nor in the command attribute"},
    {"NameUnchanged", "r_str {a'b<c>} v", strElement("a'b<c>", "v"), "the name is copied in verbatim too"},
    {"StringSetsTclResult", "set r [r_str a b]; qorsocketapi::result str echo $r",
     strElement("a", "b") + strElement("echo", "b"), "the string call makes the value the interpreter's result"},
    {"IntSetsTclResult", "qorsocketapi::result int plus [expr {[r_int n -42] + 1}]",
     intElement("n", "-42") + intElement("plus", "-41"),
     "the integer call's result is an integer the script can compute with"},
    {"ListSetsTclResult", "set r [r_list L {a {b c} {}}]; qorsocketapi::result str echo $r",
     listElement("L", {"a", "b c", ""}) + strElement("echo", "a {b c} {}"),
     "the list call makes a Tcl list of the entries the interpreter's result"},
    {"EchoHelper", "r_echo r_int n 7", intElement("n", "7") + strElement("echo", "7"),
     "a host command sees the reporting call's result as the called command's result"},
    {"IntNotANumber", "r_str before 1; qorsocketapi::result int n notanumber; r_str after 2",
     strElement("before", "1") + errorLine("expected integer but got \"notanumber\""),
     "a value that is no integer is a Tcl error and reports nothing; the script stops there"},
    {"IntBeyond32Bits", "r_int a 2147483648; r_int b 3000000000; r_int c 4294967295; r_int d 99999999999",
     intElement("a", "2147483648") + intElement("b", "3000000000") + intElement("c", "4294967295") +
         intElement("d", "99999999999"),
     "integers past 32 bits are reported exactly, never wrapped"},
    {"Int64Limits", "r_int max 9223372036854775807; r_int min -9223372036854775808",
     intElement("max", "9223372036854775807") + intElement("min", "-9223372036854775808"),
     "both ends of the 64-bit range are reported exactly"},
    {"Int64Computed", "qorsocketapi::result int plus [expr {[r_int n 4294967296] + 1}]",
     intElement("n", "4294967296") + intElement("plus", "4294967297"),
     "the wide value is the call's Tcl result, for the script to compute with"},
    {"IntTwoTo63", "r_str before 1; r_int n 9223372036854775808", strElement("before", "1") + errorLine(kOutOf64Bits),
     "2^63 is refused, not wrapped to -2^63 as Tcl's wide conversion would"},
    {"IntTwoTo64Less1", "r_int n 18446744073709551615", errorLine(kOutOf64Bits),
     "2^64 - 1 fits in 64 unsigned bits and must still be refused, not reported as -1"},
    {"IntBelowMin", "r_int n -9223372036854775809", errorLine(kOutOf64Bits),
     "one below the smallest 64-bit integer is refused"},
    {"IntNegativeWrapCandidate", "r_int n -18446744073709551615", errorLine(kOutOf64Bits),
     "a negative magnitude that would wrap to 1 is refused"},
    {"IntBignum", "r_int n [expr {2**100}]", errorLine(kOutOf64Bits), "a bignum names the range too"},
    {"IntNotAnInteger", "r_int n 1.5", errorLine("expected integer but got \"1.5\""),
     "a float is no integer: Tcl's own message, not the range"},
    {"WrongArgCount", "qorsocketapi::result str onlyname",
     errorLine("wrong # args: should be \"qorsocketapi::result str|int|list name value\""),
     "wrong usage answers like any Tcl command, and reports nothing"},
    {"UnknownType", "qorsocketapi::result float n 1",
     errorLine("bad result type \"float\": must be str, int, or list"), "the type is one of three words"},
    {"ListNotAList", "qorsocketapi::result list L {a {b}c}",
     errorLine("list element in braces followed by \"c\" instead of space"),
     "a list value that is no Tcl list is a Tcl error and reports nothing"},
};

// The last argument supplies the name of each generated test. GoogleTest requires such names to be
// unique within the suite and made of letters, digits and underscores, so keep to that when adding
// a case.
INSTANTIATE_TEST_SUITE_P(Calls, Reporting, ::testing::ValuesIn(kReportCases),
                         CaseName());

// Results reported by the host's own activity between remote commands are
// collected too, but the next command's opening replaces them: they never
// reach a client.
TEST(ReportingBetweenCommands, StrayElementsAreDroppedByTheNextOpening) {
    auto host = startHost();
    auto connection = registeredConnection(host);
    // The after command merely queues the script and returns a timer id. That id is a Tcl result
    // but was not reported, so the reply expected for this command has an empty body.
    const std::string schedule = "after 0 {r_str stray x}";
    EXPECT_EQ(exchange(connection, blocking(schedule), resultReply(schedule)), resultReply(schedule));
    // The timer fires in the event loop after the reply, outside any command.
    ASSERT_TRUE(host.waitForStderr(kReportedMessage, kReplyTimeout));
    // The host's message has been seen by now, so the stray element has been reported before this
    // command is sent. Without that wait the test could pass simply because the timer had not
    // fired yet. A kept element would show up ahead of a in this reply.
    const std::string next = "r_str a b";
    const std::string expected = resultReply(next, strElement("a", "b"));
    EXPECT_EQ(exchange(connection, blocking(next), expected), expected);
}

// Each request gets a result text of its own: nothing of the previous
// command's elements is carried into the next reply.
TEST(ReportingBetweenCommands, EachReplyHoldsOnlyItsOwnElements) {
    auto host = startHost();
    auto connection = registeredConnection(host);
    const std::string first = "r_str a 1";
    const std::string second = "r_int b 2";
    // Leaves 1 as the Tcl result but makes no reporting call. The expected body is empty, which
    // shows both that a plain result is not sent and that b from the command before is gone.
    const std::string third = "set x 1";
    EXPECT_EQ(exchange(connection, blocking(first), resultReply(first, strElement("a", "1"))),
              resultReply(first, strElement("a", "1")));
    EXPECT_EQ(exchange(connection, blocking(second), resultReply(second, intElement("b", "2"))),
              resultReply(second, intElement("b", "2")));
    EXPECT_EQ(exchange(connection, blocking(third), resultReply(third)), resultReply(third))
        << "a command that reports nothing gets the opening and the closing alone";
}

}  // namespace
