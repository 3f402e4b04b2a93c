/*
 * Checks how configuration packets are built, parsed and matched with their replies. Requests come
 * from ReadRequest and WriteRequest, while Frame assembles the expected bytes or a reply by hand,
 * and Read turns bytes into a packet. ParseReply then compares a reply with the request that it is
 * called on and gives a status, a message and a retry flag. A frame is a five-byte header, its
 * CRC, category, function, get/set id, payload and a data CRC, with both CRCs stored high byte
 * first.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "Utilities/Checksum.h"
#include "protocol/ConfigurationPacket.h"
#include "protocol/PjpPacket.h"

namespace {
namespace configuration_packet_test {

using zelkor::Bytes;
using zelkor::MakeSharedBytes;
using zelkor::SharedBytes;
using zelkor::protocol::ParseResult;
using zelkor::protocol::configuration::Packet;
using zelkor::utilities::Crc16;

// Covers everything from the given index to the current end, so it has to run before any later
// field is added. Index 0 covers the five header bytes, and index 7 starts just after the header
// CRC. For the header 01 05 00 01 05 the CRC is 0x9FD8 and the bytes 9F D8 are appended.
void AppendCrc(Bytes& bytes, std::size_t from) {
    const std::uint16_t crc = Crc16(Bytes(bytes.begin() + from, bytes.end()));
    bytes.push_back(static_cast<std::uint8_t>(crc >> 8));
    bytes.push_back(static_cast<std::uint8_t>(crc & 0xFF));
}

// Assembles a frame field by field with correct CRCs; `length` overrides the length byte.
Bytes Frame(std::uint8_t version, std::uint8_t sequence, std::uint8_t source,
            std::uint8_t destination, std::uint8_t categoryId, std::uint8_t functionId, char getSet,
            const Bytes& payload, int length = -1) {
    // The length byte counts what follows the header CRC: category, function, get/set id, payload
    // and the two data CRC bytes. One payload byte gives 1 + 5 = 6. A negative argument means that
    // the length is computed, which leaves 0 free as a real override.
    Bytes bytes{version, sequence, source, destination,
                static_cast<std::uint8_t>(length >= 0 ? length : payload.size() + 5)};
    AppendCrc(bytes, 0);
    bytes.push_back(categoryId);
    bytes.push_back(functionId);
    bytes.push_back(static_cast<std::uint8_t>(getSet));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    // Index 7 skips five header bytes and the two bytes of their CRC.
    AppendCrc(bytes, 7);
    return bytes;
}

std::shared_ptr<Packet> Read(Bytes bytes) {
    return Packet::FromBytes(MakeSharedBytes(std::move(bytes)));
}

// An empty payload makes the request a read, marked '?'. Source 0 and destination 1 mean that a
// matching reply has source 1 and destination 0, and function 0x12 shows up as 18 in messages.
std::shared_ptr<Packet> ReadRequest(std::uint8_t sequence = 5) {
    return Packet::MakeRequest(1, sequence, 0, 1, 7, 0x12, MakeSharedBytes(), "speaker_volume", {});
}

// A payload makes the request a write, marked '='. The name is not part of the frame, but
// ParseReply uses it to decide whether the echoed value has to equal the written one.
std::shared_ptr<Packet> WriteRequest(const std::string& name, Bytes value = {0x2A}) {
    return Packet::MakeRequest(1, 5, 0, 1, 7, 0x12, MakeSharedBytes(std::move(value)), name, {});
}

TEST(ConfigurationPacket, ReadRequestIsByteExact) {
    auto packet = ReadRequest();
    // These bytes are literal, so they also pin the CRC routine itself. Comparisons with Frame
    // cannot do that, because Frame computes its CRCs with Crc16.
    EXPECT_EQ(*packet->WireBytes(),
              (Bytes{0x01, 0x05, 0x00, 0x01, 0x05, 0x9F, 0xD8, 0x07, 0x12, 0x3F, 0xB1, 0x8C}));
    EXPECT_EQ(packet->GetSetId(), '?');
    EXPECT_EQ(packet->Length(), 5);
    EXPECT_EQ(packet->HeaderCrc(), 0x9FD8);
    EXPECT_EQ(packet->DataCrc(), 0xB18C);
}

TEST(ConfigurationPacket, RequestTable) {
    struct Case {
        std::uint8_t version, sequence, source, destination, category, function;
        Bytes payload;
    };
    // Covers empty payloads, other addresses and versions, and 250 bytes, the largest payload that
    // a frame can carry.
    const std::vector<Case> cases{
        {1, 0, 0, 1, 0, 0, {}},
        {1, 0x7F, 0, 1, 0xFF, 0xFE, {}},
        {2, 9, 3, 4, 0x20, 0x01, {0x01}},
        {1, 5, 0, 1, 7, 0x12, {0x10, 0x20, 0x30}},
        {1, 0x42, 0, 1, 0x30, 0x31, Bytes(56, 0xA5)},
        {1, 1, 0, 1, 9, 9, Bytes(250, 0x5A)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "sequence " << int(c.sequence) << " payload " << c.payload.size());
        auto packet =
            Packet::MakeRequest(c.version, c.sequence, c.source, c.destination, c.category,
                                c.function, MakeSharedBytes(c.payload), "", {});
        const char getSet = c.payload.empty() ? '?' : '=';
        EXPECT_EQ(packet->GetSetId(), getSet);
        EXPECT_EQ(*packet->WireBytes(), Frame(c.version, c.sequence, c.source, c.destination,
                                              c.category, c.function, getSet, c.payload));
        // The fixed 12 bytes are five of header, two of header CRC, three of category, function
        // and get/set id, and two of data CRC.
        EXPECT_EQ(packet->WireBytes()->size(), 12 + c.payload.size());

        // Reading the bytes back gives the same fields.
        auto back = Packet::FromBytes(packet->WireBytes());
        EXPECT_EQ(back->WireBytes(), packet->WireBytes());  // shared, not copied
        EXPECT_EQ(back->Version(), c.version);
        EXPECT_EQ(back->Sequence(), c.sequence);
        EXPECT_EQ(back->Source(), c.source);
        EXPECT_EQ(back->Destination(), c.destination);
        EXPECT_EQ(back->Length(), packet->Length());
        EXPECT_EQ(back->HeaderCrc(), packet->HeaderCrc());
        EXPECT_EQ(back->CategoryId(), c.category);
        EXPECT_EQ(back->FunctionId(), c.function);
        EXPECT_EQ(back->GetSetId(), getSet);
        EXPECT_EQ(*back->Payload(), c.payload);
        EXPECT_EQ(back->DataCrc(), packet->DataCrc());
    }
}

TEST(ConfigurationPacket, WriteOfThreeBytes) {
    auto packet = WriteRequest("x", {1, 2, 3});
    // The length is 3 + 5 = 8. The whole frame is seven bytes longer, because the length leaves
    // out the header and its CRC.
    EXPECT_EQ(packet->Length(), 8);
    EXPECT_EQ(packet->WireBytes()->size(), 15u);
    EXPECT_EQ(packet->GetSetId(), '=');
}

TEST(ConfigurationPacket, PayloadThatTheLengthByteCannotDescribeIsRefused) {
    // 250 + 5 = 255 is the largest value that a byte can hold. With 251 the sum is 256, which
    // would wrap to 0, and with 256 it is 261, which would wrap to 5 and look like an empty
    // payload. The size must therefore be checked before it is narrowed to a byte.
    EXPECT_EQ(WriteRequest("x", Bytes(250, 1))->Length(), 255);
    for (std::size_t size : {251u, 255u, 256u, 1000u}) {
        EXPECT_THROW(WriteRequest("x", Bytes(size, 1)), std::length_error) << size;
    }
}

TEST(ConfigurationPacket, FromBytesByLengthByte) {
    // L 0 to 3: no ids, payload or data CRC.
    for (std::uint8_t length : {0, 1, 2, 3}) {
        // Seven bytes are enough here, as nothing after the header CRC is read. The four different
        // headers carry the same CRC bytes, so FromBytes stores the CRC without verifying it;
        // ParseReply does the comparing.
        auto packet = Read({1, 5, 1, 0, length, 0xAA, 0xBB});
        EXPECT_EQ(packet->Length(), length);
        EXPECT_EQ(packet->HeaderCrc(), 0xAABB);
        EXPECT_EQ(packet->CategoryId(), 0);
        EXPECT_EQ(packet->FunctionId(), 0);
        EXPECT_EQ(packet->GetSetId(), 0);
        EXPECT_TRUE(packet->Payload()->empty());
        EXPECT_EQ(packet->DataCrc(), 0);
    }
    // L 4: ids and data CRC, no get/set id.
    auto four = Read({1, 5, 1, 0, 4, 0, 0, 7, 0x12, 0xC1, 0xC2});
    EXPECT_EQ(four->CategoryId(), 7);
    EXPECT_EQ(four->FunctionId(), 0x12);
    EXPECT_EQ(four->GetSetId(), 0);
    EXPECT_TRUE(four->Payload()->empty());
    EXPECT_EQ(four->DataCrc(), 0xC1C2);
    // Padding after the frame is ignored.
    Bytes padded = Frame(1, 5, 1, 0, 7, 0x12, '=', {0x2A});
    // The frame itself is 13 bytes. Its length byte 6 gives 6 - 5 = 1 payload byte, so the added
    // zeros must not end up in the payload.
    padded.resize(63, 0);
    auto reply = Read(padded);
    EXPECT_EQ(*reply->Payload(), Bytes{0x2A});
}

// Every read past the end has to surface as std::out_of_range, including a null or empty buffer. A
// frame needs 7 bytes plus its length value, so L 9 needs 16 and L 4 needs 11.
TEST(ConfigurationPacket, FromBytesRefusesTruncatedFrames) {
    EXPECT_THROW(Packet::FromBytes(nullptr), std::out_of_range);
    EXPECT_THROW(Read({}), std::out_of_range);
    EXPECT_THROW(Read({1, 5, 1, 0, 0, 0}), std::out_of_range);
    EXPECT_THROW(Read({1, 5, 1, 0, 9, 0, 0, 7}), std::out_of_range);              // 8 bytes, L 9
    EXPECT_THROW(Read({1, 5, 1, 0, 4, 0, 0, 7, 0x12, 0xC1}), std::out_of_range);  // L 4, 10 bytes
    Bytes frame = Frame(1, 5, 1, 0, 7, 0x12, '=', {1, 2, 3});
    // The three-byte payload makes a frame of 15 bytes. Sizes 7 to 14 have a complete header but
    // lack at least one byte that the length promises, and the full frame is then accepted.
    for (std::size_t size = 7; size < frame.size(); ++size) {
        EXPECT_THROW(Read(Bytes(frame.begin(), frame.begin() + size)), std::out_of_range) << size;
    }
    EXPECT_NO_THROW(Read(frame));
}

// A packet is void when its fields are zero, which is how a zero-filled report is told from a real
// reply. The last case has L 9, so its 16 bytes are read as zero ids, four zero payload bytes and
// a data CRC of 0x0304.
TEST(ConfigurationPacket, VoidPacket) {
    EXPECT_TRUE(Read(Bytes(64, 0))->IsVoid());
    EXPECT_FALSE(ReadRequest()->IsVoid());
    // The length byte and the CRCs are not looked at.
    EXPECT_TRUE(Read({0, 0, 0, 0, 9, 1, 2, 0, 0, 0, 0, 0, 0, 0, 3, 4})->IsVoid());
}

TEST(ConfigurationPacket, ExampleReplySucceeds) {
    const Bytes reply{0x01, 0x05, 0x01, 0x00, 0x06, 0xCE, 0xC8, 0x07, 0x12, 0x3D, 0x2A, 0x1A, 0x30};
    // Ties Frame to fixed bytes, so the replies that other tests build with it can be relied on.
    // The reply to a read carries '=' (0x3D), not the '?' of the request.
    EXPECT_EQ(reply, Frame(1, 5, 1, 0, 7, 0x12, '=', {0x2A}));
    ParseResult result = ReadRequest()->ParseReply(Read(reply));
    EXPECT_TRUE(result.success);
    EXPECT_FALSE(result.error);
    EXPECT_FALSE(result.retry);
    // The protocol number tells the packet families apart: 0 here, 1 for file transfer and 2 for
    // firmware load.
    EXPECT_EQ(result.protocol, 0);
    EXPECT_EQ(result.statusName, "Success");
    EXPECT_TRUE(result.message.empty());
    EXPECT_EQ(result.payload, Bytes{0x2A});
}

// Each case has its own request because some checks apply to writes only, such as comparing the
// echoed value.
struct StepCase {
    const char* label;
    std::shared_ptr<Packet> request;
    Bytes reply;
    const char* statusName;
    std::string message;
    bool retry;
};

// Each reply departs from a good one at the step under test, and the expected status shows which
// check comes first. Replies changed with the lambda below keep their old header CRC and still
// report the version, sequence or source error, so those checks must run before the header CRC is
// compared.
TEST(ConfigurationPacket, EveryStepOfTheReplyCheck) {
    const Bytes good = Frame(1, 5, 1, 0, 7, 0x12, '=', {0x2A});
    auto with = [&good](std::size_t index, std::uint8_t value) {
        Bytes bytes = good;
        bytes[index] = value;
        return bytes;
    };
    // Index 6 is the low byte of the header CRC and the last byte is the low byte of the data CRC.
    // Flipping one bit makes the stored CRC differ while the covered fields stay as they were.
    Bytes badHeaderCrc = with(6, good[6] ^ 1);
    Bytes badDataCrc = with(good.size() - 1, good.back() ^ 1);
    // Length byte 4: no get/set id; the data CRC covers category and function id.
    Bytes lengthFour{1, 5, 1, 0, 4};
    // Both CRCs match their bytes, so this reply passes the earlier checks and is stopped by the
    // missing get/set id.
    AppendCrc(lengthFour, 0);
    lengthFour.push_back(7);
    lengthFour.push_back(0x12);
    AppendCrc(lengthFour, 7);

    const std::string unrecognised =
        "The device did not recognize the requested category/function.";
    // A sequence byte with its top bit set carries a device status: 0x80 and 0x81 have their own
    // results, and 0x9A goes into the message as hex. Without that bit, as in 0x1C, it is a plain
    // mismatch. Category and function are printed in decimal, so 0x12 reads 18. Retry is expected
    // for a zero-filled reply and for a differing sequence, source, category or function, but not
    // for the other errors. The echo check includes the size, so 2A 00 does not match a written
    // 2A.
    const std::vector<StepCase> cases{
        {"void", ReadRequest(), Bytes(64, 0), "ErrorVoidReply",
         "The device returned a zero-filled buffer.", true},
        {"version", ReadRequest(), with(0, 2), "ErrorUnknownVersion",
         "Protocol version mismatch between host (1 and device (2).", false},
        {"nak", ReadRequest(), with(1, 0x80), "ErrorNAK",
         "The device did not recognize the request destination.", false},
        {"device crc", ReadRequest(), with(1, 0x81), "ErrorCrcData",
         "The device determined our payload to be corrupt.", false},
        {"device error", ReadRequest(), with(1, 0x9A), "ErrorDeviceError",
         "The device returned an unknown error code.9a", false},
        {"sequence", ReadRequest(), with(1, 0x1C), "ErrorSequenceNumber",
         "The sequence number returned by device (1cdid not match the host sequence number (5).",
         true},
        {"source", ReadRequest(), with(2, 0x2B), "ErrorSrcDestMismatch",
         "The source returned from device (2bdid not match the host destination (1).", true},
        {"header crc", ReadRequest(), badHeaderCrc, "ErrorCrcHeader",
         "The device returned a header we deem to be corrupt.", false},
        {"invalid length", ReadRequest(), Frame(1, 5, 1, 0, 7, 0x12, '=', {}, 2),
         "ErrorInvalidLength", "The device returned an invalid data length.", false},
        {"category", ReadRequest(), Frame(1, 5, 1, 0, 8, 0x12, '=', {0x2A}),
         "ErrorUnknownCategoryId", "The device does not support this CategoryId 7", true},
        {"function", ReadRequest(), Frame(1, 5, 1, 0, 7, 0x13, '=', {0x2A}),
         "ErrorUnknownSupportedFunction", "The device does not support this FunctionId 18", true},
        {"no get/set id", ReadRequest(), lengthFour, "ErrorUnrecognizedCategoryOrFunction",
         unrecognised, false},
        {"get/set id", ReadRequest(), Frame(1, 5, 1, 0, 7, 0x12, '?', {0x2A}),
         "ErrorUnrecognizedGetSetIdentifier", "The device returned an invalid get/set identifier.",
         false},
        {"write answered empty", WriteRequest("speaker_volume"),
         Frame(1, 5, 1, 0, 7, 0x12, '=', {}), "ErrorUnrecognizedCategoryOrFunction", unrecognised,
         false},
        {"data crc", ReadRequest(), badDataCrc, "ErrorCrcData",
         "The device returned payload data we deem to be corrupt.", false},
        {"out of range", WriteRequest("speaker_volume", {0x2B}), good, "ErrorOutOfRange",
         "The payload value is out of device allowable range.", false},
        {"longer echo", WriteRequest("speaker_volume", {0x2A}),
         Frame(1, 5, 1, 0, 7, 0x12, '=', {0x2A, 0}), "ErrorOutOfRange",
         "The payload value is out of device allowable range.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ParseResult result = c.request->ParseReply(Read(c.reply));
        EXPECT_EQ(result.protocol, 0);
        EXPECT_FALSE(result.success);
        EXPECT_TRUE(result.error);
        EXPECT_EQ(result.statusName, c.statusName);
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(result.retry, c.retry);
        // A failed result hands over no payload, even when the reply carried one, as the out of
        // range case does with 0x2A.
        EXPECT_TRUE(result.payload.empty());
    }
}

TEST(ConfigurationPacket, NullOrForeignReplyIsRejected) {
    // A missing reply is treated like a zero-filled one, so the caller may try again. A reply of
    // the wrong class, further down, must not be retried.
    ParseResult none = ReadRequest()->ParseReply(nullptr);
    EXPECT_EQ(none.statusName, "ErrorVoidReply");
    EXPECT_TRUE(none.retry);
    EXPECT_TRUE(none.error);

    // A reply of another packet class is rejected, not misread.
    auto other = zelkor::protocol::pjp::Packet::FromBytes(
        MakeSharedBytes({0xCC, 0, 0, 5, 1, 5, 1, 0x80, 0, 7, 0x12}));
    ParseResult foreign = ReadRequest()->ParseReply(other);
    EXPECT_FALSE(foreign.success);
    EXPECT_TRUE(foreign.error);
    EXPECT_FALSE(foreign.retry);
    EXPECT_EQ(foreign.statusName, "ErrorBadParseTarget");
}

TEST(ConfigurationPacket, ReplyWithLengthZeroReadsAsIdsZero) {
    Bytes reply{1, 5, 1, 0, 0};
    AppendCrc(reply, 0);
    // The version and sequence bytes are not zero, so the padded report does not count as void and
    // goes on to the later checks.
    reply.resize(63, 0);
    struct Case {
        std::uint8_t category, function;
        const char* statusName;
        bool retry;
    };
    // Length 0 passes the length check, unlike length 2, and leaves the ids at zero. Category 7
    // then differs at once, category 0 with function 0x12 differs at the function, and 0 with 0
    // matches both and fails on the missing get/set id.
    for (const Case& c : {Case{7, 0x12, "ErrorUnknownCategoryId", true},
                          Case{0, 0x12, "ErrorUnknownSupportedFunction", true},
                          Case{0, 0, "ErrorUnrecognizedCategoryOrFunction", false}}) {
        auto request = Packet::MakeRequest(1, 5, 0, 1, c.category, c.function, nullptr, "", {});
        ParseResult result = request->ParseReply(Read(reply));
        EXPECT_EQ(result.statusName, c.statusName);
        EXPECT_EQ(result.retry, c.retry);
    }
}

TEST(ConfigurationPacket, WritesWhoseEchoMayDiffer) {
    // The requests write the default 0x2A and the device echoes 0x77, so success depends on the
    // name alone.
    const Bytes differentEcho = Frame(1, 5, 1, 0, 7, 0x12, '=', {0x77});
    for (const char* name : {"real_time_clock", "room_dimensions_internal", "bar_2_info",
                             "pod_0_info_calibrated", "x_room_dimensions_internal_y"}) {
        ParseResult result = WriteRequest(name)->ParseReply(Read(differentEcho));
        EXPECT_TRUE(result.success) << name;
        // The result holds the value from the device, not the one that was written.
        EXPECT_EQ(result.payload, Bytes{0x77}) << name;
    }
    // These names come close to the accepted ones. The clock name must match as a whole, whereas
    // room_dimensions_internal may stand anywhere in the name. A name with bar or pod also needs
    // info, and info alone is not enough.
    for (const char* name :
         {"speaker_volume", "real_time_clock_2", "bar_2", "camera_info", "pod_0_calibrated"}) {
        ParseResult result = WriteRequest(name)->ParseReply(Read(differentEcho));
        EXPECT_EQ(result.statusName, "ErrorOutOfRange") << name;
    }
    // The same echo succeeds for every name.
    EXPECT_TRUE(WriteRequest("speaker_volume")
                    ->ParseReply(Read(Frame(1, 5, 1, 0, 7, 0x12, '=', {0x2A})))
                    .success);
}

}  // namespace configuration_packet_test
}  // namespace
