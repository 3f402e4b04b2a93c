// MD5 message digest as defined by RFC 1321: a context is initialised, updated with the message
// and finished into 16 bytes.

#include <algorithm>
#include <array>
#include <cstring>

#include "Utilities/Checksum.h"

namespace zelkor::utilities {
namespace {

// Computes a 16-byte digest by folding a message into four 32-bit words, 64 bytes at a time. Md5
// creates a context on its stack and passes it through Update and then Finish. Update runs full
// blocks through Transform and buffers the remainder, and Finish feeds the padding and the length
// through Update as well. Md5ToHex is a separate step that turns a finished digest into text.
struct Md5Context {
    std::array<std::uint32_t, 4> state{0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
    // Also tells how much of buffer is in use: bitCount / 8 modulo 64.
    std::uint64_t bitCount = 0;
    std::array<std::uint8_t, 64> buffer{};
};

constexpr std::uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Rows are rounds and columns are i % 4, so step 17 rotates by 9.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// n must lie between 1 and 31, because a shift by 32 is undefined; the kShift entries all do.
constexpr std::uint32_t RotateLeft(std::uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

void Transform(std::array<std::uint32_t, 4>& state, const std::uint8_t* block) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) {
        // Assembling the word from bytes, lowest first, gives the same result on any host and
        // needs no aligned block.
        x[i] = static_cast<std::uint32_t>(block[4 * i]) |
               static_cast<std::uint32_t>(block[4 * i + 1]) << 8 |
               static_cast<std::uint32_t>(block[4 * i + 2]) << 16 |
               static_cast<std::uint32_t>(block[4 * i + 3]) << 24;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        const int round = i / 16;
        std::uint32_t f;
        int k;
        switch (round) {
            case 0:
                f = (b & c) | (~b & d);
                k = i;
                break;
            case 1:
                f = (b & d) | (c & ~d);
                // Each round reads all 16 words once in its own order; here steps 16, 17 and 18
                // read words 1, 6 and 11.
                k = (5 * i + 1) % 16;
                break;
            case 2:
                f = b ^ c ^ d;
                k = (3 * i + 5) % 16;
                break;
            default:
                f = c ^ (b | ~d);
                k = (7 * i) % 16;
                break;
        }
        // Must be computed before the registers move along, as it uses their old values. The
        // additions wrap modulo 2^32 as MD5 requires.
        const std::uint32_t next = b + RotateLeft(a + f + kSine[i] + x[k], kShift[round][i % 4]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    // Adding to the previous state, not replacing it, chains this block to those before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void Update(Md5Context& context, const std::uint8_t* data, std::uint64_t length) {
    // Must be read before bitCount grows. After 70 bytes, 6 are buffered; a further 60 then fill
    // the block with 58 and leave 2 for the buffer.
    std::size_t used = static_cast<std::size_t>((context.bitCount / 8) % 64);
    context.bitCount += length * 8;
    if (used != 0) {
        const std::size_t take = std::min<std::uint64_t>(64 - used, length);
        std::memcpy(context.buffer.data() + used, data, take);
        used += take;
        data += take;
        length -= take;
        // The block is still incomplete; its bytes are already counted, so the next call continues
        // behind them.
        if (used < 64) {
            return;
        }
        Transform(context.state, context.buffer.data());
    }
    while (length >= 64) {
        Transform(context.state, data);
        data += 64;
        length -= 64;
    }
    // The buffer holds no pending bytes at this point, so the tail goes to its start.
    if (length > 0) {
        std::memcpy(context.buffer.data(), data, static_cast<std::size_t>(length));
    }
}

void Finish(Md5Context& context, std::uint8_t* out) {
    std::uint8_t lengthBytes[8];
    // Saved first, since the padding passed to Update below increases bitCount too.
    const std::uint64_t bits = context.bitCount;
    for (int i = 0; i < 8; ++i) {
        lengthBytes[i] = static_cast<std::uint8_t>(bits >> (8 * i));
    }
    // Pad with 0x80 and zeros to 56 bytes modulo 64, then append the original bit length.
    static constexpr std::uint8_t kPadding[64] = {0x80};
    const std::size_t used = static_cast<std::size_t>((bits / 8) % 64);
    // Yields 1 to 64 bytes, so the 0x80 marker always fits: 3 used bytes take 53, 55 take 1, and
    // 56 take 64, spilling into another block.
    const std::size_t padLength = used < 56 ? 56 - used : 120 - used;
    Update(context, kPadding, padLength);
    // These 8 bytes complete the last block, so its Transform has run before the state is read
    // out.
    Update(context, lengthBytes, 8);
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            out[4 * i + j] = static_cast<std::uint8_t>(context.state[i] >> (8 * j));
        }
    }
}

}  // namespace

// Null pointers give -1 even for length 0; out must have room for 16 bytes.
int Md5(const std::uint8_t* data, std::uint32_t length, std::uint8_t* out) {
    if (data == nullptr || out == nullptr) {
        return -1;
    }
    Md5Context context;
    Update(context, data, length);
    Finish(context, out);
    return 0;
}

void Md5ToHex(const std::uint8_t* digest, char* buffer) {
    static const char kHex[] = "0123456789abcdef";
    // Append to the zero-terminated text already in the 33-character buffer.
    std::size_t end = ::strnlen(buffer, 33);
    // Stops while a byte remains for the terminator: an empty buffer receives all 32 digits, one
    // already holding 4 characters receives 28.
    for (int i = 0; i < 16 && end + 2 < 33; ++i) {
        buffer[end++] = kHex[digest[i] >> 4];
        buffer[end++] = kHex[digest[i] & 0xF];
    }
    // If no terminator was found in 33 characters, nothing is appended and the last one becomes
    // the terminator.
    buffer[end < 33 ? end : 32] = '\0';
}

}  // namespace zelkor::utilities
