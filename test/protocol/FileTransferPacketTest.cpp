/*
 * Checks the packets for file transfer, firmware load and firmware version, from their byte layout
 * to the judgement of a reply. A file transfer packet has a seven-byte header of kind, command,
 * file id, argument and length, with two-byte values high byte first, followed by the payload.
 * Requests are built directly, replies are parsed with FromBytes, and ParseReply combines the two
 * into success, error and retry flags. Tables of cases pin which pairs are accepted, which ask for
 * another try and after what delay.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/ConfigurationPacket.h"
#include "protocol/FileTransferPacket.h"
#include "protocol/FirmwarePackets.h"

namespace {
namespace file_transfer_packet_test {

using zelkor::Bytes;
using zelkor::MakeSharedBytes;
using zelkor::protocol::ParseResult;
using zelkor::protocol::file_transfer::Packet;
namespace firmware_load = zelkor::protocol::firmware_load;
namespace firmware_version = zelkor::protocol::firmware_version;

std::shared_ptr<Packet> Read(Bytes bytes) {
    return Packet::FromBytes(MakeSharedBytes(std::move(bytes)));
}

// A reply header of the given kind followed by a payload, padded to the 63 bytes of a report.
Bytes ReplyBytes(std::uint8_t kind, std::uint16_t command, std::uint8_t length,
                 const Bytes& payload) {
    // The length byte is passed apart from the payload, so a case can make them disagree. The
    // payload is copied without a size check and must not exceed the 56 bytes left after the
    // header.
    Bytes bytes(63, 0);
    const Bytes header{kind,
                       static_cast<std::uint8_t>(command >> 8),
                       static_cast<std::uint8_t>(command & 0xFF),
                       0x0A,
                       0x02,
                       0x00,
                       length};
    std::copy(header.begin(), header.end(), bytes.begin());
    std::copy(payload.begin(), payload.end(), bytes.begin() + 7);
    return bytes;
}

// The command field is always 0 here, so a status byte gets its meaning from the command of the
// request that it is checked against.
std::shared_ptr<Packet> Status(std::uint8_t kind, std::uint8_t status) {
    return Read(ReplyBytes(kind, 0, 1, {status}));
}

TEST(FileTransferPacket, RequestsAreByteExact) {
    struct Case {
        std::uint8_t kind;
        std::uint16_t command, fileId;
        std::uint8_t argument;
        Bytes payload;
        Bytes expected;
    };
    // In the second case command 0x0100 becomes 01 00, file id 0x1234 becomes 12 34, then come
    // argument 01, length 02 and the two payload bytes. An empty payload still sends its length
    // byte 00.
    const std::vector<Case> cases{
        {1, 0x0500, 0x0A02, 0, {}, {0x01, 0x05, 0x00, 0x0A, 0x02, 0x00, 0x00}},
        {1,
         0x0100,
         0x1234,
         1,
         {0x10, 0x20},
         {0x01, 0x01, 0x00, 0x12, 0x34, 0x01, 0x02, 0x10, 0x20}},
        {0, 0x0000, 0x0A02, 0x37, {0xEE}, {0x00, 0x00, 0x00, 0x0A, 0x02, 0x37, 0x01, 0xEE}},
        {3, 0x0100, 0x0000, 0, {}, {0x03, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        Packet packet(c.kind, c.command, c.fileId, c.argument, MakeSharedBytes(c.payload));
        EXPECT_EQ(*packet.WireBytes(), c.expected);
        EXPECT_EQ(packet.Kind(), c.kind);
        EXPECT_EQ(packet.Command(), c.command);
        EXPECT_EQ(packet.FileId(), c.fileId);
        EXPECT_EQ(packet.Argument(), c.argument);
        EXPECT_EQ(*packet.Payload(), c.payload);
        // This format has no category or get/set id, so both read as 0.
        EXPECT_EQ(packet.CategoryId(), 0);
        EXPECT_EQ(packet.GetSetId(), 0);
    }
    // A 56-byte data frame fills a report with its report id; 300 bytes give length byte 44.
    Packet frame(0, 0, 0x0A02, 3, MakeSharedBytes(Bytes(56, 0x11)));
    EXPECT_EQ(frame.WireBytes()->size(), 63u);
    Packet big(0, 0, 0x0A02, 3, MakeSharedBytes(Bytes(300, 0x22)));
    // The length byte keeps the low eight bits, 300 - 256 = 44, and PayloadLength reports the same
    // number. The wire bytes still hold the seven header bytes and all 300 payload bytes.
    EXPECT_EQ(big.WireBytes()->at(6), 44);
    EXPECT_EQ(big.WireBytes()->size(), 307u);
    EXPECT_EQ(big.PayloadLength(), 44);
}

TEST(FileTransferPacket, FromBytes) {
    // A length byte of 0 does not mean an empty payload when parsing: the byte after the header is
    // taken as a single status byte, here 0x33.
    auto lengthZero = Read({0x02, 0x00, 0x00, 0x0A, 0x02, 0x00, 0x00, 0x33});
    EXPECT_EQ(lengthZero->Kind(), 2);
    EXPECT_EQ(lengthZero->FileId(), 0x0A02);
    EXPECT_EQ(lengthZero->PayloadLength(), 1);
    EXPECT_EQ(*lengthZero->Payload(), Bytes{0x33});

    // Status 0x80 or 0x81 can stand in the length position itself. It then becomes the payload,
    // while PayloadLength stays 0, and it is not taken as a count of 128 or 129 bytes.
    for (std::uint8_t status : {0x80, 0x81}) {
        auto packet = Read(ReplyBytes(3, 0, status, {}));
        EXPECT_EQ(packet->PayloadLength(), 0);
        EXPECT_EQ(*packet->Payload(), Bytes{status});
    }
    auto three = Read(ReplyBytes(1, 0x0500, 3, {8, 9, 10}));
    EXPECT_EQ(*three->Payload(), (Bytes{8, 9, 10}));
    EXPECT_EQ(three->Command(), 0x0500);
    // The payload is cut to the length byte, but the wire bytes keep the padding.
    EXPECT_EQ(three->WireBytes()->size(), 63u);

    // Round trip of a request.
    Packet request(1, 0x0700, 0x0304, 1, MakeSharedBytes({0x41, 0x42}));
    auto back = Packet::FromBytes(request.WireBytes());
    // This compares pointers, so parsing has to share the buffer and not copy it.
    EXPECT_EQ(back->WireBytes(), request.WireBytes());
    EXPECT_EQ(back->Kind(), 1);
    EXPECT_EQ(back->Command(), 0x0700);
    EXPECT_EQ(back->FileId(), 0x0304);
    EXPECT_EQ(back->Argument(), 1);
    EXPECT_EQ(*back->Payload(), (Bytes{0x41, 0x42}));
}

TEST(FileTransferPacket, ShortHeaderThrows) {
    // Six bytes stop just before the length byte, which the header needs.
    EXPECT_THROW(Read({1, 5, 0, 0x0A, 2, 0}), std::out_of_range);
    EXPECT_THROW(Read({}), std::out_of_range);
    EXPECT_THROW(Packet::FromBytes(nullptr), std::out_of_range);
    // Pins the exact text, because the same message is printed and handed to the caller when a
    // payload is too short.
    try {
        Read({1});
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid vector subscript");
    }
}

// A short payload is handled differently from a short header: FromBytes does not throw but prints
// the error, leaves the payload empty and keeps the message for ParseReply. The first case claims
// nine bytes and holds two, the second claims 255 and holds none.
TEST(FileTransferPacket, PayloadBeyondTheBytesIsRefused) {
    // The length byte claims more than the bytes hold; a length byte 0 without its status byte.
    for (const Bytes& bytes : {Bytes{1, 5, 0, 0x0A, 2, 0, 9, 8, 8},
                               Bytes{1, 5, 0, 0x0A, 2, 0, 0xFF}, Bytes{2, 0, 0, 0x0A, 2, 0, 0}}) {
        // The capture encloses just the parsing, so the output compared below comes from Read
        // alone.
        testing::internal::CaptureStdout();
        auto packet = Read(bytes);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, "payload from buffer error: invalid vector subscript\n");
        EXPECT_TRUE(packet->Payload()->empty());

        // The third reply has kind 2 while this request has kind 1, yet the result names the
        // subscript error. The stored payload error therefore takes precedence over the comparison
        // of kinds.
        Packet close(1, 0x0500, 0x0A02, 0, nullptr);
        ParseResult result = close.ParseReply(packet);
        EXPECT_TRUE(result.error);
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.statusName, "ErrorBadParseTarget");
        EXPECT_EQ(result.message, "invalid vector subscript");
    }
}

// The reply is held by its base class, so a case can also use a null pointer or a packet of
// another family.
struct CheckCase {
    const char* label;
    std::shared_ptr<Packet> request;
    std::shared_ptr<zelkor::protocol::Packet> reply;
    bool success, error, retry;
    std::uint8_t statusByte;
    std::int64_t retryDelay;
    std::string statusName, message;
    Bytes payload;
};

TEST(FileTransferPacket, EveryStepOfTheReplyCheck) {
    auto command = [](std::uint16_t code) {
        return std::make_shared<Packet>(1, code, 0x0A02, 0, nullptr);
    };
    // Kind 3 requests use file id 0, the other kinds the same id as the replies.
    auto ofKind = [](std::uint8_t kind, std::uint16_t code = 0) {
        return std::make_shared<Packet>(kind, code, kind == 3 ? 0 : 0x0A02, 0, nullptr);
    };
    // Expected when no rule fits the pair: a kind 2 request with a command other than 0, differing
    // kinds, or a reply of another class.
    const std::string fell = "Packet combination fell through.";
    // Kind 0 replies are judged by their command, 0x0100 for accepted and 0x0200 for rejected.
    // Kind 1 requests expect one status each: 0x0100 needs 1, 0x0200 needs 2, 0x0400 needs 6,
    // 0x0500 needs 8 and 0x0700 needs 14. The same status 8 thus completes 0x0500 but fails
    // 0x0100. Status 0xFF asks for a retry after 15 and 0x0A after 200, and other mismatches end
    // with the received status in statusByte. Success reports 200 there, except for an accepted
    // frame, which reports 0.
    const std::vector<CheckCase> cases{
        {"void", command(0x0500), Read(Bytes(63, 0)), false, true, true, 11, 500, "", "", {}},
        {"null", command(0x0500), nullptr, false, true, true, 11, 500, "", "", {}},
        {"frame accepted",
         ofKind(0),
         Read(ReplyBytes(0, 0x0100, 0, {0})),
         true,
         false,
         false,
         0,
         0,
         "",
         "",
         {}},
        {"frame rejected",
         ofKind(0),
         Read(ReplyBytes(0, 0x0200, 0, {0})),
         false,
         true,
         false,
         13,
         0,
         "",
         "",
         {}},
        {"open write", command(0x0100), Status(1, 1), true, false, false, 200, 0, "", "", {}},
        {"open read", command(0x0200), Status(1, 2), true, false, false, 200, 0, "", "", {}},
        {"commit", command(0x0400), Status(1, 6), true, false, false, 200, 0, "", "", {}},
        {"close", command(0x0500), Status(1, 8), true, false, false, 200, 0, "", "", {}},
        {"delete", command(0x0700), Status(1, 14), true, false, false, 200, 0, "", "", {}},
        {"close busy", command(0x0500), Status(1, 0xFF), false, true, true, 0xFF, 15, "", "", {}},
        {"close wait", command(0x0500), Status(1, 0x0A), false, true, true, 0x0A, 200, "", "", {}},
        {"close refused", command(0x0500), Status(1, 0x07), false, true, false, 7, 0, "", "", {}},
        {"cancel never matches",
         command(0x0800),
         Status(1, 0),
         false,
         true,
         false,
         0,
         0,
         "",
         "",
         {}},
        {"ack of another command",
         command(0x0100),
         Status(1, 8),
         false,
         true,
         false,
         8,
         0,
         "",
         "",
         {}},
        {"file status", ofKind(2), Status(2, 0x05), true, false, false, 200, 0, "", "", {}},
        {"file status other command",
         ofKind(2, 0x0100),
         Status(2, 0x05),
         false,
         true,
         false,
         0,
         0,
         "ErrorBadParseTarget",
         fell,
         {}},
        {"idle",
         ofKind(3),
         Read(ReplyBytes(3, 0, 0x80, {})),
         true,
         false,
         false,
         200,
         0,
         "Idle",
         "",
         {0x80}},
        {"in progress",
         ofKind(3),
         Status(3, 0x01),
         true,
         false,
         false,
         200,
         0,
         "In progress",
         "",
         {0x01}},
        {"kind mismatch",
         ofKind(2),
         Status(3, 0x80),
         false,
         true,
         false,
         0,
         0,
         "ErrorBadParseTarget",
         fell,
         {}},
        {"foreign reply",
         command(0x0500),
         zelkor::protocol::configuration::Packet::MakeRequest(1, 1, 0, 1, 1, 1, nullptr, "", {}),
         false,
         true,
         false,
         0,
         0,
         "ErrorBadParseTarget",
         fell,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ParseResult result = c.request->ParseReply(c.reply);
        EXPECT_EQ(result.protocol, 1);
        EXPECT_EQ(result.success, c.success);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.retry, c.retry);
        EXPECT_EQ(result.statusByte, c.statusByte);
        EXPECT_EQ(result.retryDelay, c.retryDelay);
        EXPECT_EQ(result.statusName, c.statusName);
        EXPECT_EQ(result.message, c.message);
        // Among these cases just the two accepted kind 3 replies hand over their status as
        // payload.
        EXPECT_EQ(result.payload, c.payload);
    }
}

// Kind, command, file id and argument decide. Length byte 5 and its payload do not stop the first
// packet from being void, while argument 1 in the second does.
TEST(FileTransferPacket, VoidLooksAtHeaderFieldsOnly) {
    EXPECT_TRUE(Read({0, 0, 0, 0, 0, 0, 5, 1, 2, 3, 4, 5})->IsVoid());
    EXPECT_FALSE(Read({0, 0, 0, 0, 0, 1, 0, 0})->IsVoid());
    EXPECT_FALSE(Packet(1, 0, 0, 0, nullptr).IsVoid());
}

TEST(FirmwareLoad, CommandPacketReadsItsHeaderBack) {
    // Eleven bytes with length 3 leave the last one, 0xD, outside the payload.
    auto bytes = MakeSharedBytes({0x01, 0x02, 0x00, 0x12, 0x34, 0x07, 0x03, 0xA, 0xB, 0xC, 0xD});
    firmware_load::CommandPacket withPayload(bytes, true);
    EXPECT_EQ(withPayload.WireBytes(), bytes);
    EXPECT_EQ(withPayload.Kind(), 1);
    EXPECT_EQ(withPayload.Command(), 0x0200);
    EXPECT_EQ(withPayload.FileId(), 0x1234);
    EXPECT_EQ(withPayload.Argument(), 7);
    EXPECT_EQ(withPayload.PayloadLength(), 3);
    EXPECT_EQ(*withPayload.Payload(), (Bytes{0xA, 0xB, 0xC}));
    EXPECT_FALSE(withPayload.IsVoid());

    // With false the packet ends after the argument, so six bytes are enough and no length byte is
    // read. With true a seventh byte is required, which is why the same six bytes throw further
    // down.
    firmware_load::CommandPacket without(MakeSharedBytes({0, 0, 0, 0, 0, 0}), false);
    EXPECT_EQ(without.PayloadLength(), 0);
    EXPECT_TRUE(without.Payload()->empty());
    // A command packet is not void even when its bytes are zero, unlike a file transfer packet.
    EXPECT_FALSE(without.IsVoid());

    EXPECT_THROW(firmware_load::CommandPacket(MakeSharedBytes({0, 0, 0, 0, 0}), false),
                 std::out_of_range);
    EXPECT_THROW(firmware_load::CommandPacket(MakeSharedBytes({0, 0, 0, 0, 0, 0}), true),
                 std::out_of_range);
    EXPECT_THROW(firmware_load::CommandPacket(nullptr, false), std::out_of_range);
    // A length byte that promises more payload than the bytes hold.
    EXPECT_THROW(firmware_load::CommandPacket(MakeSharedBytes({0, 1, 0, 0, 0, 0, 5, 1, 2}), true),
                 std::out_of_range);
}

TEST(FirmwareLoad, ReplyPacket) {
    auto reply = firmware_load::ReplyPacket::FromBytes(MakeSharedBytes({0x03, 0x99}));
    // The kind is the first byte, so one byte is the least that a reply needs. An empty buffer has
    // to throw.
    EXPECT_EQ(reply->Kind(), 3);
    EXPECT_EQ(*reply->WireBytes(), (Bytes{0x03, 0x99}));
    EXPECT_FALSE(reply->IsVoid());
    EXPECT_THROW(firmware_load::ReplyPacket::FromBytes(MakeSharedBytes()), std::out_of_range);
    EXPECT_THROW(firmware_load::ReplyPacket::FromBytes(nullptr), std::exception);

    // The argument is a valid reply, so the error comes from calling ParseReply on a reply and not
    // from what was passed in.
    ParseResult own = reply->ParseReply(reply);
    EXPECT_FALSE(own.success);
    EXPECT_TRUE(own.error);
    EXPECT_EQ(own.statusName, "ErrorBadParseTarget");
    EXPECT_EQ(own.message, "Reply packets do not receive replies.");
}

// Kind 0 is an error that may be retried. Any other kind here counts as success, and retry then
// tells the caller to ask again: command 0x0000 is finished by kind 1, 0x0100 by 2, 0x0200 by 3 or
// 4 and 0x0500 by 1. Kind 2 thus ends 0x0100 but gives success with retry for 0x0000. The delay is
// 100, or 1000 for 0x0200 with kind 2. Command 0x0300 ends with both kinds tried.
TEST(FirmwareLoad, EveryStepOfTheReplyCheck) {
    struct Case {
        std::uint16_t command;
        std::uint8_t kind;
        bool success, error, retry;
        std::uint8_t statusByte;
        std::int64_t retryDelay;
    };
    const std::vector<Case> cases{
        {0x0000, 0, false, true, true, 0, 100},     {0x0200, 0, false, true, true, 0, 100},
        {0x0000, 1, true, false, false, 200, 0},    {0x0000, 2, true, false, true, 200, 100},
        {0x0100, 2, true, false, false, 200, 0},    {0x0100, 1, true, false, true, 200, 100},
        {0x0200, 3, true, false, false, 200, 0},    {0x0200, 4, true, false, false, 200, 0},
        {0x0200, 2, true, false, true, 200, 1000},  {0x0500, 1, true, false, false, 200, 0},
        {0x0500, 3, true, false, true, 200, 100},   {0x0300, 9, true, false, false, 200, 0},
        {0x0300, 0x68, true, false, false, 200, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "command " << c.command << " kind " << int(c.kind));
        firmware_load::CommandPacket request(
            MakeSharedBytes({0x01, static_cast<std::uint8_t>(c.command >> 8),
                             static_cast<std::uint8_t>(c.command & 0xFF), 0, 0, 0}),
            false);
        ParseResult result =
            request.ParseReply(firmware_load::ReplyPacket::FromBytes(MakeSharedBytes({c.kind, 0})));
        EXPECT_EQ(result.protocol, 2);
        EXPECT_EQ(result.success, c.success);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.retry, c.retry);
        EXPECT_EQ(result.statusByte, c.statusByte);
        EXPECT_EQ(result.retryDelay, c.retryDelay);
        EXPECT_TRUE(result.message.empty());
    }
    firmware_load::CommandPacket request(MakeSharedBytes({1, 0, 0, 0, 0, 0}), false);
    // A missing reply gives the same result as kind 0: an error with a retry after 100.
    ParseResult none = request.ParseReply(nullptr);
    EXPECT_TRUE(none.error);
    EXPECT_TRUE(none.retry);
    EXPECT_EQ(none.retryDelay, 100);
    // This packet has kind 1, which the table accepts for command 0. The error shows that the
    // class of the reply is checked and not just its kind.
    ParseResult foreign = request.ParseReply(std::make_shared<Packet>(1, 0, 0, 0, nullptr));
    EXPECT_TRUE(foreign.error);
    EXPECT_FALSE(foreign.success);
}

// These packets do not interpret anything. Received keeps the bytes given to FromBytes, while
// WireBytes stays empty for request and reply alike.
TEST(FirmwareVersion, ReplyHandsOverAllReceivedBytes) {
    Bytes report(64, 0);
    report[0] = 0x67;
    report[1] = 0x02;
    // A value in the last byte shows that the report is passed on at its full 64 bytes.
    report[63] = 0x7E;
    auto reply = firmware_version::Packet::FromBytes(MakeSharedBytes(report));
    EXPECT_TRUE(reply->WireBytes()->empty());
    EXPECT_EQ(*reply->Received(), report);
    EXPECT_FALSE(reply->IsVoid());

    auto request = firmware_version::Packet::FromBytes(MakeSharedBytes());
    EXPECT_TRUE(request->WireBytes()->empty());
    ParseResult result = request->ParseReply(reply);
    EXPECT_TRUE(result.success);
    EXPECT_FALSE(result.error);
    EXPECT_EQ(result.payload, report);

    // Without a reply the result is a failure with an empty payload. FromBytes itself accepts null
    // and gives empty received bytes, whereas the firmware load reply throws.
    ParseResult none = request->ParseReply(nullptr);
    EXPECT_FALSE(none.success);
    EXPECT_TRUE(none.payload.empty());
    EXPECT_TRUE(firmware_version::Packet::FromBytes(nullptr)->Received()->empty());
}

}  // namespace file_transfer_packet_test
}  // namespace
