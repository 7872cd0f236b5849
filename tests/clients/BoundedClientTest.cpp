// ulvo::Client holds no more than it must: a job's large output streams
// through an output callback without being kept, or is kept up to
// maxKeptOutputBytes and the rest counted (against a real ulvo-host that
// keeps all output, --max-output 0); and a hostile host (FakeHost) that
// sends without end or sends absurd packets makes each call fail cleanly,
// within the client's limits and time-out, with a short message.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "FakeHost.h"
#include "HostProcess.h"
#include "UlvoClient.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::FakeHost;
using testing_support::Flood;
using testing_support::HostProcess;

constexpr std::size_t kMiB = std::size_t{1} << 20;

#ifdef QORSOCKETAPI_SANITIZED
// A sanitizer's own bookkeeping and slower code: a smaller job, and no memory figure.
constexpr std::size_t kJobMiB = 32;
constexpr bool kMemoryChecked = false;
#else
constexpr std::size_t kJobMiB = 256;
constexpr bool kMemoryChecked = true;
#endif

// The peak resident size of this process since the last reset, in bytes.
std::size_t peakResident() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

// Starts a new peak (Linux: "5" to clear_refs); the current size is the base.
std::size_t resetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
    return peakResident();
}

// A script that writes `mib` MiB to stdout, one MiB a line, then returns 1.
std::string writesMiB(std::size_t mib) {
    return "set s [string repeat x 1048575]; for {set i 0} {$i < " + std::to_string(mib) +
           "} {incr i} {puts $s}; set done 1";
}

class LargeOutput : public ::testing::Test {
protected:
    ulvo::ClientOptions options() const {
        ulvo::ClientOptions result;
        result.port = host.port();
        result.timeout = 60s;
        return result;
    }

    HostProcess host{{"-q", "--max-output", "0"}};
};

// The output reaches the callback whole and in order; the Result keeps none
// of it, so the client grows by a packet or two, not by the output.
TEST_F(LargeOutput, ACallbackGetsAllOfItAndNothingIsKept) {
    ulvo::Client client(options());
    const std::size_t base = resetPeak();
    std::size_t seen = 0;
    bool onlyXs = true;
    ulvo::RunOptions how;
    how.onOutput = [&](const ulvo::OutputChunk& chunk) {
        seen += chunk.text.size();
        onlyXs = onlyXs && chunk.text.find_first_not_of("x\n") == std::string::npos;
    };
    const ulvo::Result result = client.run(writesMiB(kJobMiB), how);
    const std::size_t growth = peakResident() - base;
    EXPECT_EQ(result.value, "1");
    EXPECT_EQ(seen, kJobMiB * kMiB);
    EXPECT_TRUE(onlyXs);
    EXPECT_TRUE(result.output.empty());
    EXPECT_EQ(result.droppedOutput, 0u);
    EXPECT_EQ(result.clientDroppedOutput, 0u);
    if (kMemoryChecked) {
        EXPECT_LT(growth, 32 * kMiB) << "the client kept the output it handed on";
    }
}

// Without a callback the Result keeps the output up to the client's limit
// and counts the rest, beside the host's own count.
TEST_F(LargeOutput, WithoutACallbackItIsKeptUpToTheLimitAndTheRestCounted) {
    ulvo::ClientOptions bounded = options();
    bounded.maxKeptOutputBytes = 8 * kMiB + 5;  // not on a packet's edge
    ulvo::Client client(bounded);
    const std::size_t base = resetPeak();
    const ulvo::Result result = client.run(writesMiB(kJobMiB));
    const std::size_t growth = peakResident() - base;
    std::size_t kept = 0;
    for (const ulvo::OutputChunk& chunk : result.output) kept += chunk.text.size();
    EXPECT_EQ(result.value, "1");
    EXPECT_EQ(kept, bounded.maxKeptOutputBytes);
    EXPECT_EQ(result.clientDroppedOutput, kJobMiB * kMiB - kept);
    EXPECT_EQ(result.droppedOutput, 0u) << "--max-output 0: the host dropped nothing";
    if (kMemoryChecked) {
        EXPECT_LT(growth, 4 * bounded.maxKeptOutputBytes) << "the client kept more than its limit";
    }
}

// ---- A hostile host ----

std::string repeatedText(const std::string& unit, std::size_t bytes) {
    std::string text;
    while (text.size() < bytes) text += unit;
    return text;
}

std::string outputPacket(std::size_t bytes) {
    return "<output id='1' stream='stdout'>" + std::string(bytes, 'o') + "</output>\n";
}

