/*
 * Checks how a shared buffer is cut into numbered chunks of a fixed size, the last one possibly
 * shorter. Next() puts a chunk into current and returns true when it is the last; the consumer
 * stores that answer in done and loops until it is set. The chunks handed out stay valid after the
 * chunker and the source are gone.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "Utilities/DataChunker.h"

namespace {

using zelkor::Bytes;
using zelkor::SharedBytes;
using zelkor::utilities::DataChunker;

// Byte i holds i modulo 256, so a value in a chunk tells its position in the source.
SharedBytes Counting(std::size_t size) {
    auto bytes = std::make_shared<Bytes>(size);
    for (std::size_t i = 0; i < size; ++i) {
        (*bytes)[i] = static_cast<std::uint8_t>(i);
    }
    return bytes;
}

// Drives a chunker the way its consumers do and returns the chunks it handed out.
std::vector<SharedBytes> Drain(DataChunker& chunker) {
    std::vector<SharedBytes> chunks;
    std::uint64_t calls = 0;
    while (!chunker.done) {
        chunker.done = chunker.Next();
        EXPECT_EQ(chunker.current.index, calls++);
        // Only the pointer is kept, so a Next() that reused the buffer of an earlier chunk would
        // show up as wrong content.
        chunks.push_back(chunker.current.bytes);
        // Ends the loop with a failure instead of hanging when Next() does not report a last
        // chunk.
        if (calls > 1000) {
            ADD_FAILURE() << "the chunker never said last";
            break;
        }
    }
    return chunks;
}

TEST(DataChunker, ChunkLengthsCountAndContent) {
    struct Case {
        std::size_t sourceSize;
        std::uint64_t chunkSize;
        std::vector<std::size_t> lengths;
    };
    // 130 bytes in chunks of 64 give 64 + 64 + 2, so three chunks. 128 gives exactly two, with no
    // empty chunk behind them.
    const Case cases[] = {
        {128, 64, {64, 64}}, {130, 64, {64, 64, 2}},  {10, 64, {10}},
        {64, 64, {64}},      {5, 1, {1, 1, 1, 1, 1}},
    };
    for (const auto& c : cases) {
        const SharedBytes source = Counting(c.sourceSize);
        DataChunker chunker(source, c.chunkSize);
        EXPECT_EQ(chunker.chunkCount, c.lengths.size());
        const auto chunks = Drain(chunker);
        ASSERT_EQ(chunks.size(), c.lengths.size()) << c.sourceSize << "/" << c.chunkSize;
        Bytes joined;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            EXPECT_EQ(chunks[i]->size(), c.lengths[i]);
            joined.insert(joined.end(), chunks[i]->begin(), chunks[i]->end());
        }
        EXPECT_EQ(joined, *source);
    }
}

TEST(DataChunker, EmptySourceGivesOneEmptyLastChunk) {
    // A buffer without bytes and a null pointer must behave alike.
    for (SharedBytes source : {std::make_shared<Bytes>(), SharedBytes{}}) {
        DataChunker chunker(source, 64);
        // The count is 0 although Next() still delivers one empty chunk, so a loop over chunkCount
        // and a loop on done differ here.
        EXPECT_EQ(chunker.chunkCount, 0u);
        // Before the first call, current holds index 0 and chunk-size zero bytes.
        EXPECT_EQ(chunker.current.index, 0u);
        EXPECT_EQ(*chunker.current.bytes, Bytes(64, 0));
        EXPECT_TRUE(chunker.Next());
        EXPECT_EQ(chunker.current.index, 0u);
        EXPECT_TRUE(chunker.current.bytes->empty());
    }
}

TEST(DataChunker, LengthFormCoversOnlyThePrefix) {
    const SharedBytes source = Counting(1000);
    // The middle argument is the length to cover, the last one the chunk size: 100 bytes give 64 +
    // 36, and the other 900 stay unread.
    DataChunker chunker(source, 100, 64);
    EXPECT_EQ(chunker.chunkCount, 2u);
    const auto chunks = Drain(chunker);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(*chunks[0], Bytes(source->begin(), source->begin() + 64));
    EXPECT_EQ(*chunks[1], Bytes(source->begin() + 64, source->begin() + 100));
}

TEST(DataChunker, ChunksOutliveTheChunkerAndTheSource) {
    SharedBytes source = Counting(130);
    std::vector<SharedBytes> chunks;
    {
        DataChunker chunker(source, 64);
        source.reset();  // the chunker keeps its own share
        chunks = Drain(chunker);
    }
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ((*chunks[0])[63], 63);
    // The third chunk starts at 2 * 64 = 128, so its second byte is 129.
    EXPECT_EQ((*chunks[2])[1], 129);
}

// Outside the consumers' contract, but must not read out of bounds or divide by zero.
TEST(DataChunker, MisuseIsRefusedOrHarmless) {
    EXPECT_THROW(DataChunker(Counting(10), 0), std::invalid_argument);
    EXPECT_THROW(DataChunker(Counting(10), 11, 4), std::invalid_argument);
    // A null source counts as 0 bytes, so a length of 1 already reaches past its end.
    EXPECT_THROW(DataChunker(SharedBytes{}, 1, 4), std::invalid_argument);
    DataChunker chunker(Counting(10), 4);
    Drain(chunker);
    EXPECT_TRUE(chunker.Next());  // past the last chunk: empty and still last
    EXPECT_TRUE(chunker.current.bytes->empty());
    // Ten bytes in fours give 4, 4 and 2 at indexes 0 to 2. The extra call still advances the
    // index.
    EXPECT_EQ(chunker.current.index, 3u);
}

}  // namespace
