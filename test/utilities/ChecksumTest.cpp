/*
 * Compares the CRC-16, CRC-32 and MD5 functions with published answers, a bitwise reference and
 * zlib. Both CRCs accept a null pointer with length 0, while Md5 refuses any null pointer with -1.
 * Crc32 takes the previous value as its first argument, so data can be fed in pieces. Md5 fills a
 * 16-byte digest, and Md5ToHex then appends it as text to a buffer that must already be
 * zero-terminated. Random input comes from fixed seeds, so a failure repeats on the next run.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Utilities/Checksum.h"

namespace {

using zelkor::utilities::Crc16;
using zelkor::utilities::Crc16Bytes;
using zelkor::utilities::Crc32;
using zelkor::utilities::Md5;
using zelkor::utilities::Md5ToHex;

// The string's terminator is not copied, so "123456789" gives nine bytes.
std::vector<std::uint8_t> BytesOf(const std::string& text) {
    return {text.begin(), text.end()};
}

TEST(Crc16, KnownAnswers) {
    const auto digits = BytesOf("123456789");
    EXPECT_EQ(Crc16(digits), 0x4B37);
    EXPECT_EQ(Crc16Bytes(digits.data(), digits.size()), 0x4B37);
    // Without input the register keeps its start value 0xFFFF, which is therefore the result.
    EXPECT_EQ(Crc16({}), 0xFFFF);
    EXPECT_EQ(Crc16Bytes(nullptr, 0), 0xFFFF);
    // A configuration-packet header as the devices send it: the CRC of the bytes followed by the
    // CRC itself in little-endian order leaves the residue 0 of CRC-16/MODBUS.
    auto framed = BytesOf("zelkor header");
    const std::uint16_t crc = Crc16(framed);
    // The low byte has to go first, because the register shifts to the right. For a CRC of 0x4B37
    // the bytes are 0x37 and 0x4B: the first clears the low half, eight shifts move 0x4B down, and
    // the second byte clears that as well.
    framed.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    framed.push_back(static_cast<std::uint8_t>(crc >> 8));
    EXPECT_EQ(Crc16(framed), 0);
}

// The nibble-table form against a bitwise reference: every single byte value reaches every table
// entry (0xCC01 at 1, 0xA001 at 8 and 0x4400 at 15 among them).
TEST(Crc16, MatchesBitwiseReferenceForEveryByte) {
    auto reference = [](const std::vector<std::uint8_t>& bytes) {
        std::uint16_t c = 0xFFFF;
        for (std::uint8_t b : bytes) {
            c ^= b;
            for (int i = 0; i < 8; ++i) {
                // The polynomial is applied only when the bit shifted out is 1. 0xA001 is the
                // bit-reversed form of 0x8005, as the right shift requires.
                c = (c & 1) ? static_cast<std::uint16_t>((c >> 1) ^ 0xA001)
                            : static_cast<std::uint16_t>(c >> 1);
            }
        }
        return c;
    };
    for (int b = 0; b < 256; ++b) {
        const std::vector<std::uint8_t> one{static_cast<std::uint8_t>(b)};
        ASSERT_EQ(Crc16(one), reference(one)) << "byte " << b;
    }
    // The single-byte cases start from 0xFFFF each time. A long input also checks that the
    // register is carried correctly from byte to byte.
    std::mt19937 rng(7);
    std::vector<std::uint8_t> random(1000);
    for (auto& b : random) {
        b = static_cast<std::uint8_t>(rng());
    }
    EXPECT_EQ(Crc16(random), reference(random));
}

TEST(Crc32, KnownAnswerWholeAndInPieces) {
    const auto digits = BytesOf("123456789");
    EXPECT_EQ(Crc32(0, digits.data(), 9), 0xCBF43926u);
    // The CRC of "1234" is the start value for "56789", and the result must equal the CRC of the
    // nine digits in one call.
    const std::uint32_t first = Crc32(0, digits.data(), 4);
    EXPECT_EQ(Crc32(first, digits.data() + 4, 5), 0xCBF43926u);
    // No bytes means no change: the previous value comes back as it was, without the pointer being
    // used.
    EXPECT_EQ(Crc32(0x12345678u, digits.data(), 0), 0x12345678u);
    EXPECT_EQ(Crc32(0x12345678u, nullptr, 0), 0x12345678u);
}

// Every alignment and every tail length against zlib's own crc32, also continued from a previous
// value.
TEST(Crc32, MatchesZlibAtEveryAlignment) {
    std::mt19937 rng(11);
    // The largest offset, 7, plus the longest length, 255, is 262, so 300 bytes cover each case
    // below.
    std::vector<std::uint8_t> buffer(300);
    for (auto& b : buffer) {
        b = static_cast<std::uint8_t>(rng());
    }
    // Eight successive offsets reach every address modulo 8, wherever the vector's storage begins.
    for (std::size_t offset = 0; offset < 8; ++offset) {
        for (std::uint32_t length : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 31u, 64u, 255u}) {
            const std::uint8_t* p = buffer.data() + offset;
            const auto expected = static_cast<std::uint32_t>(crc32(0, p, length));
            ASSERT_EQ(Crc32(0, p, length), expected) << offset << "/" << length;
            // zlib's crc32 inverts the value on entry and on exit, so a finished CRC can be passed
            // in as the next start. An arbitrary seed shows that Crc32 follows the same
            // convention.
            const auto seeded = static_cast<std::uint32_t>(crc32(0xDEADBEEFu, p, length));
            ASSERT_EQ(Crc32(0xDEADBEEFu, p, length), seeded) << offset << "/" << length;
        }
    }
}

std::string HexDigest(const std::string& text) {
    std::uint8_t digest[16];
    EXPECT_EQ(Md5(reinterpret_cast<const std::uint8_t*>(text.data()),
                  static_cast<std::uint32_t>(text.size()), digest),
              0);
    // The empty initialiser sets the terminator at which Md5ToHex starts to append. 33 characters
    // hold 32 digits and the final zero.
    char hex[33] = "";
    Md5ToHex(digest, hex);
    return hex;
}

TEST(Md5, Rfc1321TestSuiteAndPaddingBoundaries) {
    struct Case {
        std::string input;
        const char* digest;
    };
    // MD5 adds at least one padding byte and an 8-byte length. 55 + 9 = 64 still fits one block,
    // while 56 needs a second; 119 + 9 = 128 and 120 repeat that step one block later.
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0",
         "57edf4a22be3c955ac49da2e2107b67a"},
        // Lengths around the 56- and 64-byte padding boundaries.
        {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
        {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
        {std::string(57, 'a'), "652b906d60af96844ebd21b674f35e93"},
        {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
        {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
        {std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
        {std::string(119, 'a'), "8a7bd0732ed6a28ce75f6dabc90e1613"},
        {std::string(120, 'a'), "5f61c0ccad4cac44c75ff505e1f1e537"},
        {std::string(128, 'a'), "e510683b3f5ffe4093d021808bc6ff70"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HexDigest(c.input), c.digest) << "length " << c.input.size();
    }
}

TEST(Md5, OneMebibyte) {
    std::vector<std::uint8_t> data(1 << 20);
    for (std::size_t i = 0; i < data.size(); ++i) {
        // The bytes run 3, 10, 17 and so on, cut to 8 bits, so the input is the same on each run.
        data[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    std::uint8_t digest[16];
    ASSERT_EQ(Md5(data.data(), static_cast<std::uint32_t>(data.size()), digest), 0);
    char hex[33] = "";
    Md5ToHex(digest, hex);
    EXPECT_STREQ(hex, "d8a469bb35fb5fad7156842ba2242434");
}

TEST(Md5, NullPointersAreRefusedAndNothingIsWritten) {
    std::uint8_t digest[16];
    // A known fill makes a write by a refused call visible in the loop below.
    std::memset(digest, 0x5A, sizeof(digest));
    const std::uint8_t data[1] = {0};
    EXPECT_EQ(Md5(data, 1, nullptr), -1);
    EXPECT_EQ(Md5(nullptr, 0, digest), -1);
    EXPECT_EQ(Md5(nullptr, 10, digest), -1);
    for (std::uint8_t b : digest) {
        EXPECT_EQ(b, 0x5A);
    }
    // The data of a vector that never held bytes has no pointer: refused, not the empty digest.
    std::vector<std::uint8_t> empty;
    EXPECT_EQ(Md5(empty.data(), 0, digest), -1);
}

TEST(Md5ToHex, AppendsWithinThirtyThreeCharacters) {
    std::uint8_t digest[16];
    for (int i = 0; i < 16; ++i) {
        // A multiple of 17 has two equal hex digits: 1 * 17 is 0x11 and 15 * 17 is 0xff. The first
        // byte, 0, checks that leading zeros are printed.
        digest[i] = static_cast<std::uint8_t>(i * 17);  // 00 11 22 ... ff
    }
    char hex[40];
    std::memset(hex, 'X', sizeof(hex));
    // Appending starts at the first zero byte, so this makes the buffer an empty text while the
    // rest keeps its X marks.
    hex[0] = '\0';
    Md5ToHex(digest, hex);
    EXPECT_STREQ(hex, "00112233445566778899aabbccddeeff");
    EXPECT_EQ(hex[33], 'X');  // nothing beyond the 33 characters is touched

    // Text already in the buffer is kept; what no longer fits is cut at a whole byte.
    std::memset(hex, 'X', sizeof(hex));
    std::strcpy(hex, "ab");
    Md5ToHex(digest, hex);
    // Two characters and 15 bytes of digest make 2 + 30 = 32, and the terminator fills the 33rd
    // place. The last byte, ff, no longer fits and is left out whole.
    EXPECT_EQ(std::string(hex), std::string("ab") + "00112233445566778899aabbccddee");
    EXPECT_EQ(hex[33], 'X');
}

}  // namespace
