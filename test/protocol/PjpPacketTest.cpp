/*
 * Checks the packet format in both directions: packets built by the factories must match literal
 * bytes, and bytes read back must split into the same sections. A packet is five fixed bytes, a
 * length field of variable size, then the sections announced by the flags in byte 4. Small helpers
 * build the packets with fixed ids, so a test names just what it varies. The reading tests then
 * cut, pad or alter known bytes to show which lengths are accepted, since a report arrives padded
 * with zeros and the parser must find the real end by itself.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/PjpPacket.h"

namespace {
namespace pjp_packet_test {

using zelkor::Bytes;
using zelkor::MakeSharedBytes;
using zelkor::SharedBytes;
using zelkor::protocol::pjp::BlockTransferOpcode;
using zelkor::protocol::pjp::Packet;

// The defaults give version 0, sequence 5 and echo 0 for category 0x12 and function 0x34, so the
// expected bytes begin CC 00 05 00. The leading 64 is a capacity to reserve and does not show in
// the bytes.
std::shared_ptr<Packet> Tagged(char getSet, Bytes payload, std::uint32_t token = 0,
                               bool reply = false, std::uint8_t sequence = 5,
                               std::uint8_t echo = 0) {
    return Packet::MakeTagged(64, 0, sequence, echo, 0x12, 0x34, getSet, token,
                              MakeSharedBytes(std::move(payload)), "prop", {}, reply);
}

std::shared_ptr<Packet> Read(Bytes bytes) {
    return Packet::FromBytes(MakeSharedBytes(std::move(bytes)));
}

// Pads with zeros up to size, and the max keeps a longer packet whole, where a plain resize to 64
// would cut it.
Bytes Padded(Bytes bytes, std::size_t size = 64) {
    bytes.resize(std::max(size, bytes.size()), 0);
    return bytes;
}

TEST(PjpPacket, TaggedMessagesAreByteExact) {
    struct Case {
        const char* label;
        std::shared_ptr<Packet> packet;
        Bytes expected;
    };
    // In the read case, length 5 covers the count byte 01 and the four message bytes 50 00 12 34;
    // the five fixed bytes and the length byte itself are not counted, so the packet has 11 bytes.
    // A token sets flag 0x04 and appends four bytes, which raises the length to 9. A token whose
    // lowest byte is zero leaves that section out.
    const std::vector<Case> cases{
        {"read",
         Tagged('?', {}),
         {0xCC, 0x00, 0x05, 0x00, 0x01, 0x05, 0x01, 0x50, 0x00, 0x12, 0x34}},
        {"write",
         Tagged('=', {1, 2}),
         {0xCC, 0x00, 0x05, 0x00, 0x01, 0x07, 0x01, 0x10, 0x02, 0x12, 0x34, 0x01, 0x02}},
        {"M",
         Tagged('M', {9}),
         {0xCC, 0x00, 0x05, 0x00, 0x01, 0x06, 0x01, 0x00, 0x01, 0x12, 0x34, 0x09}},
        {"O", Tagged('O', {}), {0xCC, 0x00, 0x05, 0x00, 0x01, 0x05, 0x01, 0x40, 0x00, 0x12, 0x34}},
        {"other id",
         Tagged('X', {0xAB}),
         {0xCC, 0x00, 0x05, 0x00, 0x01, 0x06, 0x01, 0x10, 0x01, 0x12, 0x34, 0xAB}},
        {"reply",
         Tagged('=', {5, 0}, 0, true, 0, 5),
         {0xCC, 0x00, 0x00, 0x05, 0x01, 0x07, 0x01, 0xA0, 0x02, 0x12, 0x34, 0x05, 0x00}},
        {"token",
         Tagged('?', {}, 0x01020304),
         {0xCC, 0x00, 0x05, 0x00, 0x05, 0x09, 0x01, 0x50, 0x00, 0x12, 0x34, 0x91, 0x23, 0x00,
          0x00}},
        {"token high bits dropped",
         Tagged('?', {}, 0xFFFFFFFF),
         {0xCC, 0x00, 0x05, 0x00, 0x05, 0x09, 0x01, 0x50, 0x00, 0x12, 0x34, 0xBF, 0x3F, 0x00,
          0x00}},
        {"token with a zero byte",
         Tagged('?', {}, 0x01020300),
         {0xCC, 0x00, 0x05, 0x00, 0x01, 0x05, 0x01, 0x50, 0x00, 0x12, 0x34}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(*c.packet->WireBytes(), c.expected);
        EXPECT_EQ(c.packet->Length(), c.expected.size());
        EXPECT_TRUE(c.packet->IsValid());
        EXPECT_FALSE(c.packet->IsVoid());
        ASSERT_EQ(c.packet->TaggedMessages().size(), 1u);
        EXPECT_EQ(c.packet->TaggedMessages()[0].CategoryId(), 0x12);
        // Flags of exactly 0x01 mean tagged messages alone, so the option section must be null
        // there and present in the cases whose flags are 0x05.
        EXPECT_EQ(c.packet->OptionSection().IsNull(), c.expected[4] == 0x01);
    }
}

// The constructor takes no get/set id: an empty payload makes a '?' and a filled one a '='. The
// bytes must equal those of the factory called with the same id.
TEST(PjpPacket, ConstructorPicksGetSetIdByPayload) {
    Packet read(0, 0, 5, 0, 0x12, 0x34, MakeSharedBytes(), "p", {}, false);
    EXPECT_EQ(read.GetSetId(), '?');
    EXPECT_EQ(*read.WireBytes(), *Tagged('?', {})->WireBytes());
    Packet write(0, 0, 5, 0, 0x12, 0x34, MakeSharedBytes({1, 2}), "p", {}, false);
    EXPECT_EQ(write.GetSetId(), '=');
    EXPECT_EQ(*write.WireBytes(), *Tagged('=', {1, 2})->WireBytes());
}

TEST(PjpPacket, LongPayloadsAndLengthFieldBoundaries) {
    struct Case {
        std::size_t payload;
        std::size_t lengthBytes;
    };
    // Packet length minus header is L + 5: L 122 is the last with a one-byte length field.
    for (const Case& c :
         {Case{0, 1}, Case{122, 1}, Case{123, 2}, Case{200, 2}, Case{300, 2}, Case{4095, 2}}) {
        // The length field carries seven bits per byte: payload 122 gives 127, which fits one
        // byte, and 123 gives 128, which needs two.
        SCOPED_TRACE(c.payload);
        Bytes payload(c.payload);
        for (std::size_t i = 0; i < payload.size(); ++i) {
            // A multiple of 7 modulo 256 does not repeat within 256 bytes, so a payload shifted by
            // a few bytes would not compare equal.
            payload[i] = static_cast<std::uint8_t>(i * 7);
        }
        auto packet = Tagged('=', payload);
        const Bytes& wire = *packet->WireBytes();
        // The 10 is five fixed bytes, one count byte and four message header bytes.
        ASSERT_EQ(wire.size(), c.payload + 10 + c.lengthBytes);
        EXPECT_EQ(packet->LengthField().count, c.lengthBytes);
        EXPECT_EQ(packet->LengthField().value, c.payload + 5);
        // The payload length has twelve bits: the upper four share a byte with the message flags
        // and the lower eight follow. For 300, which is 0x12C, the two bytes are 0x11 and 0x2C.
        EXPECT_EQ(wire[6 + c.lengthBytes], static_cast<std::uint8_t>(0x10 | (c.payload >> 8)));
        EXPECT_EQ(wire[7 + c.lengthBytes], static_cast<std::uint8_t>(c.payload & 0xFF));
        EXPECT_EQ(Bytes(wire.end() - static_cast<std::ptrdiff_t>(c.payload), wire.end()), payload);

        auto back = Packet::FromBytes(MakeSharedBytes(wire));
        EXPECT_TRUE(back->IsValid());
        ASSERT_EQ(back->TaggedMessages().size(), 1u);
        EXPECT_EQ(back->TaggedMessages()[0].Payload().ToBytes(), payload);
    }
    auto twoHundred = Tagged('=', Bytes(200));
    const Bytes& wire = *twoHundred->WireBytes();
    // Length 205 is written low seven bits first: 0x4D with the continuation bit gives 0xCD, and
    // the remaining 1 follows as 0x01.
    EXPECT_EQ(Bytes(wire.begin() + 5, wire.begin() + 7), (Bytes{0xCD, 0x01}));
    EXPECT_EQ(wire.size(), 212u);
}

// 4095 is the largest payload a message can state. One byte more must throw in the factory as well
// as in the constructor, since a length cut to twelve bits would describe a different packet.
TEST(PjpPacket, PayloadBeyondTwelveBitsIsRefused) {
    EXPECT_THROW(Tagged('=', Bytes(4096)), std::length_error);
    EXPECT_THROW(Packet(0, 0, 5, 0, 1, 2, MakeSharedBytes(Bytes(5000)), "p", {}, false),
                 std::length_error);
}

TEST(PjpPacket, ReserveOnlySetsCapacity) {
    auto packet = Packet::MakeTagged(1024, 0, 5, 0, 0x12, 0x34, '?', 0, nullptr, "p", {}, false);
    EXPECT_GE(packet->WireBytes()->capacity(), 1024u);
    EXPECT_EQ(*packet->WireBytes(), *Tagged('?', {})->WireBytes());
}

std::shared_ptr<Packet> Block(
    bool requestFlag, bool reply, bool nak, std::uint8_t direction = 0,
    Bytes payload = {0xAA, 0xBB, 0xCC},
    BlockTransferOpcode opcode = zelkor::protocol::pjp::kBlockTransferExec,
    std::uint8_t transferClass = 0, std::uint8_t sequence = 7, std::uint8_t echo = 0) {
    // Fields 0, 5, 6 and 7 are given and the null pointers leave out 1 to 4, so the presence byte
    // is 0xE1. The values differ in each byte, which exposes a swapped field or byte order.
    const std::uint16_t f0 = 0x0102, f6 = 0x0304, f7 = 0x0506;
    const std::uint32_t f5 = 0x0A0B0C0D;
    return Packet::MakeBlockTransfer(64, 0, sequence, echo, opcode, transferClass, direction,
                                     requestFlag, &f0, nullptr, nullptr, nullptr, nullptr, &f5, &f6,
                                     &f7, MakeSharedBytes(std::move(payload)), "bt", reply, nak);
}

TEST(PjpPacket, BlockTransferIsByteExact) {
    auto packet = Block(true, false, false);
    // Length 0x10 is the header, presence and block length bytes, ten bytes of fields and three of
    // payload. The block length 03 stands before the fields and counts the payload alone.
    EXPECT_EQ(*packet->WireBytes(),
              (Bytes{0xCC, 0x00, 0x07, 0x00, 0x02, 0x10, 0x0C, 0xE1, 0x03, 0x01, 0x02,
                     0x0A, 0x0B, 0x0C, 0x0D, 0x03, 0x04, 0x05, 0x06, 0xAA, 0xBB, 0xCC}));
    EXPECT_TRUE(packet->IsValid());
    // Category, function and get/set id belong to tagged messages, so a block transfer leaves them
    // at zero.
    EXPECT_EQ(packet->CategoryId(), 0);
    EXPECT_EQ(packet->FunctionId(), 0);
    EXPECT_EQ(packet->GetSetId(), 0);
    EXPECT_EQ(packet->BlockPayload().ToBytes(), (Bytes{0xAA, 0xBB, 0xCC}));
    EXPECT_EQ(packet->BlockFields()[5].ToBytes(), (Bytes{0x0A, 0x0B, 0x0C, 0x0D}));
    EXPECT_TRUE(packet->BlockFields()[1].IsNull());

    // Every optional field, each high byte first, in presence-bit order; no payload.
    const std::uint16_t a = 0x1112, b = 0x2122, c = 0x3132, d = 0x4142, g = 0x7172, h = 0x8182;
    const std::uint32_t e = 0x51525354, f = 0x61626364;
    auto all =
        Packet::MakeBlockTransfer(0, 1, 2, 3, zelkor::protocol::pjp::kBlockTransferXfer, 0, 0,
                                  false, &a, &b, &c, &d, &e, &f, &g, &h, nullptr, "", false, false);
    EXPECT_EQ(*all->WireBytes(), (Bytes{0xCC, 0x01, 0x02, 0x03, 0x02, 0x17, 0x00, 0xFF, 0x00, 0x11,
                                        0x12, 0x21, 0x22, 0x31, 0x32, 0x41, 0x42, 0x51, 0x52, 0x53,
                                        0x54, 0x61, 0x62, 0x63, 0x64, 0x71, 0x72, 0x81, 0x82}));
    EXPECT_TRUE(all->BlockPayload().IsNull());
}

TEST(PjpPacket, BlockHeaderBits) {
    struct Case {
        bool requestFlag, reply, nak;
        std::uint8_t direction, transferClass;
        BlockTransferOpcode opcode;
        std::uint8_t header;
    };
    using namespace zelkor::protocol::pjp;
    // Bit 7 marks a reply, bits 6 and 5 hold the class, bits 2 and 1 the opcode and bit 0 the
    // direction. The request flag lands in bit 3 of a request but in bit 4 of a reply, where bit 3
    // is the NAK. So class 3, flag, abort and direction 1 give 0x60 + 0x08 + 0x06 + 0x01 = 0x6F.
    // The last case shows that a NAK without the request flag is not written.
    const std::vector<Case> cases{
        {true, false, false, 0, 0, kBlockTransferExec, 0x0C},
        {false, false, true, 0, 0, kBlockTransferExec, 0x04},  // NAK means nothing in a request
        {true, false, false, 1, 3, kBlockTransferAbort, 0x6F},
        {true, true, false, 0, 0, kBlockTransferInit, 0x92},
        {true, true, true, 0, 0, kBlockTransferInit, 0x9A},
        {false, true, true, 1, 2, kBlockTransferXfer, 0xC1},
    };
    for (const auto& c : cases) {
        auto packet =
            Block(c.requestFlag, c.reply, c.nak, c.direction, {1}, c.opcode, c.transferClass);
        EXPECT_EQ(packet->BlockHeader().Get(0), c.header);
        // The block header is at index 6 only while the packet length fits one byte, as it does
        // with this one-byte payload.
        EXPECT_EQ(packet->WireBytes()->at(6), c.header);
    }
}

// The sizes sit on both sides of the points where the block length grows from one byte to two and
// from two to three. Unlike a tagged message, a block is not bound to twelve bits, so 70000 bytes
// must pass.
TEST(PjpPacket, LargeBlockPayloadLengthBoundaries) {
    for (std::size_t size : {127u, 128u, 16383u, 16384u, 70000u}) {
        SCOPED_TRACE(size);
        auto packet = Block(true, false, false, 0, Bytes(size, 0x5A));
        EXPECT_TRUE(packet->IsValid());
        EXPECT_EQ(packet->BlockLengthField().value, size);
        auto back = Packet::FromBytes(MakeSharedBytes(*packet->WireBytes()));
        EXPECT_TRUE(back->IsValid());
        EXPECT_EQ(back->Length(), packet->Length());
        EXPECT_EQ(back->BlockPayload().Size(), size);
    }
}

// Reads the packet's bytes back, exact and padded to a report, and compares the sections.
void ExpectRoundTrip(const std::shared_ptr<Packet>& written) {
    for (bool padded : {false, true}) {
        SCOPED_TRACE(padded ? "padded" : "exact");
        Bytes bytes = *written->WireBytes();
        if (padded) {
            bytes = Padded(bytes);
        }
        auto read = Read(bytes);
        EXPECT_TRUE(read->IsValid());
        // Length() must stop at the packet's real end, so the padded run has to give the same
        // number as the exact one.
        EXPECT_EQ(read->Length(), written->Length());
        EXPECT_EQ(read->DeclaredLength(), written->LengthField().value);
        EXPECT_EQ(read->Version(), written->Version());
        EXPECT_EQ(read->HostSequence(), written->HostSequence());
        EXPECT_EQ(read->SequenceEcho(), written->SequenceEcho());
        EXPECT_EQ(read->SectionFlags(), written->SectionFlags());
        EXPECT_EQ(*read->Payload(), bytes);  // the base payload shares the received buffer
        EXPECT_EQ(read->Payload(), read->WireBytes());
        ASSERT_EQ(read->TaggedMessages().size(), written->TaggedMessages().size());
        for (std::size_t i = 0; i < read->TaggedMessages().size(); ++i) {
            EXPECT_EQ(read->TaggedMessages()[i].View().ToBytes(),
                      written->TaggedMessages()[i].View().ToBytes());
        }
        EXPECT_EQ(read->OptionSection().ToBytes(), written->OptionSection().ToBytes());
        EXPECT_EQ(read->BlockHeader().ToBytes(), written->BlockHeader().ToBytes());
        EXPECT_EQ(read->BlockPayload().ToBytes(), written->BlockPayload().ToBytes());
        // Comparing all eight slots also catches a field that was absent when written but appears
        // when read.
        for (std::size_t bit = 0; bit < 8; ++bit) {
            EXPECT_EQ(read->BlockFields()[bit].ToBytes(), written->BlockFields()[bit].ToBytes());
        }
    }
}

TEST(PjpPacket, WrittenPacketsReadBack) {
    ExpectRoundTrip(Tagged('?', {}));
    ExpectRoundTrip(Tagged('=', {1, 2}));
    ExpectRoundTrip(Tagged('=', Bytes(200, 3)));
    ExpectRoundTrip(Tagged('?', {}, 0x01020304));  // exact length: the option section ends it
    ExpectRoundTrip(Tagged('=', {5, 0}, 0x01020304, true));
    ExpectRoundTrip(Block(true, false, false));
    ExpectRoundTrip(Block(true, true, true, 1, {}));
}

TEST(PjpPacket, SectionsThatEndThePacketReadAtExactLength) {
    // Byte section S = 0x83 announces fields for bits 0 and 1; a trailer follows.
    auto byteAndTrailer = Read({0xCC, 0, 1, 0, 0x48, 0x03, 0x83, 0xAA, 0xBB, 0x12, 0x34});
    // The declared length 3 covers 83 AA BB only. The two trailer bytes, announced by flag 0x40,
    // lie outside it but count in Length(): 6 + 3 + 2 = 11.
    EXPECT_TRUE(byteAndTrailer->IsValid());
    EXPECT_EQ(byteAndTrailer->ByteSection().Get(0), 0x83);
    EXPECT_EQ(byteAndTrailer->ByteFields()[0].Get(0), 0xAA);
    EXPECT_EQ(byteAndTrailer->ByteFields()[1].Get(0), 0xBB);
    EXPECT_TRUE(byteAndTrailer->ByteFields()[2].IsNull());
    EXPECT_EQ(byteAndTrailer->Trailer().ToBytes(), (Bytes{0x12, 0x34}));
    EXPECT_EQ(byteAndTrailer->Length(), 11u);

    // The same without trailer: the byte section's last field is the last byte.
    auto byteLast = Read({0xCC, 0, 1, 0, 0x08, 0x03, 0x83, 0xAA, 0xBB});
    EXPECT_TRUE(byteLast->IsValid());
    EXPECT_EQ(byteLast->ByteFields()[1].Get(0), 0xBB);
    // A byte section without bit 7 has no fields.
    EXPECT_TRUE(Read({0xCC, 0, 1, 0, 0x08, 0x01, 0x03})->IsValid());

    // Option section announcing its 1-byte and 2-byte sub-fields.
    auto option = Read({0xCC, 0, 1, 0, 0x04, 0x07, 0x80, 0, 0, 0xC0, 0x01, 0x02, 0x03});
    // The fourth option byte, 0xC0, holds the presence bits. Bit 7 is read first with one byte,
    // then bit 6 with two, so the declared length is 4 + 1 + 2 = 7.
    EXPECT_TRUE(option->IsValid());
    EXPECT_EQ(option->OptionFields()[7].ToBytes(), Bytes{0x01});
    EXPECT_EQ(option->OptionFields()[6].ToBytes(), (Bytes{0x02, 0x03}));
    EXPECT_TRUE(option->OptionFields()[5].IsNull());

    // Tagged-message section with no message.
    auto empty = Read({0xCC, 0, 1, 0, 0x01, 0x01, 0x00});
    EXPECT_TRUE(empty->IsValid());
    EXPECT_TRUE(empty->TaggedMessages().empty());
    // A count of zero is still a count that was read, which is how an empty section differs from
    // an absent one.
    EXPECT_FALSE(empty->MessageCount().IsNull());

    // A block header with nothing after it: no length, no payload.
    auto bare = Read({0xCC, 0, 1, 0, 0x02, 0x02, 0x80, 0x00});
    EXPECT_TRUE(bare->IsValid());
    EXPECT_TRUE(bare->BlockPayload().IsNull());

    // Each of these read exactly and padded alike.
    for (const Bytes& bytes :
         {Bytes{0xCC, 0, 1, 0, 0x48, 0x03, 0x83, 0xAA, 0xBB, 0x12, 0x34},
          Bytes{0xCC, 0, 1, 0, 0x08, 0x03, 0x83, 0xAA, 0xBB},
          Bytes{0xCC, 0, 1, 0, 0x04, 0x07, 0x80, 0, 0, 0xC0, 0x01, 0x02, 0x03}}) {
        // The zeros after the packet must not be taken for further fields, or the length would no
        // longer match the declared one.
        EXPECT_TRUE(Read(Padded(bytes))->IsValid());
        EXPECT_EQ(Read(Padded(bytes))->Length(), bytes.size());
    }
}

TEST(PjpPacket, FlagBitsOutsideTheSectionsAreIgnored) {
    // 0xB1 is the tagged-message bit 0x01 plus 0x80, 0x20 and 0x10, which announce no section and
    // must not make the reader expect more bytes.
    auto packet = Read({0xCC, 0, 5, 0, 0xB1, 0x05, 0x01, 0x50, 0x00, 0x12, 0x34});
    EXPECT_TRUE(packet->IsValid());
    EXPECT_EQ(packet->TaggedMessages().size(), 1u);
}

TEST(PjpPacket, VoidAndShortBuffers) {
    auto zeros = Read(Bytes(64, 0));
    // A zeroed report parses as five fixed bytes and a length field of zero, hence valid with
    // length 6. Validity alone therefore does not show that a device answered; IsVoid() has to be
    // asked too.
    EXPECT_TRUE(zeros->IsValid());
    EXPECT_EQ(zeros->Length(), 6u);
    EXPECT_TRUE(zeros->IsVoid());

    // Fewer than five bytes cannot hold the fixed part, so even a buffer starting with 0xCC counts
    // as void. WireBytes() must stay non-null even when the packet was made from a null buffer.
    for (const SharedBytes& bytes :
         {SharedBytes(), MakeSharedBytes(), MakeSharedBytes({0xCC, 0, 5, 0})}) {
        auto packet = Packet::FromBytes(bytes);
        EXPECT_EQ(packet->Length(), 0u);
        EXPECT_FALSE(packet->IsValid());
        EXPECT_TRUE(packet->IsVoid());
        ASSERT_TRUE(packet->WireBytes());
    }
    // Five bytes: the header, but no length field.
    auto headerOnly = Read({0xCC, 0, 5, 0, 1});
    EXPECT_FALSE(headerOnly->IsValid());
    EXPECT_EQ(headerOnly->Length(), 5u);
    EXPECT_FALSE(headerOnly->IsVoid());
    // Only the first 64 bytes count.
    Bytes late = Bytes(70, 0);
    late[66] = 1;
    EXPECT_TRUE(Read(late)->IsVoid());
}

TEST(PjpPacket, DeclaredLengthMustMatchExactly) {
    const Bytes good{0xCC, 0x00, 0x05, 0x00, 0x01, 0x05, 0x01, 0x50, 0x00, 0x12, 0x34};
    // The true length is 5. One too few and one too many must both fail, although the padding
    // supplies enough bytes for either.
    for (std::uint8_t declared : {4, 6}) {
        Bytes bytes = good;
        bytes[5] = declared;
        EXPECT_FALSE(Read(Padded(bytes))->IsValid()) << int(declared);
    }
    // Longer than what arrived.
    Bytes tooLong = good;
    // 0x7F declares 127 bytes where only five follow the length field.
    tooLong[5] = 0x7F;
    EXPECT_FALSE(Read(tooLong)->IsValid());
    // A length field that does not end within four bytes.
    EXPECT_FALSE(Read(Padded({0xCC, 0, 5, 0, 1, 0x80, 0x80, 0x80, 0x80, 0x01}))->IsValid());
    // A four-byte length far beyond the buffer.
    EXPECT_FALSE(Read(Padded({0xCC, 0, 5, 0, 1, 0xFF, 0xFF, 0xFF, 0x7F}))->IsValid());
}

TEST(PjpPacket, MessageWalkEndsForWantOfBytes) {
    // The count says two messages, but the length 5 and the bytes cover one. At exact size the
    // walk stops at the end of the buffer having used five bytes, which matches. With padding it
    // takes four zero bytes as a second message, uses nine, and the packet becomes invalid.
    Bytes twoCounted{0xCC, 0x00, 0x05, 0x00, 0x01, 0x05, 0x02, 0x50, 0x00, 0x12, 0x34};
    auto exact = Read(twoCounted);
    EXPECT_TRUE(exact->IsValid());
    EXPECT_EQ(exact->TaggedMessages().size(), 1u);
    // Padding supplies a second, empty message, which the declared length does not cover.
    auto padded = Read(Padded(twoCounted));
    EXPECT_FALSE(padded->IsValid());
    EXPECT_EQ(padded->TaggedMessages().size(), 2u);
}

TEST(PjpPacket, EveryTruncationIsInvalid) {
    // The last packet combines sections: flags 0x4C announce an option section with one four-byte
    // field, a byte section with one field, and a trailer. Its length 0x0A is 4 + 4 + 1 + 1, with
    // the trailer left out.
    std::vector<Bytes> packets{
        *Tagged('=', {1, 2, 3})->WireBytes(),
        *Tagged('?', {}, 0x01020304)->WireBytes(),
        *Block(true, false, false)->WireBytes(),
        {0xCC, 0, 1, 0, 0x4C, 0x0A, 0x80, 0, 0, 0x01, 1, 2, 3, 4, 0x81, 0xAA, 0x12, 0x34},
    };
    for (const Bytes& full : packets) {
        // The full packet must be valid first, so that each failure below comes from the cut.
        // Length() may not exceed the bytes present, even when a section promises more.
        ASSERT_TRUE(Read(full)->IsValid());
        for (std::size_t size = 0; size < full.size(); ++size) {
            auto packet =
                Read(Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(size)));
            EXPECT_FALSE(packet->IsValid()) << size;
            EXPECT_LE(packet->Length(), size);
        }
    }
}

TEST(PjpPacket, ViewsOutliveThePacket) {
    zelkor::protocol::pjp::TaggedMessage message;
    {
        auto packet =
            Read({0xCC, 0x00, 0x05, 0x00, 0x01, 0x07, 0x01, 0x10, 0x02, 0x12, 0x34, 7, 8});
        // The message is copied out and the packet destroyed at the end of the block. The test
        // holds no other reference to the received bytes, so the message itself has to keep them
        // alive.
        message = packet->TaggedMessages().front();
    }
    EXPECT_EQ(message.CategoryId(), 0x12);
    EXPECT_EQ(message.FunctionId(), 0x34);
    EXPECT_EQ(message.Payload().ToBytes(), (Bytes{7, 8}));
}

}  // namespace pjp_packet_test
}  // namespace
