#pragma once

// Hands out a shared byte buffer as a sequence of fixed-size chunks, each in a new shared byte
// array, and says which chunk is the last.

#include <cstdint>
#include <memory>

#include "Utilities/Bytes.h"

namespace zelkor::utilities {

// The item a chunker produces: the chunk's number, counted from 0, and its bytes.
struct DataChunk {
    std::uint64_t index = 0;
    SharedBytes bytes;
};

// The abstract producer of items. Consumers loop: while (!done) { done = Next(); use current; }
template <class T>
class Generator {
  public:
    virtual bool Next() = 0;
    virtual ~Generator() = default;

    T current{};
    bool done = false;
};

class DataChunker : public Generator<DataChunk> {
  public:
    // Covers the whole array (its length now). A null pointer counts as an empty array.
    // std::invalid_argument for a chunk size of 0.
    DataChunker(SharedBytes data, std::uint64_t chunkSize);
    // Covers the first `length` bytes. std::invalid_argument for a chunk size of 0 or a length
    // beyond the array.
    DataChunker(SharedBytes data, std::uint64_t length, std::uint64_t chunkSize);

    // Makes the next chunk the current one; true when that chunk is the last. An empty source
    // gives one empty chunk marked last. Calls after the last chunk give empty chunks, also
    // marked last. current.index counts the earlier calls.
    bool Next() override;

    const std::uint64_t chunkCount;  // size divided by the chunk size, rounded up

  private:
    SharedBytes data_;
    std::uint64_t chunkSize_;
    std::uint64_t remainder_;
    std::uint64_t next_ = 0;
};

}  // namespace zelkor::utilities
