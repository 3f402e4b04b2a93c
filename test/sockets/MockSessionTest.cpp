// Session protocol without a connection: request layouts, the reply check, the command payloads
// and replies, the error and status tables and the GUID texts.

#include <gtest/gtest.h>

#include <limits>
#include <sstream>

#include "Utilities/MockSession.h"

namespace {
namespace mock_session_test {

using namespace zelkor;
using namespace zelkor::utilities::socket_library;

// The sixteen bytes of each id all differ, so a field written in the wrong place or byte order
// shows up in a comparison.
const Guid kClient{0x01020304, 0x0506, 0x0708, {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10}};
const Guid kServer{0x11223344, 0x5566, 0x7788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x01}};

// Shifting instead of copying memory keeps the expected bytes little-endian on any host: 181
// becomes B5 00 00 00.
Bytes Le32(std::uint32_t v) {
    return Bytes{std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16),
                 std::uint8_t(v >> 24)};
}
Bytes GuidBytes(const Guid& g) {
    Bytes b(16);
    WriteGuidBytes(g, b.data());
    return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}
// Stands for one chunk as it comes off a socket. A reply may be fed to OnReply in several of
// these, and each call makes a new message, so chunks share no buffer.
SocketMessagePtr Piece(const Bytes& bytes) {
    auto m = MakeSocketMessage(0, 0);
    *m->data = bytes;
    return m;
}
// Builds the 32 bytes in front of replies after the init exchange: magic at 0, server id at 4,
// state at 20, error at 24, type at 28. A count or length, where the type has one, follows at 32.
Bytes ReplyHeader(std::uint32_t state, std::uint32_t error, std::uint32_t type,
                  const Guid& server = kServer) {
    return Cat({Le32(MockSessionState::kReplyMagic), GuidBytes(server), Le32(state), Le32(error),
                Le32(type)});
}
// The init reply has a layout of its own, 4 + 16 + 16 = 36 bytes, without state, error or type.
// The client id comes first and must echo the one sent.
Bytes InitReply(const Guid& client = kClient, const Guid& server = kServer) {
    return Cat({Le32(MockSessionState::kReplyMagic), GuidBytes(client), GuidBytes(server)});
}

// A session state with a fixed client id, brought to `state` through real replies.
MockSessionState StateAt(std::uint32_t target) {
    MockSessionState s(1);
    // Must be set before PrepareInit, because the canned reply echoes kClient and any other id
    // would be refused.
    s.clientId = kClient;
    auto m = MakeSocketMessage(0, 36);
    EXPECT_EQ(s.PrepareInit(m), 0);
    EXPECT_EQ(s.OnReply(Piece(InitReply())), 0);
    // Usable targets are 1, 2 and 4. There is no step for 3: it would stop at 2 and fail the check
    // at the end. The checks are EXPECT because ASSERT cannot be used in a function that returns a
    // value.
    if (target >= 2) {
        EXPECT_EQ(s.PrepareOpenSession(m, Guid{}), 0);
        // The header carries the state the request was sent in, here 1, not the state the reply
        // leads to.
        EXPECT_EQ(s.OnReply(Piece(ReplyHeader(1, 0, 3))), 0);
    }
    if (target >= 4) {
        EXPECT_EQ(s.PrepareSessionRequest(m, 9, nullptr), 0);
        // A select reply is the header and one 181-byte device record, 213 bytes in all, with no
        // count in between.
        EXPECT_EQ(s.OnReply(Piece(Cat({ReplyHeader(2, 0, 9), Bytes(181)}))), 0);
    }
    EXPECT_EQ(s.state, target);
    return s;
}

TEST(MockSessionTables, ErrorTexts) {
    // Numbers without an entry, such as 19, -1 and 1000, give the same text as 0, so the text
    // alone does not tell success from an unlisted number.
    const std::pair<std::int32_t, const char*> cases[] = {
        {0, "Error: Success"},
        {1, "Error: InvalidClientState"},
        {5, "Error: ReceiveFailed"},
        {9, "Error: InvalidServerId"},
        {11, "Error: InvalidRepliedCmd"},
        {12, "Error: TokenNotFound"},
        {18, "Error: CommandFailed"},
        {19, "Error: Success"},
        {-1, "Error: Success"},
        {1000, "Error: Success"},
    };
    for (const auto& [number, text] : cases) {
        EXPECT_EQ(MockErrorText(number), text) << number;
    }
    EXPECT_EQ(MockSessionError().size(), 19u);
    EXPECT_EQ(MockReplyStatus().size(), 15u);
    // The status numbers have gaps. ParseMockCommandReply still hands 0x8B through, so code that
    // looks up a name must cope with a missing entry.
    EXPECT_EQ(MockReplyStatus().count(0x8B), 0u);
    EXPECT_EQ(MockReplyStatus().at(0x85), "InvalidReplyBuf");
    EXPECT_EQ(MockReplyStatus().at(0x91), "BarNotConnectedError");
}

