// Hostile bytes: a stream without an end tag, entity bombs, NUL bytes,
// broken UTF-8, stray end tags and noise. Each must get an error reply or be
// refused; the connection that sent it, and the next client, are served.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <random>
#include <string>

#include "CaseName.h"
#include "HostProcess.h"
#include "RawConnection.h"
#include "RobustnessSupport.h"

namespace {

using namespace robustness;
using testing_support::HostProcess;
using ulvo::RawConnection;

// ---- A stream that never ends its packet -----------------------------------

// The host must refuse once the text passes its packet limit, not hold all of
// it: one error reply, then the connection closes. The client reads while it
// writes, so that the reply is not lost behind the reset that a close with
// unread data makes.
TEST(Robustness, HundredMegabytesWithoutEndTagGetOneErrorAndAClose) {
    HostProcess host({"-q"});
    {
        RawConnection first(kLoopback, host.port(), kConnectTimeout);
        registerClient(first);
    }
    const long peakBeforeKiB = peakResidentKiB(host.pid());

    RawConnection flood(kLoopback, host.port(), kConnectTimeout);
    const int fd = flood.descriptor();
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    constexpr std::size_t kTotal = 100u * 1000u * 1000u;
    const std::string chunk = "<command>" + std::string(65536 - 9, 'x');
    std::size_t sent = 0;
    std::string received;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        pollfd watch{fd, static_cast<short>(POLLIN | (sent < kTotal ? POLLOUT : 0)), 0};
        if (poll(&watch, 1, 100) <= 0) continue;
        if (watch.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[4096];
            const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
            if (got > 0) {
                received.append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                ended = true;
            }
        }
        if (!ended && sent < kTotal && (watch.revents & POLLOUT)) {
            const std::size_t offset = sent % chunk.size();
            const ssize_t put = ::send(fd, chunk.data() + offset, chunk.size() - offset, MSG_NOSIGNAL);
            if (put > 0) sent += static_cast<std::size_t>(put);
            // A failed send means the host has closed; the read side says how.
        }
    }
    std::cout << "sent " << sent << " bytes before the host closed\n";
    EXPECT_TRUE(ended) << "the host did not close the connection";
    EXPECT_EQ(received, errorReply("", "Request is too long: a request may hold at most 1048576 bytes."));
    EXPECT_LT(sent, kTotal) << "the host took in all of it";

    ASSERT_TRUE(host.running());
    const long peakAfterKiB = peakResidentKiB(host.pid());
    std::cout << "peak resident " << peakBeforeKiB << " KiB before, " << peakAfterKiB << " KiB after\n";
    EXPECT_LT(peakAfterKiB - peakBeforeKiB, 32 * 1024) << "the host buffered far more than one packet";

    RawConnection next(kLoopback, host.port(), kConnectTimeout);
    EXPECT_EQ(roundTrip(next, "set next 1"), emptyResult("set next 1"));
}

// ---- Malformed packets ------------------------------------------------------

struct HostileCase {
    const char* name;
    std::string bytes;  // sent as one packet, end tag included
    std::string reply;  // the exact reply
};

// Test names show the case by its name.
void PrintTo(const HostileCase& testCase, std::ostream* out) { *out << testCase.name; }

class HostilePacket : public ::testing::TestWithParam<HostileCase> {};

// After the hostile packet, the same connection and a new one are served:
// the framing has found the start of the next request.
TEST_P(HostilePacket, GetsAnErrorAndTheNextClientIsServed) {
    const HostileCase& hostile = GetParam();
    HostProcess host({"-q"});
    RawConnection sender(kLoopback, host.port(), kConnectTimeout);
    registerClient(sender);

    sender.send(hostile.bytes);
    EXPECT_EQ(sender.readExactly(hostile.reply.size(), kReplyTimeout), hostile.reply);
    EXPECT_EQ(sender.readFor(100ms), "") << "more than one reply";
    EXPECT_EQ(roundTrip(sender, "set same 1"), emptyResult("set same 1"));

    RawConnection next(kLoopback, host.port(), kConnectTimeout);
    EXPECT_EQ(roundTrip(next, "set next 1"), emptyResult("set next 1"));
    EXPECT_TRUE(host.running());
}

std::string entityBomb() {
    std::string doctype = "<?xml version='1.0'?><!DOCTYPE command [<!ENTITY a0 'lol'>";
    for (int level = 1; level <= 9; ++level) {
        doctype += "<!ENTITY a" + std::to_string(level) + " '";
        for (int i = 0; i < 10; ++i) doctype += "&a" + std::to_string(level - 1) + ";";
        doctype += "'>";
    }
    return doctype + "]><command>&a9;</command>";
}

// Bytes from a fixed seed; the end tag cannot occur in them (no '<').
std::string noise(std::size_t size) {
    std::mt19937 random(20240501u);
    std::string bytes;
    while (bytes.size() < size) {
        const char c = static_cast<char>(random() & 0xff);
        if (c != '<') bytes += c;
    }
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Robustness, HostilePacket,
    ::testing::Values(
        // Ten levels of ten entities each would expand to 10^9 "lol"s.
        HostileCase{"NestedEntities", entityBomb(), notACommand()},
        HostileCase{"ExternalEntity",
                    "<!DOCTYPE command [<!ENTITY e SYSTEM 'file:///etc/passwd'>]><command>&e;</command>",
                    notACommand()},
        HostileCase{"NulInText", std::string("<command>set x a\0b</command>", 28), notACommand()},
        HostileCase{"NulInAttribute", std::string("<command type='a\0b'>set y 1</command>", 37), notACommand()},
        // A UTF-16 surrogate encoded as if it were a character.
        HostileCase{"EncodedSurrogate", "<command>set x \xed\xa0\x80</command>", notACommand()},
        HostileCase{"OnlyTheEndTag", "</command>", notACommand()},
        HostileCase{"NestedCommands", "<command><command>set x 1</command>", notACommand()},
        HostileCase{"UnknownEntity", "<command>set x &bogus;</command>", notACommand()},
        HostileCase{"BinaryNoise", noise(4096) + "</command>", notACommand()}),
    testing_support::CaseName());

// Bytes that are not UTF-8 at all. Decoded leniently, each stray byte would
// become the Latin-1 character of that value and the host would evaluate a
// script the client never sent ("set x \xff" run as "set x \xc3\xbf").
INSTANTIATE_TEST_SUITE_P(
    InvalidUtf8, HostilePacket,
    ::testing::Values(
        HostileCase{"StrayHighBytes", "<command>set x \xff\xfe</command>",
                    errorReply("", "Request is not a well-formed command element.")},
        HostileCase{"BeyondUnicode", "<command>set x \xf4\x90\x80\x80</command>",
                    errorReply("", "Request is not a well-formed command element.")},
        HostileCase{"OverlongSlash", "<command>set x \xc0\xaf</command>",
                    errorReply("", "Request is not a well-formed command element.")}),
    testing_support::CaseName());

}  // namespace
