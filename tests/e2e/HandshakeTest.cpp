// The handshake seen from a client: every request in each of the three
// handshake states (awaiting the version, awaiting the client identifier,
// registered), the exact reply it gets, and the state the module is in
// afterwards. The state is module-wide, so each case runs against a fresh
// host that is first driven into the state the case needs.
#include <gtest/gtest.h>

#include <string>

#include "ProtocolFixture.h"

namespace {

using namespace protocol;

// The states as these tests tell them apart from outside the host. Nothing here looks inside the
// module: driveTo brings a state about by sending requests, and probeReply recognises one by the
// answer to a further request. Each table row names the state it starts from and the state it must
// end in, so a refused request has to be shown to leave things as they were, not just to be
// answered with an error.
enum class State { AwaitingVersion, AwaitingId, Registered };

// The tables fill this struct by position. Several neighbouring members accept the same kind of
// value, so swapping request with expected, or reordering the members without the rows, can still
// compile and would test the wrong thing.
struct HandshakeCase {
    const char* name;
    State before;
    std::string request;   // the packet as sent
    std::string expected;  // the reply, as wire bytes ("" = no reply)
    State after;
    // Left as "" in rows that do not end in Registered, where probeReply ignores it.
    std::string id;  // the registered identifier when after is Registered
    const char* why;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// HandshakeCase. Without it a failing case would be shown as a dump of the struct's bytes.
void PrintTo(const HandshakeCase& c, std::ostream* out) { *out << c.name; }

// Expects a host nobody has spoken to yet. AwaitingVersion needs no request because a fresh host
// is already there. The two branches exclude each other: for Registered, registerClient is called
// without settleVersion before it, so it has to take the host through both steps itself, and it
// has to register kRegisteredId, which the kRegistered rows expect back.
void driveTo(ulvo::RawConnection& connection, State state) {
    if (state == State::AwaitingId) settleVersion(connection);
    if (state == State::Registered) registerClient(connection);
}

// "pleq" alone never changes the state and answers differently in each
// one, with the registered identifier once there is one.
std::string probeReply(State state, const std::string& id) {
    // No default branch, so that a compiler which checks enum switches can point here when a state
    // is added.
    switch (state) {
        case State::AwaitingVersion: return errorReply(kVersionFirst, "pleq");
        case State::AwaitingId: return errorReply(kIdMissing, "pleq");
        // The one state in which id matters. It shows which identifier was stored: after the
        // refused "pleq intruder" the probe must still return kRegisteredId.
        case State::Registered: return clientIdReply("pleq", id);
    }
    // Not reached for the three states above; it gives the function a value to return on the
    // remaining path.
    return "";
}

// Holds no shared setup: the host is started in the test body, so no case can inherit a handshake
// from the one before it.
class Handshake : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(Handshake, ReplyAndFollowingState) {
    const HandshakeCase& c = GetParam();
    auto host = startHost();
    auto connection = connectTo(host);
    driveTo(connection, c.before);

    EXPECT_EQ(exchange(connection, c.request, c.expected), c.expected) << c.why;
    // Has to come before the probe. A surplus reply still on its way would otherwise be read as
    // part of the probe's answer and be reported as a wrong state.
    EXPECT_EQ(connection.readFor(kSilence), "") << "one request, one reply";

