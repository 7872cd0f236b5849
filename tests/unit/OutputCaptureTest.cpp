// The output capture in-process, with an interpreter of the test's own: a
// capture whose set-up fails at any of its allocations leaves the standard
// channels exactly as they were, with no layer of ours on them.
#include <tcl.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "interpreter/OutputCapture.h"

namespace {

// Allocations left before the next one fails; negative: none fails.
int allocationsBeforeFailure = -1;

}  // namespace

// The replacements pair malloc with free on purpose; GCC cannot tell, once
// it sees both.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    if (allocationsBeforeFailure == 0) throw std::bad_alloc();
    if (allocationsBeforeFailure > 0) --allocationsBeforeFailure;
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

using QorSocketApi::JobOutput;
using QorSocketApi::OutputCapture;

class OutputCaptureTest : public testing::Test {
protected:
    void SetUp() override {
        Tcl_FindExecutable(nullptr);
        interp_ = Tcl_CreateInterp();
        before_ = channels();
    }
    void TearDown() override { Tcl_DeleteInterp(interp_); }

    // The standard channels' names, options and top layers, as a script sees them.
    std::string channels() {
        const char* script =
            "list [lsort [chan names std*]] [chan configure stdin] [chan configure stdout] [chan configure stderr]";
        EXPECT_EQ(Tcl_Eval(interp_, script), TCL_OK) << Tcl_GetStringResult(interp_);
        std::string text = Tcl_GetStringResult(interp_);
        for (const char* name : {"stdin", "stdout", "stderr"}) {
            Tcl_Channel channel = Tcl_GetChannel(interp_, name, nullptr);
            text += std::string(" ") + (channel ? Tcl_GetChannelType(Tcl_GetTopChannel(channel))->typeName : "none");
        }
        return text;
    }

    Tcl_Interp* interp_ = nullptr;
    std::string before_;
};

TEST_F(OutputCaptureTest, ASetUpThatFailsAtAnyAllocationLeavesTheChannelsAsTheyWere) {
    auto output = std::make_shared<JobOutput>(0, nullptr);
    bool completed = false;
    for (int failAt = 0; failAt < 200 && !completed; ++failAt) {
        SCOPED_TRACE("failing allocation " + std::to_string(failAt));
        allocationsBeforeFailure = failAt;
        try {
            OutputCapture capture(interp_, output, false);
            completed = true;
        } catch (const std::bad_alloc&) {
        }
        allocationsBeforeFailure = -1;
        EXPECT_EQ(channels(), before_);
    }
    EXPECT_TRUE(completed);
}

TEST_F(OutputCaptureTest, WhileItRunsTheChannelsKeepTheirNamesAndCaptureTheScriptsText) {
    auto output = std::make_shared<JobOutput>(0, nullptr);
    {
        OutputCapture capture(interp_, output, false);
        ASSERT_EQ(Tcl_Eval(interp_, "chan configure stdout -encoding iso8859-1; puts -nonewline caf\xc3\xa9; "
                                    "lsort [chan names std*]"),
                  TCL_OK);
        EXPECT_STREQ(Tcl_GetStringResult(interp_), "stderr stdin stdout");
    }
    EXPECT_EQ(channels(), before_);
    bool more = false;
    const auto pieces = output->take(1 << 20, &more);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].text, "caf\xc3\xa9");
}

}  // namespace