std::string manyAttributes(std::size_t count) {
    std::string packet = "<output id='1' stream='stdout'";
    for (std::size_t i = 0; i < count; ++i) packet += " a" + std::to_string(i) + "=''";
    return packet + ">x</output>\n";
}

enum class Fails { Protocol, Timeout };

struct HostileCase {
    const char* why;
    Flood flood;
    std::size_t maxReplyBytes;
    Fails fails;
    const char* message;  // the start of what() of the error
};

// Each call fails with the error the case names, within the time-out (plus
// the moment a time-out gives a cancelled job), and with a short message that
// quotes a few hundred bytes at most; the client closes the connection when
// the stream cannot go on. A flood of output that is no packet is refused
// once it passes maxReplyBytes; output packets without end are kept up to
// maxKeptOutputBytes until the time-out.
TEST(HostileHost, EachCallFailsCleanlyWithinItsLimitAndTimeOut) {
    const std::string digits(64 * 1024, '9');
    const std::string resultHead = "<result id='1' run='1' status='ok'><element name='n' valtype='int'>";
    const std::vector<HostileCase> cases = {
        {"output without end, in packets", {"", outputPacket(64 * 1024), std::size_t{16} << 30, ""}, 1 * kMiB,
         Fails::Timeout, "no result within 2 s"},
        {"one output packet without end", {"<output id='1' stream='stdout'>", repeatedText("o", 64 * 1024),
                                           std::size_t{16} << 30, ""},
         1 * kMiB, Fails::Protocol, "unreadable packet from the host: it is longer than the limit of 1048576 bytes"},
        {"an integer whose digits never end", {resultHead, digits, std::size_t{16} << 30, ""}, 1 * kMiB,
         Fails::Protocol, "unreadable packet from the host: it is longer than the limit of 1048576 bytes"},
        {"an integer of 300000 digits", {resultHead, digits, resultHead.size() + 300000,
                                         "</element><value>1</value></result>\n"},
         1 * kMiB, Fails::Protocol, "unreadable packet from the host: element 'n' is no 64-bit integer"},
        {"a run number of 100000 digits",
         {"<result id='1' run='" + std::string(100000, '7') + "' status='ok'><value>1</value></result>\n", "", 0, ""},
         1 * kMiB, Fails::Protocol, "unreadable packet from the host: 'result' has no number run"},
        {"a packet of a million attributes", {manyAttributes(1000000), "", 0, ""}, std::size_t{256} << 20,
         Fails::Protocol, "unreadable packet from the host: an element has too many attributes"},
        {"a packet nested a million deep",
         {"<output id='1' stream='stdout'>" + repeatedText("<a>", 3000000) + "</output>\n", "", 0, ""},
         std::size_t{256} << 20, Fails::Protocol, "unreadable packet from the host: a packet nests its elements too deep"},
    };
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.why);
        FakeHost host(c.flood);
        ulvo::ClientOptions options;
        options.port = host.port();
        options.timeout = 2s;
        options.maxReplyBytes = c.maxReplyBytes;
        options.maxKeptOutputBytes = 1 * kMiB;
        ulvo::Client client(options);
        ASSERT_TRUE(client.sessions());
        const std::size_t base = resetPeak();
        const auto start = Clock::now();
        std::string message;
        bool protocol = false;
        bool timeout = false;
        std::size_t quoted = 0;
        try {
            client.run("flood");
            ADD_FAILURE() << "the call succeeded";
        } catch (const ulvo::ProtocolError& error) {
            protocol = true;
            message = error.what();
            quoted = error.raw().size();
        } catch (const ulvo::TimeoutError& error) {
            timeout = true;
            message = error.what();
        }
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        const std::size_t growth = peakResident() - base;
        EXPECT_EQ(protocol, c.fails == Fails::Protocol) << message;
        EXPECT_EQ(timeout, c.fails == Fails::Timeout) << message;
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
        EXPECT_LE(message.size(), 512u);
        EXPECT_LE(quoted, ulvo::kQuotedBytes);
        EXPECT_LT(took, 10s) << "2 s time-out, 1 s for the cancelled job's answer, and room for a slow machine";
        if (protocol) {
            EXPECT_FALSE(client.connected()) << "the stream is out of step: the connection is closed";
        }
        // The client holds at most a packet under its limit (the cases'
        // single packets are 15 MB at most) and the output it keeps.
        if (kMemoryChecked) {
            EXPECT_LT(growth, 64 * kMiB) << "the client grew by far more than its limits, or with the bytes sent ("
                                         << host.sent() << ")";
        }
    }
}

}  // namespace
