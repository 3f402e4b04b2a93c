/*
 * Checks decompression of zlib and gzip data into a whole string and through a stream read in
 * pieces. The helpers compress known text with zlib itself, and the tests compare the result with
 * that text. InflateToString takes its limit from the caller, Decompress applies a fixed one, and
 * InflateStream counts what it has produced against the limit given at construction. The string
 * form works in passes whose room is twice the input size, which is why several tests depend on
 * the compressed length. Failures arrive as std::runtime_error, and the tests tell them apart by
 * text or by type.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "Utilities/Checksum.h"
#include "Utilities/Inflate.h"
#include "support/FirmwarePackage.h"

namespace {

using zelkor::utilities::Decompress;
using zelkor::utilities::InflateLimitError;
using zelkor::utilities::InflateStream;
using zelkor::utilities::InflateToString;

// Compresses with zlib framing (windowBits 15) or gzip framing (windowBits 31).
std::vector<std::uint8_t> Deflate(const std::string& data, int windowBits, int level = 6) {
    // Zeroing the struct leaves the allocator fields null, which makes zlib use its own defaults.
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound gives the worst-case size for the settings just made, so the single Z_FINISH
    // call below can complete. With too little room it would not return Z_STREAM_END.
    std::vector<std::uint8_t> out(deflateBound(&stream, data.size()) + 32);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    // The buffer was sized for the worst case; this cuts it to the bytes really written.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

std::string Sample(std::size_t size, unsigned seed) {
    // Text-like data: compressible, but not trivially.
    std::mt19937 rng(seed);
    std::string s(size, ' ');
    for (auto& c : s) {
        // Six equally likely letters carry about 2.6 bits each, so the text shrinks to roughly a
        // third. The same seed gives the same text.
        c = static_cast<char>('a' + rng() % 6);
    }
    return s;
}

// Returns the exception's text, or a marker when nothing was thrown, so that a test can compare
// either with one string. Only std::runtime_error is caught; another type would fail the calling
// test.
std::string RuntimeErrorText(const std::vector<std::uint8_t>& input,
                             std::uint64_t limit = 1'000'000'000) {
    std::string out;
    std::uint64_t produced = 0;
    try {
        InflateToString(limit, out, input.data(), input.size(), produced);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(Inflate, ZlibAndGzipFramingsGiveTheSameBytes) {
    const std::string data = Sample(50'000, 1);
    // 31 is 15 + 16, which is how zlib is asked for gzip framing. The decompressor is not told
    // which framing it gets and has to recognise it.
    for (int windowBits : {15, 31}) {
        const auto packed = Deflate(data, windowBits);
        std::uint64_t produced = 0;
        const std::string out = Decompress(packed.data(), packed.size(), produced);
        EXPECT_EQ(out, data) << "windowBits " << windowBits;
        EXPECT_EQ(produced, out.size());
    }
}

TEST(Inflate, HighlyCompressibleDataTakesManyPasses) {
    const std::string data(3'000'000, '\0');
    const auto packed = Deflate(data, 31, 9);
    // One pass has room for twice the input, so this guarantees more than 100 passes. It holds
    // while the packed data is below 15,000 bytes.
    ASSERT_LT(packed.size() * 2 * 100, data.size());
    std::uint64_t produced = 0;
    const std::string out = Decompress(packed.data(), packed.size(), produced);
    EXPECT_EQ(produced, data.size());
    EXPECT_EQ(out, data);
}

// An output that fills the room of a pass exactly ends with the right length, without padding.
TEST(Inflate, OutputFillingAPassExactly) {
    bool found = false;
    // The packed size depends on zlib, so a fitting length is searched for and not fixed in
    // advance.
    for (std::size_t n = 64; n < 20'000 && !found; ++n) {
        std::string data = Sample(n, 3);
        data.replace(0, n / 2, n / 2, 'z');  // make it compress to well under half
        const auto packed = Deflate(data, 15);
        // With 100 packed bytes a pass holds 200, so 600 bytes of data would fill three passes
        // exactly and 650 would be skipped.
        if (data.size() % (2 * packed.size()) != 0) {
            continue;
        }
        found = true;
        std::uint64_t produced = 0;
        const std::string out = Decompress(packed.data(), packed.size(), produced);
        EXPECT_EQ(out, data);
        EXPECT_EQ(produced, data.size());
    }
    // Without this check the test would pass even if no sample had ever reached the comparison.
    ASSERT_TRUE(found) << "no sample filled a pass exactly";
}

TEST(Inflate, BytesAfterTheFirstStreamAreIgnored) {
    const std::string first = Sample(5'000, 4);
    auto input = Deflate(first, 31);
    const auto second = Deflate(Sample(5'000, 5), 31);
    // Two complete gzip streams back to back; decoding must stop at the end of the first one.
    input.insert(input.end(), second.begin(), second.end());
    std::uint64_t produced = 0;
    EXPECT_EQ(Decompress(input.data(), input.size(), produced), first);
    EXPECT_EQ(produced, first.size());
}

TEST(Inflate, EmptyTruncatedAndCorruptInputThrow) {
    EXPECT_NE(RuntimeErrorText({}), "(no error)");
    const std::uint8_t one = 0;
    std::uint64_t produced = 0;
    EXPECT_THROW(Decompress(nullptr, 0, produced), std::runtime_error);
    EXPECT_THROW(Decompress(&one, 0, produced), std::runtime_error);

    const auto packed = Deflate(Sample(20'000, 6), 31);
    // The cuts fall inside the gzip header, right after its ten bytes, in the middle, and one byte
    // before the end. In the last case the text is already complete and only the trailer is short,
    // yet it must still throw.
    for (std::size_t cut :
         {std::size_t{1}, std::size_t{10}, packed.size() / 2, packed.size() - 1}) {
        const std::vector<std::uint8_t> truncated(
            packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_NE(RuntimeErrorText(truncated), "(no error)") << "cut at " << cut;
    }

    const std::vector<std::uint8_t> notCompressed{'h', 'e', 'l', 'l', 'o', ' ',
                                                  'w', 'o', 'r', 'l', 'd'};
    // This is zlib's own message. The first two bytes, read as a big-endian number, must be
    // divisible by 31, but "he" is 0x6865 = 26725, which leaves 3.
    EXPECT_EQ(RuntimeErrorText(notCompressed), "incorrect header check");
}

TEST(Inflate, LimitsAndTheirTexts) {
    // The input, or twice the input, above the limit: refused before any inflate.
    const auto packed = Deflate(std::string(100'000, 'q'), 15);
    EXPECT_EQ(RuntimeErrorText(packed, packed.size() - 1),
              "size may use more memory than intended when decompressing");
    // Here the input itself fits the limit, but the room of the first pass, twice the input, is
    // one byte too large.
    EXPECT_EQ(RuntimeErrorText(packed, 2 * packed.size() - 1),
              "size may use more memory than intended when decompressing");
    // The whole output would pass the limit: refused at the pass that would exceed it.
    EXPECT_EQ(RuntimeErrorText(packed, 50'000),
              "size of output string will use more memory then intended when decompressing");
    std::string out;
    std::uint64_t produced = 0;
    // A limit of the output plus one full pass leaves room for the whole text, so the same input
    // now succeeds.
    InflateToString(100'000 + 2 * packed.size(), out, packed.data(), packed.size(), produced);
    EXPECT_EQ(out, std::string(100'000, 'q'));

    // Decompress's own limit refuses 500,000,001 input bytes before it reads any of them.
    const std::uint8_t byte = 0x78;
    try {
        // Only one byte exists behind this pointer, so the length has to be refused before
        // anything is read.
        Decompress(&byte, 500'000'001, produced);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "size may use more memory than intended when decompressing");
    }
}

// The output may reach the limit exactly, its capacity never passes it, and one byte more is
// refused; Decompress's limit is 64 MiB.
TEST(Inflate, OutputStopsAtTheLimit) {
    const std::string data = Sample(100'000, 9);
    const auto packed = Deflate(data, 15);
    std::string out;
    std::uint64_t produced = 0;
    InflateToString(data.size(), out, packed.data(), packed.size(), produced);
    EXPECT_EQ(out, data);
    // A string that grows by itself may reserve more than it needs, so the capacity is checked as
    // well as the length.
    EXPECT_LE(out.capacity(), data.size());
    EXPECT_EQ(RuntimeErrorText(packed, data.size() - 1),
              "size of output string will use more memory then intended when decompressing");

    constexpr std::size_t kLimit = std::size_t{64} << 20;
    EXPECT_EQ(zelkor::utilities::kDecompressLimit, kLimit);
    const auto bomb = zelkor::test::CompressedTar().AddBytes(kLimit + 1).Finish(false);
    // A small input shows that the checks on the input size cannot be what refuses it: only the
    // growing output can reach 64 MiB.
    ASSERT_LT(bomb.size(), 100'000u);
    try {
        Decompress(bomb.data(), bomb.size(), produced);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "size of output string will use more memory then intended when "
                     "decompressing");
    }
}

// The piecewise stream gives the same bytes whatever the piece size, ends exactly at its limit,
// and tells a stream that goes past the limit from one that is broken.
TEST(Inflate, StreamReadsInPiecesWithinItsLimit) {
    const std::string data = Sample(40'000, 8);
    const auto packed = Deflate(data, 31);
    // One byte at a time, an odd size that does not divide the data evenly, and a buffer larger
    // than all 40,000 bytes.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{511}, std::size_t{65'536}}) {
        SCOPED_TRACE(piece);
        InflateStream stream(packed.data(), packed.size(), data.size());
        std::string out;
        std::vector<std::uint8_t> buffer(piece);
        // Read returns 0 once the stream has ended, which stops the loop.
        while (const std::size_t got = stream.Read(buffer.data(), piece)) {
            out.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
        }
        EXPECT_TRUE(stream.Ended());
        EXPECT_EQ(out, data);
        EXPECT_EQ(stream.Produced(), data.size());
    }

    struct Case {
        const char* what;
        std::vector<std::uint8_t> input;
        std::uint64_t limit;
        bool pastLimit;  // InflateLimitError, else another std::runtime_error
    };
    // A gzip stream ends with an 8-byte trailer, so removing nine bytes also takes the last byte
    // of the compressed data.
    const std::vector<std::uint8_t> cut(packed.begin(), packed.end() - 9);
    const Case cases[] = {
        {"one byte past the limit", packed, data.size() - 1, true},
        {"a limit of nothing", packed, 0, true},
        {"cut before its end", cut, data.size(), false},
        {"no stream at all", {}, data.size(), false},
        {"not compressed", {'p', 'l', 'a', 'i', 'n', ' ', 't', 'e', 'x', 't'}, 100, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InflateStream stream(c.input.data(), c.input.size(), c.limit);
        try {
            // Asks for one byte more than the data holds, so no case can finish quietly before it
            // meets its limit or its broken input.
            stream.Skip(data.size() + 1);
            FAIL() << "no error";
        } catch (const InflateLimitError&) {
            // InflateLimitError is itself a std::runtime_error, so its handler has to stand before
            // the general one, which would otherwise take both.
            EXPECT_TRUE(c.pastLimit);
            // The stream produces one byte beyond the limit to learn that there is more: a limit
            // of 39,999 ends at 40,000, and a limit of 0 ends at 1.
            EXPECT_EQ(stream.Produced(), c.limit + 1);
        } catch (const std::runtime_error& e) {
            EXPECT_FALSE(c.pastLimit) << e.what();
        }
    }
}

}  // namespace