TEST(MockGuid, PrintParseAndStreamState) {
    const Guid one{1, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
    EXPECT_EQ(GuidToString(one), "{00000001-0000-0000-0000-000000000000}");
    // The first two of the last eight bytes form the fourth group and the other six the fifth; the
    // letters come out in lower case.
    const Guid g{0xABCDEF01, 0x2345, 0x6789, {0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89}};
    EXPECT_EQ(GuidToString(g), "{abcdef01-2345-6789-abcd-ef0123456789}");

    Guid parsed;
    EXPECT_EQ(StringToGuid("{ABCDEF01-2345-6789-ABCD-EF0123456789}", parsed), 0);
    EXPECT_EQ(parsed, g);
    // In turn: empty, no braces, a last group of 11 digits, a wrong separator and a digit that is
    // not hexadecimal. A failed parse must leave the output as it was.
    for (const char* bad :
         {"", "abcdef01-2345-6789-abcd-ef0123456789", "{abcdef01-2345-6789-abcd-ef012345678}",
          "{abcdef01+2345-6789-abcd-ef0123456789}", "{abcdeg01-2345-6789-abcd-ef0123456789}"}) {
        Guid untouched = kClient;
        EXPECT_EQ(StringToGuid(bad, untouched), kInvalidGuidText) << bad;
        EXPECT_EQ(untouched, kClient);
    }

    // Numbers written after a GUID are still decimal.
    std::ostringstream out;
    PrintGuid(one, out);
    // A stream left in hexadecimal would print 2a here.
    out << 42;
    EXPECT_EQ(out.str(), "{00000001-0000-0000-0000-000000000000}42");

    Guid a, b;
    ASSERT_TRUE(NewGuid(a));
    ASSERT_TRUE(NewGuid(b));
    EXPECT_NE(a, b);
    EXPECT_FALSE(a.IsNull());
}

TEST(MockSessionState, RequestsAreByteExact) {
    MockSessionState s(1);
    s.clientId = kClient;
    auto m = MakeSocketMessage(0, 36);
    ASSERT_EQ(s.PrepareInit(m), 0);
    EXPECT_EQ(*m->data, Cat({Bytes{0x53, 0x43, 0x4D, 0x5A}, GuidBytes(kClient), Bytes(16)}));
    // Checks the helper itself against literal bytes, since the other expectations rely on it: the
    // first three fields are little-endian, the last eight bytes keep their order.
    EXPECT_EQ(GuidBytes(kClient), (Bytes{4, 3, 2, 1, 6, 5, 8, 7, 9, 10, 11, 12, 13, 14, 15, 16}));

    MockSessionState role0(0);
    role0.clientId = kClient;
    ASSERT_EQ(role0.PrepareInit(m), 0);
    // The constructor argument selects the magic: 0 gives 4D as the second byte where 1 gives 43.
    EXPECT_EQ(Bytes(m->data->begin(), m->data->begin() + 4), (Bytes{0x53, 0x4D, 0x4D, 0x5A}));
}

TEST(MockSessionState, RefusesOutOfOrderRequests) {
    MockSessionState s(1);
    auto m = MakeSocketMessage(0, 32);
    const Bytes before = *m->data;
    EXPECT_EQ(s.PrepareOpenSession(m, Guid{}), 1);
    EXPECT_EQ(s.PrepareSessionRequest(m, 1), 1);
    EXPECT_EQ(s.PrepareDeviceRequest(m, 1), 1);
    EXPECT_EQ(*m->data, before);  // nothing written
    // Init is allowed in this state, so the 3 comes from the missing message and not from the
    // order of calls.
    EXPECT_EQ(s.PrepareInit(nullptr), 3);

    MockSessionState open = StateAt(2);
    EXPECT_EQ(open.PrepareInit(m), 1);
    EXPECT_EQ(open.PrepareOpenSession(m, Guid{}), 1);
    EXPECT_EQ(open.PrepareDeviceRequest(m, 0), 1);

    MockSessionState selected = StateAt(4);
    EXPECT_EQ(selected.PrepareSessionRequest(m, 1), 1);
}

// OnReply answers 0 for a complete reply, 1 while bytes are missing and 3 for a refusal, with the
// reason in lastError. Only the complete reply moves the state to 1; a reply of 35 bytes just
// waits, with no error set.
TEST(MockSessionState, InitReplyChecks) {
    struct Case {
        const char* what;
        Bytes reply;
        int result;
        std::uint32_t error;
    };
    Bytes badMagic = InitReply();
    badMagic[0] ^= 1;
    Bytes shortReply = InitReply();
    shortReply.pop_back();
    const Case cases[] = {
        {"good", InitReply(), 0, 0},
        {"short", shortReply, 1, 0},
        {"magic", badMagic, 3, 7},
        {"client id not echoed", InitReply(kServer), 3, 8},
        {"zero server id", InitReply(kClient, Guid{}), 3, 9},
    };
    for (const Case& c : cases) {
        MockSessionState s(1);
        s.clientId = kClient;
        auto m = MakeSocketMessage(0, 36);
        ASSERT_EQ(s.PrepareInit(m), 0);
        EXPECT_EQ(s.OnReply(Piece(c.reply)), c.result) << c.what;
        EXPECT_EQ(s.lastError, c.error) << c.what;
        EXPECT_EQ(s.state, c.result == 0 ? 1u : 0u) << c.what;
    }
    MockSessionState s(1);
    EXPECT_EQ(s.OnReply(Piece({})), 3);
    EXPECT_EQ(s.lastError, 6u);
    EXPECT_EQ(s.OnReply(nullptr), 3);
}

// A list reply is complete at 36 + count * 181 bytes. Two announced records need 398, so 217
// received bytes still wait, while a count above kMaxRecords is refused without waiting. An error
// number sent by the server, such as 12, ends up in lastError unchanged.
TEST(MockSessionState, HeaderChecksLeaveTheStateAlone) {
    struct Case {
        const char* what;
        Bytes reply;
        int result;
        std::uint32_t error;
    };
    Bytes badMagic = Cat({ReplyHeader(2, 0, 1), Le32(0)});
    badMagic[3] = 0;
    const Case cases[] = {
        {"list of none", Cat({ReplyHeader(2, 0, 1), Le32(0)}), 0, 0},
        {"header only", ReplyHeader(2, 0, 1), 1, 0},
        {"count more than sent", Cat({ReplyHeader(2, 0, 1), Le32(2), Bytes(181)}), 1, 0},
        {"most records", Cat({ReplyHeader(2, 0, 1), Le32(MockSessionState::kMaxRecords)}), 1, 0},
        // A peer's announcement beyond what the protocol sensibly carries is refused at once.
        {"one record too many", Cat({ReplyHeader(2, 0, 1), Le32(MockSessionState::kMaxRecords + 1)}),
         3, 16},
        {"count that wraps 32 bits", Cat({ReplyHeader(2, 0, 1), Le32(0xFFFFFFFF), Bytes(181)}), 3,
         16},
        {"magic", badMagic, 3, 7},
        {"other server", Cat({ReplyHeader(2, 0, 1, kClient), Le32(0)}), 3, 9},
        {"state echo", Cat({ReplyHeader(1, 0, 1), Le32(0)}), 3, 2},
        {"server error", ReplyHeader(2, 12, 1), 3, 12},
        {"type other than requested", Cat({ReplyHeader(2, 0, 9), Bytes(181)}), 3, 19},
        {"type 12 also unrequested", ReplyHeader(2, 0, 12), 3, 19},
    };
    for (const Case& c : cases) {
        // Each case needs a new session, because a refused or partial reply stays in the buffer
        // until the next request is prepared.
        MockSessionState s = StateAt(2);
        auto m = MakeSocketMessage(0, 32);
        ASSERT_EQ(s.PrepareSessionRequest(m, 1), 0);
        EXPECT_EQ(s.OnReply(Piece(c.reply)), c.result) << c.what;
        EXPECT_EQ(s.lastError, c.error) << c.what;
        EXPECT_EQ(s.state, 2u) << c.what;
    }
}

TEST(MockSessionState, ReplyTypesByState) {
    // State 1: types 0..3 accepted, 3 opens the session.
    {
        MockSessionState s = StateAt(1);
        auto m = MakeSocketMessage(0, 44);
        ASSERT_EQ(s.PrepareOpenSession(m, Guid{}), 0);
        EXPECT_EQ(s.OnReply(Piece(Cat({ReplyHeader(1, 0, 0), Le32(1)}))), 1);  // one 20-byte entry
        // The entry completes the reply at 36 + 20 = 56 bytes. Type 0 is accepted but does not
        // open the session.
        EXPECT_EQ(s.OnReply(Piece(Bytes(20))), 0);
        EXPECT_EQ(s.state, 1u);
        ASSERT_EQ(s.PrepareOpenSession(m, Guid{}), 0);
        EXPECT_EQ(s.OnReply(Piece(ReplyHeader(1, 0, 5))), 3);
        EXPECT_EQ(s.lastError, 11u);
    }
    // State 4: a command reply completes at 36 + length; a release reply returns to state 2.
    {
        MockSessionState s = StateAt(4);
        auto m = MakeSocketMessage(0, 32);
        ASSERT_EQ(s.PrepareDeviceRequest(m, 1), 0);
        // 38 of the 36 + 3 = 39 bytes have arrived, so one is still missing.
        EXPECT_EQ(s.OnReply(Piece(Cat({ReplyHeader(4, 0, 1), Le32(3), Bytes{1, 2}}))), 1);
        EXPECT_EQ(s.OnReply(Piece(Bytes{3})), 0);
        EXPECT_EQ(s.state, 4u);
        // Command replies are bounded too: up to the reply size limit, and not beyond it.
        const std::uint32_t most =
            static_cast<std::uint32_t>(MockSessionState::kMaxReplySize - 36);
        ASSERT_EQ(s.PrepareDeviceRequest(m, 1), 0);
        EXPECT_EQ(s.OnReply(Piece(Cat({ReplyHeader(4, 0, 1), Le32(most)}))), 1);
        // The largest length also guards the sum: in 32 bits 36 + 0xFFFFFFFF is 35, which would
        // make the 36 received bytes look like a complete reply.
        for (const std::uint32_t length : {most + 1, 0xFFFFFFFFu}) {
            // Preparing a request drops what is buffered, here the unfinished reply from above and
            // then the refused one.
            ASSERT_EQ(s.PrepareDeviceRequest(m, 1), 0);
            EXPECT_EQ(s.OnReply(Piece(Cat({ReplyHeader(4, 0, 1), Le32(length)}))), 3) << length;
            EXPECT_EQ(s.lastError, 16u);
        }
        ASSERT_EQ(s.PrepareDeviceRequest(m, 0), 0);
        EXPECT_EQ(s.OnReply(Piece(ReplyHeader(4, 0, 7))), 3);
        EXPECT_EQ(s.lastError, 11u);
        EXPECT_EQ(s.OnReply(Piece(ReplyHeader(4, 0, 0))), 3);  // buffer still holds the bad reply
        ASSERT_EQ(s.PrepareDeviceRequest(m, 0), 0);
        EXPECT_EQ(s.OnReply(Piece(ReplyHeader(4, 0, 0))), 0);
        EXPECT_EQ(s.state, 2u);
    }
}

TEST(MockCommands, BuildPayloads) {
    // Filled beforehand to show that a refused build does not touch the output. A get needs a
    // name, while a set accepts an empty one, as code 33 shows below.
    Bytes out{9, 9};
    EXPECT_FALSE(BuildMockGetCommand(4, "", out));
    EXPECT_EQ(out, (Bytes{9, 9}));
    ASSERT_TRUE(BuildMockGetCommand(4, "a\\bc", out));
    EXPECT_EQ(out, (Bytes{4, 0, 0, 0, 4, 'a', '\\', 'b', 'c'}));
    ASSERT_TRUE(BuildMockSetCommand(36, "ab", Bytes{0x2A, 0, 0, 0}, out));
    // Nine fixed bytes come first: the code, the name length ending in byte 4 and the value length
    // ending in byte 8. Name and value follow without terminators, so this payload has 9 + 2 + 4 =
    // 15 bytes.
    EXPECT_EQ(out, (Bytes{36, 0, 0, 0, 2, 0, 0, 0, 4, 'a', 'b', 0x2A, 0, 0, 0}));
    ASSERT_TRUE(BuildMockSetCommand(33, "", {}, out));
    EXPECT_EQ(out, (Bytes{33, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// The low seven bits of the first byte give the class, which is checked before the size: a lone
// 0x20 is 0x83, a lone 0x05 is 0x85. The second byte is the status, and a value reply with status
// 0 goes on with a four-byte length, low byte last. For the wrapping case, 6 + 0xFFFFFFFF is 5 in
// 32 bits, less than the 7 bytes received, so a 32-bit sum would let it pass.
TEST(MockCommands, ParseReplies) {
    struct Case {
        const char* what;
        Bytes reply;
        std::uint8_t result;
        Bytes value;
    };
    const Case cases[] = {
        {"empty", {}, 0x85, {0xEE}},
        {"one byte value class", {0x05}, 0x85, {0xEE}},
        {"one byte status class", {0x21}, 0x85, {0xEE}},
        {"one byte invalid class", {0x20}, 0x83, {0xEE}},
        {"invalid classes", {0x40, 0}, 0x83, {0xEE}},
        {"invalid class 80", {0x50, 0}, 0x83, {0xEE}},
        {"invalid class 96 with bit 7", {0xE0, 0}, 0x83, {0xEE}},
        {"value", {0x04, 0, 0, 0, 0, 2, 'h', 'i'}, 0x00, {'h', 'i'}},
        {"bit 7 ignored", {0x84, 0, 0, 0, 0, 1, 'x'}, 0x00, {'x'}},
        {"longer than announced", {0x04, 0, 0, 0, 0, 1, 'x', 'y'}, 0x00, {'x'}},
        {"value class 65", {0x41, 0, 0, 0, 0, 0}, 0x00, {}},
        {"no length", {0x04, 0, 0, 0, 0}, 0x85, {}},
        {"shorter than announced", {0x04, 0, 0, 0, 0, 3, 'x'}, 0x85, {}},
        {"length wraps 32 bits", {0x04, 0, 0xFF, 0xFF, 0xFF, 0xFF, 'x'}, 0x85, {}},
        {"value status", {0x04, 0x86}, 0x86, {}},
        {"unnamed value status", {0x04, 0x8B, 0, 0}, 0x8B, {}},
        {"status reply", {0x23, 0x00}, 0x00, {}},
        {"status reply error", {0x23, 0x87, 1, 2}, 0x87, {}},
        {"status class 127", {0x7F, 0x01}, 0x01, {}},
    };
    for (const Case& c : cases) {
        // The marker tells an untouched output from a cleared one: it survives an invalid class or
        // a reply under two bytes, while later failures leave the value empty.
        Bytes value{0xEE};
        EXPECT_EQ(ParseMockCommandReply(c.reply, value), c.result) << c.what;
        EXPECT_EQ(value, c.value) << c.what;
    }
    Bytes value;
    EXPECT_EQ(ParseMockCommandReply(nullptr, 5, value), 0x85);
}

TEST(MockDeviceRecord, FieldsAndBoundedTexts) {
    const Guid id{0xA, 0xB, 0xC, {1, 2, 3, 4, 5, 6, 7, 8}};
    MockDeviceRecord r = MockDeviceRecord::Make(id, 1, "kbr6", "release", 0x1234, 0xBEEF);
    EXPECT_EQ(r.DeviceId(), id);
    EXPECT_EQ(r.Flag(), 1);
    EXPECT_EQ(r.ProductType(), "kbr6");
    EXPECT_EQ(r.BuildType(), "release");
    EXPECT_EQ(r.VendorId(), 0x1234);
    EXPECT_EQ(r.ProductId(), 0xBEEF);
    // The vendor id is stored low byte first, directly behind the texts.
    EXPECT_EQ(r.bytes[145], 0x34);
    EXPECT_EQ(r.bytes[146], 0x12);

    // Texts without a terminator stop at the end of their field.
    for (std::size_t i = 17; i < 145; ++i) {
        r.bytes[i] = 'x';
    }
    EXPECT_EQ(r.ProductType(), std::string(32, 'x'));
    EXPECT_EQ(r.BuildType(), std::string(96, 'x'));
    // Make cuts a long text to 31 characters, which leaves the last of the 32 bytes for the
    // terminator.
    EXPECT_EQ(MockDeviceRecord::Make(id, 0, std::string(40, 'y'), "", 0, 0).ProductType(),
              std::string(31, 'y'));
}

}  // namespace mock_session_test
}  // namespace
