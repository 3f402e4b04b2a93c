/*
 * Pins down what a packet holds before a protocol adds rules of its own, and how a parse result
 * behaves when copied or moved. A minimal subclass stands in for real packets. Payloads and data
 * buffers are shared pointers, so the tests compare pointers as well as contents: equal pointers
 * mean shared storage, unequal ones separate storage.
 */
#include <gtest/gtest.h>

#include "protocol/Packet.h"

namespace {
namespace packet_base_test {

using zelkor::Bytes;
using zelkor::MakeSharedBytes;
using zelkor::protocol::Packet;
using zelkor::protocol::ParseResult;

// The smallest packet class: the base's behaviour with a check that accepts everything.
class PlainPacket : public Packet {
  public:
    using Packet::Packet;
    ParseResult ParseReply(const std::shared_ptr<Packet>&) override { return {}; }
};

TEST(PacketBase, DefaultPacketHasTwoDistinctEmptyBuffers) {
    PlainPacket packet;
    ASSERT_TRUE(packet.WireBytes());
    ASSERT_TRUE(packet.Payload());
    EXPECT_NE(packet.WireBytes(), packet.Payload());
    EXPECT_TRUE(packet.WireBytes()->empty());
    EXPECT_TRUE(packet.Payload()->empty());
    EXPECT_TRUE(packet.PropertyName().empty());
    EXPECT_TRUE(packet.Labels().empty());
    EXPECT_FALSE(packet.IsFramed());
    EXPECT_FALSE(packet.IsVoid());
}

// The push after construction shows up through the packet, so a caller that keeps its payload
// pointer can still change what the packet holds. The wire bytes stay a separate buffer.
TEST(PacketBase, PayloadIsSharedNotCopied) {
    auto payload = MakeSharedBytes();
    PlainPacket packet(7, 0x12, '=', payload, "speaker_volume", {{1, "on"}});
    payload->push_back(0x2A);
    EXPECT_EQ(*packet.Payload(), Bytes{0x2A});
    EXPECT_EQ(packet.CategoryId(), 7);
    EXPECT_EQ(packet.FunctionId(), 0x12);
    EXPECT_EQ(packet.GetSetId(), '=');
    EXPECT_EQ(packet.PropertyName(), "speaker_volume");
    EXPECT_EQ(packet.Labels().at(1), "on");
    EXPECT_NE(packet.WireBytes(), packet.Payload());
}

// A null payload pointer is replaced, so code reading Payload() can dereference it without a null
// test.
TEST(PacketBase, NullPayloadBecomesEmptyBuffer) {
    PlainPacket packet(1, 2, '?', nullptr, "", {});
    ASSERT_TRUE(packet.Payload());
    EXPECT_TRUE(packet.Payload()->empty());
}

TEST(ParseResult, CopySharesDataBufferAndMoveEmptiesSource) {
    ParseResult source;
    source.protocol = 3;
    source.success = true;
    source.statusByte = 200;
    source.retryDelay = 50;
    source.statusName = "Success";
    source.message = "detail";
    source.payload = {1, 2, 3};
    source.dataBuffer = MakeSharedBytes({9, 9});

    // Taken before the move, because the copy keeps the shared buffer's address for the check
    // after source has given its pointer up.
    ParseResult copy = source;
    EXPECT_EQ(copy.dataBuffer, source.dataBuffer);
    EXPECT_EQ(copy.statusName, "Success");
    EXPECT_EQ(copy.payload, (Bytes{1, 2, 3}));

    ParseResult moved = std::move(source);
    EXPECT_EQ(moved.statusName, "Success");
    EXPECT_EQ(moved.message, "detail");
    EXPECT_EQ(moved.payload, (Bytes{1, 2, 3}));
    EXPECT_EQ(moved.dataBuffer, copy.dataBuffer);
    EXPECT_EQ(moved.statusByte, 200);
    // The standard leaves a moved-from string valid but unspecified; these checks ask for more,
    // namely that the source ends up empty.
    EXPECT_TRUE(source.statusName.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(source.message.empty());
    EXPECT_TRUE(source.payload.empty());
    EXPECT_FALSE(source.dataBuffer);

    ParseResult assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.payload, (Bytes{1, 2, 3}));
    EXPECT_TRUE(moved.statusName.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_FALSE(moved.dataBuffer);
}

}  // namespace packet_base_test
}  // namespace