    // The probe goes out on the same connection, so it also shows that the connection is still
    // usable after an error reply, as in the Malformed rows.
    const std::string probe = probeReply(c.after, c.id);
    EXPECT_EQ(exchange(connection, handshake("pleq"), probe), probe) << "state after the request; " << c.why;
}

// The stray "</wrong>" makes the element unreadable, while the closing "</command>" still makes it
// a complete packet, so the host answers it at once. The text in it would settle the version if it
// were taken, which is what the probe rules out. Keep it above the table that copies it: objects
// in one file are initialised in the order they are defined.
const std::string kMalformed = "<command type='handshake'>version v1.0</wrong></command>";

// Two rows move on to AwaitingId, Version and VersionEndsAtAngleBracket; the others must leave the
// host where it was. The value is cut at the first space and at the first '<': "version  v1.0"
// offers " v1.0", which is not the accepted text, while "version v1.0<rest" offers "v1.0" and
// succeeds. The reply still repeats the whole command text, not the part that was used.
const HandshakeCase kAwaitingVersion[] = {
    {"Version", State::AwaitingVersion, handshake("version v1.0"), successReply("version v1.0"), State::AwaitingId,
     "", "the one accepted version settles the protocol; the success reply has no newline"},
    {"VersionAlone", State::AwaitingVersion, handshake("version"), errorReply(kVersionFirst, "version"),
     State::AwaitingVersion, "", "no second token is a missing version, not an unsupported one"},
    {"VersionAndSpace", State::AwaitingVersion, handshake("version "), errorReply(kVersionFirst, "version "),
     State::AwaitingVersion, "", "an empty second token is a missing version"},
    {"UnsupportedVersion", State::AwaitingVersion, handshake("version v2.0"),
     errorReply(unsupportedVersion("v2.0"), "version v2.0"), State::AwaitingVersion, "",
     "the message names the version that was offered"},
    {"UnsupportedWithTrailingWords", State::AwaitingVersion, handshake("version v1.0 and more"),
     errorReply(unsupportedVersion("v1.0 and more"), "version v1.0 and more"), State::AwaitingVersion, "",
     "the version runs to the end of the text, spaces included"},
    {"UnsupportedWithSecondSpace", State::AwaitingVersion, handshake("version  v1.0"),
     errorReply(unsupportedVersion(" v1.0"), "version  v1.0"), State::AwaitingVersion, "",
     "only the first space separates the keyword; a second one belongs to the version"},
    {"UnsupportedWithFormatDirective", State::AwaitingVersion, handshake("version %s%d%n"),
     errorReply(unsupportedVersion("%s%d%n"), "version %s%d%n"), State::AwaitingVersion, "",
     "a client's text is never used as a format"},
    {"VersionIsCaseSensitive", State::AwaitingVersion, handshake("version V1.0"),
     errorReply(unsupportedVersion("V1.0"), "version V1.0"), State::AwaitingVersion, "",
     "V1.0 is not v1.0"},
    {"KeywordIsCaseSensitive", State::AwaitingVersion, handshake("Version v1.0"),
     errorReply(kVersionFirst, "Version v1.0"), State::AwaitingVersion, "", "Version is not the keyword version"},
    {"VersionEndsAtAngleBracket", State::AwaitingVersion, handshake("version v1.0<rest"),
     successReply("version v1.0<rest"), State::AwaitingId, "",
     "the version ends at the first '<'; the reply carries the command text unescaped"},
    {"PleqFirst", State::AwaitingVersion, handshake("pleq someone"), errorReply(kVersionFirst, "pleq someone"),
     State::AwaitingVersion, "", "an identifier before the version is refused and not stored"},
    {"EmptyHandshake", State::AwaitingVersion, handshake(""), errorReply(kVersionFirst, ""), State::AwaitingVersion,
     "", "an empty text gets the version error and an empty command attribute"},
    {"OrdinaryCommand", State::AwaitingVersion, blocking("set x 1"), errorReply(kVersionFirst, "set x 1"),
     State::AwaitingVersion, "", "no command runs before the handshake"},
    {"NoblockCommand", State::AwaitingVersion, noblock("set x 1"), errorReply(kVersionFirst, "set x 1"),
     State::AwaitingVersion, "", "a noblock request is never a handshake"},
    {"Kill", State::AwaitingVersion, blocking("Kill"), errorReply(kVersionFirst, "Kill"), State::AwaitingVersion, "",
     "the control words are commands too, refused alike"},
    {"Query", State::AwaitingVersion, blocking("Query"), errorReply(kVersionFirst, "Query"), State::AwaitingVersion,
     "", "Query before the handshake gets an error, not silence"},
    {"OtherTypeIsOrdinary", State::AwaitingVersion, typed("hello", "version v1.0"),
     errorReply(kVersionFirst, "version v1.0"), State::AwaitingVersion, "",
     "a type other than noblock and handshake makes an ordinary command"},
    {"TypeIsCaseSensitive", State::AwaitingVersion, typed("Handshake", "version v1.0"),
     errorReply(kVersionFirst, "version v1.0"), State::AwaitingVersion, "", "Handshake is not the type handshake"},
    {"Malformed", State::AwaitingVersion, kMalformed, notACommandReply(), State::AwaitingVersion, "",
     "a request the reader cannot read is answered and changes nothing"},
};

// Three rows register a client, and their id column is checked through the probe, since the
// success reply only repeats the command. For "pleq abc<def" the reply carries all of "pleq
// abc<def", but the probe must return "abc". The two errors for a failed registration differ: a
// recognised pleq without a value gets kIdMissing, whereas "pleqx" or "Pleq x" is no keyword at
// all and gets kRegisterFirst, the same answer as an ordinary command.
const HandshakeCase kAwaitingId[] = {
    {"Pleq", State::AwaitingId, handshake("pleq client-9"), successReply("pleq client-9"), State::Registered,
     "client-9", "the identifier registers the client"},
    {"PleqAlone", State::AwaitingId, handshake("pleq"), errorReply(kIdMissing, "pleq"), State::AwaitingId, "",
     "no identifier to register"},
    {"PleqAndSpace", State::AwaitingId, handshake("pleq "), errorReply(kIdMissing, "pleq "), State::AwaitingId, "",
     "an empty identifier is no identifier"},
    {"IdentifierWithSpaces", State::AwaitingId, handshake("pleq my test client"),
     successReply("pleq my test client"), State::Registered, "my test client",
     "the identifier runs to the end of the text, spaces included"},
    {"IdentifierEndsAtAngleBracket", State::AwaitingId, handshake("pleq abc<def"), successReply("pleq abc<def"),
     State::Registered, "abc", "the identifier ends at the first '<'"},
    {"VersionAgain", State::AwaitingId, handshake("version v1.0"), errorReply(kVersionAlreadySet, "version v1.0"),
     State::AwaitingId, "", "the version is settled once"},
    {"OtherVersion", State::AwaitingId, handshake("version v2.0"), errorReply(kVersionAlreadySet, "version v2.0"),
     State::AwaitingId, "", "a different version is refused the same way, not as unsupported"},
    {"EmptyHandshake", State::AwaitingId, handshake(""), errorReply(kRegisterFirst, ""), State::AwaitingId, "",
     "an empty handshake asks the client to register"},
    {"UnknownKeyword", State::AwaitingId, handshake("hello there"), errorReply(kRegisterFirst, "hello there"),
     State::AwaitingId, "", "only version and pleq are handshake keywords"},
    {"KeywordIsCaseSensitive", State::AwaitingId, handshake("Pleq x"), errorReply(kRegisterFirst, "Pleq x"),
     State::AwaitingId, "", "Pleq is not pleq"},
    {"KeywordIsWholeToken", State::AwaitingId, handshake("pleqx"), errorReply(kRegisterFirst, "pleqx"),
     State::AwaitingId, "", "pleqx is not pleq"},
    {"OrdinaryCommand", State::AwaitingId, blocking("set x 1"), errorReply(kRegisterFirst, "set x 1"),
     State::AwaitingId, "", "no command runs before registration"},
    {"NoblockCommand", State::AwaitingId, noblock("set x 1"), errorReply(kRegisterFirst, "set x 1"),
     State::AwaitingId, "", "a noblock request is never a handshake"},
    {"Query", State::AwaitingId, blocking("Query"), errorReply(kRegisterFirst, "Query"), State::AwaitingId, "",
     "Query before registration gets an error, not silence"},
    {"OtherTypeIsOrdinary", State::AwaitingId, typed("hello", "pleq x"), errorReply(kRegisterFirst, "pleq x"),
     State::AwaitingId, "", "a type other than noblock and handshake makes an ordinary command"},
    {"Malformed", State::AwaitingId, "<command type='handshake'>pleq x</wrong></command>", notACommandReply(),
     State::AwaitingId, "", "a request the reader cannot read registers nobody"},
};

// Each row starts and ends in Registered with kRegisteredId, so the probe checks that no request
// here replaces the identifier. Some texts change meaning in this state: "pleq" alone was an error
// before and is now answered with the identifier, and an unknown keyword gets kInvalidHandshake
// where it got kRegisterFirst while awaiting the identifier.
const HandshakeCase kRegistered[] = {
    {"OrdinaryCommand", State::Registered, blocking("set x 1"), resultReply("set x 1"), State::Registered,
     kRegisteredId, "a registered client's command is evaluated"},
    {"OtherTypeIsOrdinary", State::Registered, typed("hello", "set x 1"), resultReply("set x 1"), State::Registered,
     kRegisteredId, "a type other than noblock and handshake makes an ordinary command"},
    {"PleqAlone", State::Registered, handshake("pleq"), clientIdReply("pleq", kRegisteredId), State::Registered,
     kRegisteredId, "pleq alone asks for the registered identifier; no newline follows"},
    {"PleqAndSpace", State::Registered, handshake("pleq "), clientIdReply("pleq ", kRegisteredId),
     State::Registered, kRegisteredId, "an empty identifier is a question too"},
    {"PleqSameId", State::Registered, handshake(std::string("pleq ") + kRegisteredId),
     errorReply(kIdAlreadySet, std::string("pleq ") + kRegisteredId), State::Registered, kRegisteredId,
     "registering the same identifier again is still refused"},
    {"PleqOtherId", State::Registered, handshake("pleq intruder"), errorReply(kIdAlreadySet, "pleq intruder"),
     State::Registered, kRegisteredId, "the identifier cannot be changed"},
    {"VersionAgain", State::Registered, handshake("version v1.0"), errorReply(kVersionAlreadySet, "version v1.0"),
     State::Registered, kRegisteredId, "the version cannot be changed"},
    {"EmptyHandshake", State::Registered, handshake(""), errorReply(kInvalidHandshake, ""), State::Registered,
     kRegisteredId, "an empty handshake is invalid once registered"},
    {"UnknownKeyword", State::Registered, handshake("hello"), errorReply(kInvalidHandshake, "hello"),
     State::Registered, kRegisteredId, "only version and pleq are handshake keywords"},
    {"Malformed", State::Registered, "<command type='handshake'>pleq x</wrong></command>", notACommandReply(),
     State::Registered, kRegisteredId, "a request the reader cannot read is answered, the connection stays usable"},
};

// Separate prefixes keep the test names apart, since the tables reuse row names: Malformed, for
// one, is in all three.
INSTANTIATE_TEST_SUITE_P(AwaitingVersion, Handshake, ::testing::ValuesIn(kAwaitingVersion), CaseName());
INSTANTIATE_TEST_SUITE_P(AwaitingId, Handshake, ::testing::ValuesIn(kAwaitingId), CaseName());
INSTANTIATE_TEST_SUITE_P(Registered, Handshake, ::testing::ValuesIn(kRegistered), CaseName());

// The state belongs to the module, not to a connection: each step of the
// handshake may come on a connection of its own, and a client that connects
// after registration is registered from its first request.
TEST(HandshakeState, CarriesOverToLaterConnections) {
    // One host for the whole test, unlike the table cases, because what it remembers between
    // connections is the subject.
    auto host = startHost();
    {
        // The inner scope ends this connection before the next is opened, so the settled version
        // has to outlive the client that sent it.
        auto first = connectTo(host);
        settleVersion(first);
    }
    {
        auto second = connectTo(host);
        // Sending the accepted version again tells the two designs apart: with a state per
        // connection this would get a success reply, with a shared one it is refused as already
        // set.
        const std::string expected = errorReply(kVersionAlreadySet, "version v1.0");
        EXPECT_EQ(exchange(second, handshake("version v1.0"), expected), expected)
            << "the version settled by the first connection holds";
        EXPECT_EQ(exchange(second, handshake("pleq relay"), successReply("pleq relay")), successReply("pleq relay"));
    }
    // Opened after registration, and sends nothing of the handshake before its first command.
    auto third = connectTo(host);
    EXPECT_EQ(exchange(third, blocking("set x 1"), resultReply("set x 1")), resultReply("set x 1"))
        << "a new connection runs commands without a handshake";
    // Sent with the handshake type on purpose; under another type "pleq" would be an ordinary
    // command to evaluate.
    EXPECT_EQ(exchange(third, handshake("pleq"), clientIdReply("pleq", "relay")), clientIdReply("pleq", "relay"))
        << "and learns the identifier an earlier client registered";
}

// Two clients connected at once share one handshake: the second sees what
// the first settled while both are open.
TEST(HandshakeState, IsSharedByOpenConnections) {
    auto host = startHost();
    // Both connections are open before anything is settled. A host that copied the state to a
    // connection when accepting it would pass the test above but fail here, where the state has to
    // be looked up at each request.
    auto first = connectTo(host);
    auto second = connectTo(host);
    settleVersion(first);
    // The particular error is the evidence: kRegisterFirst means the version sent on the first
    // connection counts for this one, which would otherwise get kVersionFirst.
    EXPECT_EQ(exchange(second, blocking("set x 1"), errorReply(kRegisterFirst, "set x 1")),
              errorReply(kRegisterFirst, "set x 1"));
    EXPECT_EQ(exchange(second, handshake("pleq b"), successReply("pleq b")), successReply("pleq b"));
    // The first connection sent only the version, so a result here can only come from the
    // registration made on the second.
    EXPECT_EQ(exchange(first, blocking("set y 2"), resultReply("set y 2")), resultReply("set y 2"))
        << "the first connection is registered by the second one's pleq";
}

// A success reply has no newline: the next reply follows directly on the
// stream, so a client reads a success reply by its exact length.
TEST(HandshakeState, SuccessRepliesAreFollowedDirectlyByTheNextReply) {
    auto host = startHost();
    auto connection = connectTo(host);
    // The three requests go out without reading in between, and each depends on the one before:
    // the first settles the version, the second registers "id", the third asks for it. Handled in
    // another order, they would get error replies.
    connection.send(handshake("version v1.0"));
    connection.send(handshake("pleq id"));
    connection.send(handshake("pleq"));
    const std::string expected =
        successReply("version v1.0") + successReply("pleq id") + clientIdReply("pleq", "id");
    // Read by total length, as no separator marks where one reply ends. A stray newline between
    // two replies would shift the bytes after it and fail the comparison.
    EXPECT_EQ(connection.readExactly(expected.size(), kReplyTimeout), expected);
    // Covers the end of the stream: the exact read stops at the expected length, so an extra byte
    // after the last reply would show only here.
    EXPECT_EQ(connection.readFor(kSilence), "");
}

}  // namespace
