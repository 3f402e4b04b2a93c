/*
 * Checks a variable-length integer coding that puts seven bits of the value in each byte, lowest
 * group first, with the top bit set on every byte but the last. One table runs size, writer and
 * reader over the same values, so the three have to agree. The other tests cover input the reader
 * must refuse and the limits a writer must respect. Failure shows as a false flag with a zero
 * count.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "protocol/VarInt.h"

namespace {

using zelkor::Bytes;
using zelkor::MakeSharedBytes;
using zelkor::protocol::ByteView;
using zelkor::protocol::VarIntReader;
using zelkor::protocol::VarIntSize;
using zelkor::protocol::VarIntWriter;

ByteView ViewOf(Bytes bytes) {
    // Taken before the move below, which may leave `bytes` empty.
    const std::size_t size = bytes.size();
    return ByteView(MakeSharedBytes(std::move(bytes)), 0, size);
}

TEST(VarInt, EveryLengthBoundary) {
    struct Case {
        std::uint64_t value;
        Bytes encoded;
    };
    // Most rows sit on either side of a length change, such as 127 and 128. For 200, the low seven
    // bits are 0x48, sent as 0xC8 with the top bit set, and 200 >> 7 leaves 0x01.
    const std::vector<Case> cases{
        {0, {0x00}},
        {1, {0x01}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {200, {0xC8, 0x01}},
        {16383, {0xFF, 0x7F}},
        {16384, {0x80, 0x80, 0x01}},
        {2097151, {0xFF, 0xFF, 0x7F}},
        {2097152, {0x80, 0x80, 0x80, 0x01}},
        {268435455, {0xFF, 0xFF, 0xFF, 0x7F}},  // the largest four-byte value
        {268435456, {0x80, 0x80, 0x80, 0x80, 0x01}},
        {std::numeric_limits<std::uint64_t>::max(),
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const auto size = static_cast<std::uint8_t>(c.encoded.size());
        EXPECT_EQ(VarIntSize(c.value), size);

        // Twelve bytes exceed the longest encoding, ten, so the byte at index `size` is still
        // inside the view.
        ByteView target = ViewOf(Bytes(12, 0xEE));
        auto written = VarIntWriter(c.value, target, 10);
        EXPECT_TRUE(written.writeOk);
        EXPECT_EQ(written.count, size);
        EXPECT_EQ(written.value, c.value);
        EXPECT_EQ(written.maximumLength, 10);
        EXPECT_EQ(written.bytes.ToBytes(), c.encoded);
        EXPECT_EQ(target.Get(size), 0xEE);  // nothing written past the integer

        // Exactly enough room succeeds; one byte less fails.
        EXPECT_TRUE(VarIntWriter(c.value, ViewOf(Bytes(size)), size).writeOk);
        // The view has ample room, so only the maximum can cause this failure; for one-byte values
        // it is 0.
        auto tooShort = VarIntWriter(c.value, ViewOf(Bytes(12)), size - 1);
        EXPECT_FALSE(tooShort.writeOk);
        EXPECT_EQ(tooShort.count, 0);

        auto read = VarIntReader(ViewOf(c.encoded), 10);
        EXPECT_TRUE(read.readOk);
        EXPECT_EQ(read.count, size);
        EXPECT_EQ(read.value, c.value);
        auto readShort = VarIntReader(ViewOf(c.encoded), size - 1);
        EXPECT_FALSE(readShort.readOk);
        EXPECT_EQ(readShort.count, 0);
        EXPECT_EQ(readShort.value, 0u);
    }
}

TEST(VarInt, ReaderFailures) {
    // Does not end within the four bytes allowed.
    EXPECT_FALSE(VarIntReader(ViewOf({0x80, 0x80, 0x80, 0x80, 0x01}), 4).readOk);
    auto single = VarIntReader(ViewOf({0x7F}), 4);
    EXPECT_TRUE(single.readOk);
    EXPECT_EQ(single.value, 127u);
    EXPECT_EQ(single.count, 1);
    // A maximum length of 0 fails.
    EXPECT_FALSE(VarIntReader(ViewOf({0x01}), 0).readOk);
    // The view bounds the read whatever the maximum says.
    EXPECT_FALSE(VarIntReader(ViewOf({0x80, 0x80}), 4).readOk);
    EXPECT_FALSE(VarIntReader(ByteView(), 4).readOk);
    // Eleven continuation bytes, and a tenth byte that carries more than bit 63.
    EXPECT_FALSE(VarIntReader(ViewOf(Bytes(11, 0x80)), 255).readOk);
    // Nine bytes fill bits 0 to 62, so 0x02 in the tenth would be bit 64.
    Bytes overflow(9, 0xFF);
    overflow.push_back(0x02);
    EXPECT_FALSE(VarIntReader(ViewOf(overflow), 10).readOk);
}

TEST(VarInt, WriterStaysInsideItsView) {
    auto buffer = MakeSharedBytes(Bytes(6, 0));
    // The view covers bytes 2 and 3 only: a three-byte value does not fit.
    auto field = VarIntWriter(16384, ByteView(buffer, 2, 2), 4);
    EXPECT_FALSE(field.writeOk);
    EXPECT_EQ(field.count, 0);
    // Index 4 is the first byte after the view, where a third byte would land.
    EXPECT_EQ((*buffer)[4], 0);
    EXPECT_FALSE(VarIntWriter(1, ByteView(), 4).writeOk);
    EXPECT_FALSE(VarIntWriter(1, ByteView(buffer, 0, 6), 0).writeOk);
}

}  // namespace
