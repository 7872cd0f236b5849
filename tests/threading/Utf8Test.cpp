// Text is UTF-8 on the wire both ways. A character beyond U+FFFF (U+1F600,
// sent as its four raw bytes or as the reference &#x1F600;) reaches the
// script as Tcl 8.6 holds it, a surrogate pair, so every string command is
// safe on it and counts it as two characters; it leaves again as its four
// bytes F0 9F 98 80. A NUL reported by a script leaves as the byte 00.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ThreadingSupport.h"

namespace {

using namespace threading_test;

const std::string kEmoji = "\xF0\x9F\x98\x80";  // U+1F600 in UTF-8
// In a case's script, @E@ stands for U+1F600.
constexpr const char* kMark = "@E@";

std::string withEmoji(std::string text, const std::string& emoji) {
    for (std::size_t at = text.find(kMark); at != std::string::npos; at = text.find(kMark, at + emoji.size())) {
        text.replace(at, 3, emoji);
    }
    return text;
}

struct TextCase {
    const char* name;
    const char* script;
    std::string body;  // with U+1F600 as its UTF-8 bytes
};

const std::vector<TextCase> kTextCases = {
    {"ToUpper", "qorsocketapi::result str u [string toupper \"a@E@b\"]", strElement("u", "A" + kEmoji + "B")},
    {"Length", "qorsocketapi::result int n [string length \"a@E@b\"]", intElement("n", "4")},
    {"Index",
     "set s \"a@E@b\"; qorsocketapi::result str i \"[string index $s 1][string index $s 2]|[string index $s 3]\"",
     strElement("i", kEmoji + "|b")},
    {"Reverse", "qorsocketapi::result str r [string reverse \"a@E@b\"]", strElement("r", "b" + kEmoji + "a")},
    {"List", "qorsocketapi::result list L [list a@E@ @E@b]", listElement("L", {"a" + kEmoji, kEmoji + "b"})},
    {"Nul", "qorsocketapi::result str s \"a\\x00b\"", strElement("s", std::string("a\0b", 3))},
    {"NulBetweenEmoji", "qorsocketapi::result str s \"@E@\\x00@E@\"", strElement("s", kEmoji + '\0' + kEmoji)},
};

// How the request carries U+1F600, and in which mode it runs.
struct Form {
    const char* name;
    const char* emojiInRequest;
    Mode mode;
};

const Form kForms[] = {
    {"RawBytes", "\xF0\x9F\x98\x80", Mode::Blocking},
    {"Reference", "&#x1F600;", Mode::Blocking},
    {"ReferenceNonBlocking", "&#x1F600;", Mode::NonBlocking},
};

struct Utf8Case {
    std::string name;
    TextCase text;
    Form form;
};

void PrintTo(const Utf8Case& c, std::ostream* out) { *out << c.name; }

std::vector<Utf8Case> allCases() {
    std::vector<Utf8Case> cases;
    for (const TextCase& text : kTextCases) {
        for (const Form& form : kForms) cases.push_back({std::string(text.name) + form.name, text, form});
    }
    return cases;
}

class Utf8BothWays : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8BothWays, RepliesCarryTheExactBytes) {
    const Utf8Case& c = GetParam();
    HostProcess host({"-q"});
    ulvo::RawConnection client = registeredConnection(host);
    // The command attribute carries the command text as decoded: U+1F600
    // as its four bytes, whichever way the request carried it.
    const Step step{c.form.mode, withEmoji(c.text.script, kEmoji), c.text.body};
    EXPECT_EQ(runStep(client, step, withEmoji(c.text.script, c.form.emojiInRequest)),
              resultReply(step.command, step.body));
    EXPECT_TRUE(host.running()) << host.stderrText();
}

INSTANTIATE_TEST_SUITE_P(Threading, Utf8BothWays, ::testing::ValuesIn(allCases()),
                         [](const ::testing::TestParamInfo<Utf8Case>& row) { return row.param.name; });

}  // namespace
