// Peers that misbehave while a long reply is on its way: one resets the
// connection in the middle of it, one stops reading. Replies are written
// without waiting, so neither may hold up the other clients.
#include <gtest/gtest.h>

#include <string>

#include "HostProcess.h"
#include "RawConnection.h"
#include "RobustnessSupport.h"

namespace {

using namespace robustness;
using testing_support::HostProcess;
using ulvo::RawConnection;

constexpr std::size_t kBigReply = 10u * 1024u * 1024u;  // bytes of the reported value
const std::string kBigScript = "qorsocketapi::result str big [string repeat x " + std::to_string(kBigReply) + "]";

std::string bigReplyStart() {
    return onWire("<result type='res' command='" + kBigScript + "'>\n<element name='big' valtype='str'>");
}
std::string bigReply() { return bigReplyStart() + std::string(kBigReply, 'x') + onWire("</element>\n</result>\n"); }

void expectServed(RawConnection& client, int commands) {
    for (int i = 0; i < commands; ++i) {
        const std::string script = "set other " + std::to_string(i);
        ASSERT_EQ(roundTrip(client, script), emptyResult(script)) << "command " << i;
    }
}

// The reader goes away with a reset after it has read this many bytes of
// the reply: before any, within the first buffer, half-way.
TEST(Robustness, ResetDuringALongReplyLeavesOthersServed) {
    HostProcess host({"-q"});
    RawConnection other(kLoopback, host.port(), kConnectTimeout);
    registerClient(other);

    for (const std::size_t readBeforeReset : {std::size_t{0}, std::size_t{65536}, kBigReply / 2}) {
        RawConnection reader(kLoopback, host.port(), kConnectTimeout);
        reader.send(request(kBigScript));
        if (readBeforeReset > 0) {
            const std::string start = reader.readExactly(readBeforeReset, kReplyTimeout);
            ASSERT_EQ(start.substr(0, bigReplyStart().size()), bigReplyStart());
        }
        reader.reset();
        ASSERT_NO_FATAL_FAILURE(expectServed(other, 100)) << "after a reset at byte " << readBeforeReset;
        ASSERT_TRUE(host.running());
    }
}

// While the reader leaves its reply unread, the other client is served;
// afterwards the reader still gets every byte of the reply, in order.
TEST(Robustness, AReaderThatStopsDoesNotHoldUpOthers) {
    HostProcess host({"-q"});
    RawConnection other(kLoopback, host.port(), kConnectTimeout);
    registerClient(other);
    RawConnection reader(kLoopback, host.port(), kConnectTimeout);
    reader.send(request(kBigScript));

    ASSERT_NO_FATAL_FAILURE(expectServed(other, 500));

    const std::string expected = bigReply();
    const std::string got = reader.readExactly(expected.size(), 30s);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the reply came back changed";
    EXPECT_EQ(reader.readFor(100ms), "");
    EXPECT_EQ(roundTrip(reader, "set reader done"), emptyResult("set reader done"));
}

}  // namespace
