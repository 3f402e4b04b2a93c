/*
 * Checks how a request judges the packet that answers it, and how a received packet judges itself
 * when there is no request to compare with. Helpers build requests and replies with matching
 * sequence numbers, and two expectation functions compare a whole parse result, so a test states
 * only what departs from the usual. The order of the checks shows in the failure names: several
 * replies carry more than one fault, and the name tells which one was tested first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/FileTransferPacket.h"
#include "protocol/PjpPacket.h"

namespace {
namespace pjp_reply_test {

using zelkor::Bytes;
using zelkor::MakeSharedBytes;
using zelkor::protocol::ParseResult;
using zelkor::protocol::pjp::DeviceErrorTable;
using zelkor::protocol::pjp::Packet;

std::shared_ptr<Packet> Read(Bytes bytes) {
    return Packet::FromBytes(MakeSharedBytes(std::move(bytes)));
}

// The read request CC 00 05 00 01 05 01 50 00 12 34.
std::shared_ptr<Packet> ReadRequest(std::uint32_t token = 0) {
    // Sequence 5 matches the default echo in Reply(), so a test that leaves both alone passes the
    // sequence check.
    return Packet::MakeTagged(64, 0, 5, 0, 0x12, 0x34, '?', token, nullptr, "prop", {}, false);
}

// A reply with one message: header byte 0, payload, version 0, sequence echo 5.
Bytes Reply(std::uint8_t flags, const Bytes& payload, std::uint8_t echo = 5) {
    // The payload starts at index 11 of a 64-byte buffer, so it may have at most 53 bytes. The
    // size goes into the low length byte only, and the length field is the size plus 5 for the
    // count and message header.
    Bytes bytes(64, 0);  // as a HID report brings it
    const Bytes header{0xCC, 0x00,  0x00,
                       echo, 0x01,  static_cast<std::uint8_t>(payload.size() + 5),
                       0x01, flags, static_cast<std::uint8_t>(payload.size()),
                       0x12, 0x34};
    std::copy(header.begin(), header.end(), bytes.begin());
    std::copy(payload.begin(), payload.end(), bytes.begin() + 11);
    return bytes;
}

// The defaults describe a plain failure: no retry, no delay and status 0xFF. The data buffer is
// left to the caller, because a refused block transfer can still carry one.
void ExpectFailure(const ParseResult& result, const std::string& name, const std::string& message,
                   bool retry = false, std::int64_t delay = 0, std::uint8_t status = 0xFF) {
    EXPECT_EQ(result.protocol, 3);
    EXPECT_FALSE(result.success);
    EXPECT_TRUE(result.error);
    EXPECT_EQ(result.statusName, name);
    EXPECT_EQ(result.message, message);
    EXPECT_EQ(result.retry, retry);
    EXPECT_EQ(result.retryDelay, delay);
    EXPECT_EQ(result.statusByte, status);
    EXPECT_TRUE(result.payload.empty());
}

// Status 200 is expected on success for tagged and block replies alike. The data buffer is not
// compared here, so block tests check it afterwards.
void ExpectSuccess(const ParseResult& result, const Bytes& payload) {
    EXPECT_EQ(result.protocol, 3);
    EXPECT_TRUE(result.success);
    EXPECT_FALSE(result.error);
    EXPECT_FALSE(result.retry);
    EXPECT_EQ(result.statusName, "Success");
    EXPECT_TRUE(result.message.empty());
    EXPECT_EQ(result.statusByte, 200);
    EXPECT_EQ(result.payload, payload);
}

const char* const kVoid = "The device response timed out or returned a void buffer.";
const char* const kInvalid = "The device response is not a valid PJP packet.";
const char* const kNotImplemented = "Parsing this type of response is not yet implemented.";

TEST(PjpReply, ExampleReplyAndItsVariants) {
    Bytes reply{0xCC, 0x00, 0x00, 0x05, 0x01, 0x07, 0x01, 0xA0, 0x02, 0x12, 0x34, 0x05, 0x00};
    ExpectSuccess(ReadRequest()->ParseReply(Read(reply)), {0x05, 0x00});

    Bytes wrongEcho = reply;
    // Byte 3 is the echo of the host's sequence. A mismatch asks for a retry without delay, while
    // a wrong version is final.
    wrongEcho[3] = 6;
    ExpectFailure(ReadRequest()->ParseReply(Read(wrongEcho)), "ErrorSequenceNumber",
                  "Sequence mismatch between host (5) and device (6).", true);
    // A request with a token accepts any echo.
    ExpectSuccess(ReadRequest(0x01020304)->ParseReply(Read(wrongEcho)), {0x05, 0x00});

    Bytes wrongVersion = reply;
    wrongVersion[1] = 1;
    ExpectFailure(ReadRequest()->ParseReply(Read(wrongVersion)), "ErrorUnknownVersion",
                  "Protocol version mismatch between host (0) and device (1).");
}

TEST(PjpReply, VoidMissingAndInvalidReplies) {
    ExpectFailure(ReadRequest()->ParseReply(nullptr), "ErrorVoidReply", kVoid, true, 50);
    // A zeroed report is a valid packet with no sections, so the void test has to come before the
    // others to give this name and the retry after 50.
    ExpectFailure(ReadRequest()->ParseReply(Read(Bytes(64, 0))), "ErrorVoidReply", kVoid, true, 50);
    ExpectFailure(ReadRequest()->ParseReply(Read({})), "ErrorVoidReply", kVoid, true, 50);
    // Declared length one too large.
    Bytes bad = Reply(0x80, {1});
    // The echo is still right, so the length alone makes this reply fail, and unlike a void one it
    // is not retried.
    bad[5] += 1;
    ExpectFailure(ReadRequest()->ParseReply(Read(bad)), "ErrorParsingPJPReply", kInvalid);
    // A reply of another packet class.
    auto other =
        std::make_shared<zelkor::protocol::file_transfer::Packet>(1, 0x0500, 1, 0, nullptr);
    ExpectFailure(ReadRequest()->ParseReply(other), "ErrorParsingPJPReply", kInvalid);
}

TEST(PjpReply, TaggedReplySteps) {
    // In the message flags 0x80 marks a reply and 0x40 an error; 0x20 changes nothing here.
    // Without either mark the message is refused even though its payload is well formed.
    ExpectSuccess(ReadRequest()->ParseReply(Read(Reply(0x80, {5, 0}))), {5, 0});
    ExpectSuccess(ReadRequest()->ParseReply(Read(Reply(0xA0, {}))), {});
    ExpectFailure(ReadRequest()->ParseReply(Read(Reply(0x00, {5, 0}))), "ErrorDeviceError",
                  "The device returned an invalid response.");
    ExpectFailure(ReadRequest()->ParseReply(Read(Reply(0xC0, {8}))), "ErrorDeviceError",
                  "The device returned the error code: 8 (ECATID - Error: invalid Category ID).",
                  false, 0, 8);
    // 0x30 is 48, a code with no entry in the table, so the message ends after the number. The
    // status byte still carries the raw code.
    ExpectFailure(ReadRequest()->ParseReply(Read(Reply(0xC0, {0x30}))), "ErrorDeviceError",
                  "The device returned the error code: 48.", false, 0, 0x30);
    // An error flag without a code: a failure without name or message.
    ExpectFailure(ReadRequest()->ParseReply(Read(Reply(0xC0, {}))), "", "");

    // No message, and two messages (even when the first is fine).
    ExpectFailure(ReadRequest()->ParseReply(Read({0xCC, 0, 0, 5, 0x01, 0x01, 0x00})),
                  "ErrorInvalidTaggedMessage", "Missing tagged message.");
    // Length 9 is the count byte plus two messages of four bytes, so the packet is valid and fails
    // only because it holds two messages.
    Bytes two{0xCC, 0, 0, 5, 0x01, 0x09, 0x02, 0x80, 0x00, 0x12, 0x34, 0x80, 0x00, 0x12, 0x35};
    ExpectFailure(ReadRequest()->ParseReply(Read(two)), "ErrorInvalidTaggedMessage",
                  "Multiple tagged messages reply - parsing not implemented!");

    // Neither tagged messages nor a block transfer.
    ExpectFailure(ReadRequest()->ParseReply(Read({0xCC, 0, 0, 5, 0x08, 0x01, 0x00})),
                  "ErrorParsingPJPReply", kNotImplemented);
}

TEST(PjpReply, DeviceErrorTable) {
    const auto& table = DeviceErrorTable();
    ASSERT_EQ(table.size(), 17u);
    EXPECT_EQ(table.at(0), "OK - Success");
    EXPECT_EQ(table.at(7), "ETOKEN - Error: token error");
    EXPECT_EQ(table.at(16),
              "EPROCESSING - Error: we experienced an error while trying to process opcode");
    // Code 0 takes the error path as well: the flag decides, not the code, so the text of entry 0
    // appears inside a failure message.
    for (int code = 0; code <= 16; ++code) {
        auto result =
            ReadRequest()->ParseReply(Read(Reply(0xC0, {static_cast<std::uint8_t>(code)})));
        EXPECT_EQ(result.message, "The device returned the error code: " + std::to_string(code) +
                                      " (" + table.at(code) + ").");
        EXPECT_EQ(result.statusByte, code);
    }
    // 17 is the first code past the table's end.
    EXPECT_EQ(ReadRequest()->ParseReply(Read(Reply(0xC0, {17}))).message,
              "The device returned the error code: 17.");
}

std::shared_ptr<Packet> BlockPacket(bool reply, bool requestFlag, bool nak, std::uint8_t direction,
                                    Bytes payload, std::uint8_t echo = 0) {
    const std::uint16_t stream = 0xAD2E;
    // Requests carry sequence 7 and replies carry 0, so a reply has to pass echo 7 to be matched.
    // The default echo 0 suits the checks that have no request.
    return Packet::MakeBlockTransfer(
        64, 0, reply ? 0 : 7, echo, zelkor::protocol::pjp::kBlockTransferXfer, 3, direction,
        requestFlag, &stream, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
        MakeSharedBytes(std::move(payload)), "bt", reply, nak);
}

std::shared_ptr<Packet> Reread(const std::shared_ptr<Packet>& packet, int headerXor = 0) {
    Bytes bytes = *packet->WireBytes();
    // Byte 6 is the block header as long as the packet length fits one byte. The flip is made on a
    // copy and produces bit patterns the factory does not write.
    bytes[6] ^= static_cast<std::uint8_t>(headerXor);
    bytes.resize(64, 0);
    return Read(bytes);
}

TEST(PjpReply, BlockTransferReplySteps) {
    auto request = BlockPacket(false, true, false, 0, {});
    // Bits 7, 4 and 3: NAK; the block payload is still handed over.
    auto nak = Reread(BlockPacket(true, true, true, 0, {1, 2, 3}, 7));
    // The NAK shows up as a failure, yet the data buffer is filled, so a caller can still read
    // what the device sent along.
    ParseResult nakResult = request->ParseReply(nak);
    ExpectFailure(nakResult, "ErrorPJPBTNAKReply", "Block transfer NAK reply.");
    ASSERT_TRUE(nakResult.dataBuffer);
    EXPECT_EQ(*nakResult.dataBuffer, (Bytes{1, 2, 3}));

    // Bits 7 and 4 only: accepted, data buffer a copy of the block payload.
    auto accepted = Reread(BlockPacket(true, true, false, 0, {9, 8}, 7));
    ParseResult ok = request->ParseReply(accepted);
    ExpectSuccess(ok, {});
    ASSERT_TRUE(ok.dataBuffer);
    EXPECT_EQ(*ok.dataBuffer, (Bytes{9, 8}));
    EXPECT_NE(ok.dataBuffer, accepted->WireBytes());
    // Bits 7 and 3 only: accepted.
    auto sevenAndThree = Reread(BlockPacket(true, false, false, 0, {}, 7), 0x08);
    // The factory writes bit 3 in a reply only together with bit 4, so bit 3 is flipped in here:
    // 0xE0 becomes 0xE8, and the mask 0x98 leaves 0x88.
    ASSERT_EQ(sevenAndThree->BlockHeader().Get(0) & 0x98, 0x88);
    ParseResult okEmpty = request->ParseReply(sevenAndThree);
    ExpectSuccess(okEmpty, {});
    // An empty block payload leaves the data buffer null even on success, so callers must test the
    // pointer before using it.
    EXPECT_FALSE(okEmpty.dataBuffer);

    // Not a reply; a direction that differs (tested before the NAK bits).
    ExpectFailure(request->ParseReply(Reread(BlockPacket(false, true, false, 0, {1}, 7))),
                  "ErrorPJPInvalidBTReply", "Not a valid block transfer reply.");
    // This reply has both a NAK and the wrong direction; the direction error must win.
    ExpectFailure(request->ParseReply(Reread(BlockPacket(true, true, true, 1, {1}, 7))),
                  "ErrorPJPInvalidBTReply",
                  "Block transfer reply direction not matching request direction.");
    // Sequence echo checked first.
    ExpectFailure(request->ParseReply(Reread(BlockPacket(true, true, false, 0, {1}, 8))),
                  "ErrorSequenceNumber", "Sequence mismatch between host (7) and device (8).",
                  true);
}

TEST(PjpReply, BlockReplyToARequestWithoutBlockSection) {
    // Sequence 7 lets the echo check pass, so the reply gets as far as the block checks, where the
    // request has no block header to compare with.
    auto tagged = Packet::MakeTagged(64, 0, 7, 0, 1, 2, '?', 0, nullptr, "p", {}, false);
    ParseResult result = tagged->ParseReply(Reread(BlockPacket(true, true, false, 0, {1}, 7)));
    EXPECT_FALSE(result.success);
    EXPECT_TRUE(result.error);
    EXPECT_EQ(result.statusName, "ErrorPJPInvalidBTReply");
}

TEST(PjpReply, TaggedSectionWinsOverBlockTransfer) {
    // Flags 0x03: one accepted message, then a block header with nothing after it.
    Bytes both{0xCC, 0, 0, 5, 0x03, 0x08, 0x01, 0x80, 0x01, 0x12, 0x34, 0x2A, 0x00, 0x00};
    auto reply = Read(both);
    ASSERT_TRUE(reply->IsValid());
    ExpectSuccess(ReadRequest()->ParseReply(reply), {0x2A});
}

TEST(PjpReply, RequestFramedInPlaceStillJudgesItsReplies) {
    auto request = ReadRequest();
    // A facade that puts a zero byte in front of the wire bytes.
    request->WireBytes()->insert(request->WireBytes()->begin(), 0x00);
    ExpectSuccess(request->ParseReply(Read(Reply(0x80, {1}))), {1});
}

TEST(PjpReply, CheckBlockTransferReply) {
    // There is no request here, so echo 0 and direction 1 are not compared with anything.
    auto accepted = Reread(BlockPacket(true, true, false, 1, {4, 5}));
    ParseResult ok = accepted->CheckBlockTransferReply();
    ExpectSuccess(ok, {});
    ASSERT_TRUE(ok.dataBuffer);
    EXPECT_EQ(*ok.dataBuffer, (Bytes{4, 5}));

    // Empty block payload: a failure without name.
    ExpectFailure(Reread(BlockPacket(true, true, false, 1, {}))->CheckBlockTransferReply(), "", "");
    // The void failure here asks for no retry and gives no delay, unlike the one from ParseReply.
    ExpectFailure(Read(Bytes(64, 0))->CheckBlockTransferReply(), "ErrorVoidReply", kVoid);
    // The length field promises nine bytes and none follow, which makes the packet invalid but not
    // void.
    ExpectFailure(Read({0xCC, 0, 0, 0, 2, 9})->CheckBlockTransferReply(), "ErrorParsingPJPReply",
                  kInvalid);
    Bytes versionOne = *BlockPacket(true, true, false, 1, {4, 5})->WireBytes();
    versionOne[1] = 1;
    ExpectFailure(Read(versionOne)->CheckBlockTransferReply(), "ErrorUnknownVersion",
                  "Unknown protocol version (1).");
    ExpectFailure(Read(Reply(0x80, {1}))->CheckBlockTransferReply(), "ErrorPJPInvalidBTPacket",
                  "Invalid block transfer packet.");
}

TEST(PjpReply, CheckTaggedReply) {
    // A pushed message need not be marked as a reply.
    ExpectSuccess(Read(Reply(0x10, {0x01}))->CheckTaggedReply(), {0x12, 0x34, 0x01});
    ExpectSuccess(Read(Reply(0x80, {}))->CheckTaggedReply(), {0x12, 0x34});
    // The error bit counts even without the reply bit.
    ExpectFailure(Read(Reply(0x40, {0x08}))->CheckTaggedReply(), "ErrorDeviceError",
                  "The device returned the error code: 8 (ECATID - Error: invalid Category ID).",
                  false, 0, 8);
    ExpectFailure(Read(Bytes(64, 0))->CheckTaggedReply(), "ErrorVoidReply", kVoid);
    Bytes bad = Reply(0x10, {1});
    // The true length is 6, one payload byte plus 5.
    bad[5] = 9;
    ExpectFailure(Read(bad)->CheckTaggedReply(), "ErrorParsingPJPReply", kInvalid);
    // Version 1 is refused here even though a request of version 1 would accept it.
    Bytes versionOne = Reply(0x10, {1});
    versionOne[1] = 1;
    ExpectFailure(Read(versionOne)->CheckTaggedReply(), "ErrorUnknownVersion",
                  "Unknown protocol version (1).");
    // ParseReply compares the reply's version with the request's own, so two packets of version 1
    // agree.
    auto versionOneRequest =
        Packet::MakeTagged(64, 1, 5, 0, 0x12, 0x34, '?', 0, nullptr, "p", {}, false);
    Bytes versionOneReply = Reply(0x80, {1});
    versionOneReply[1] = 1;
    ExpectSuccess(versionOneRequest->ParseReply(Read(versionOneReply)), {1});

    // A block transfer is turned away here, just as a tagged message is by
    // CheckBlockTransferReply, so the caller must pick the check that suits the packet.
    ExpectFailure(Reread(BlockPacket(true, true, false, 0, {1}))->CheckTaggedReply(),
                  "ErrorParsingPJPReply", kNotImplemented);
    ExpectFailure(Read({0xCC, 0, 0, 0, 0x01, 0x01, 0x00})->CheckTaggedReply(),
                  "ErrorInvalidTaggedMessage", "Missing tagged message.");
    Bytes two{0xCC, 0, 0, 0, 0x01, 0x09, 0x02, 0x10, 0x00, 0x12, 0x34, 0x10, 0x00, 0x12, 0x35};
    ExpectFailure(Read(two)->CheckTaggedReply(), "ErrorInvalidTaggedMessage",
                  "Multiple tagged messages reply - parsing not implemented!");
}

}  // namespace pjp_reply_test
}  // namespace
