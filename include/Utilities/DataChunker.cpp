/*
 * Cuts a shared buffer, or its first `length` bytes, into chunks of a fixed size, the last one
 * possibly shorter. The constructor checks the arguments and works out the chunk count; each Next
 * then copies one chunk into `current` and answers true once it is the last. Until the first Next,
 * `current` holds a zero-filled placeholder, not data.
 */
#include "Utilities/DataChunker.h"

#include <stdexcept>

namespace zelkor::utilities {
namespace {

std::uint64_t CheckedChunkSize(std::uint64_t chunkSize) {
    if (chunkSize == 0) {
        throw std::invalid_argument("DataChunker: chunk size must not be 0");
    }
    return chunkSize;
}

// A null buffer counts as empty, so only length 0 passes with it.
std::uint64_t CheckedLength(const SharedBytes& data, std::uint64_t length) {
    const std::uint64_t available = data ? data->size() : 0;
    if (length > available) {
        throw std::invalid_argument("DataChunker: length exceeds the source buffer");
    }
    return length;
}

std::uint64_t CountChunks(std::uint64_t size, std::uint64_t chunkSize) {
    CheckedChunkSize(chunkSize);
    return size / chunkSize + (size % chunkSize != 0 ? 1 : 0);
}

}  // namespace

DataChunker::DataChunker(SharedBytes data, std::uint64_t chunkSize)
    : DataChunker(data, data ? data->size() : 0, chunkSize) {}

// The checks run while chunkCount is initialised, so it must be declared before data_ (which
// empties `data`) and remainder_ (which divides by chunkSize).
DataChunker::DataChunker(SharedBytes data, std::uint64_t length, std::uint64_t chunkSize)
    : chunkCount(CountChunks(CheckedLength(data, length), chunkSize)),
      data_(std::move(data)),
      chunkSize_(chunkSize),
      remainder_(length % chunkSize) {
    current.index = 0;
    current.bytes = std::make_shared<Bytes>(chunkSize_, 0);
}

// Ten bytes in chunks of 4 give 4, 4 and 2 bytes, answering false, false, true. With no data, or
// past the end, the chunk is empty and the answer true, while the index keeps rising.
bool DataChunker::Next() {
    const std::uint64_t i = next_;
    std::uint64_t length = 0;
    bool last = true;
    if (i < chunkCount) {
        if (i == chunkCount - 1) {
            length = remainder_ != 0 ? remainder_ : chunkSize_;
        } else {
            length = chunkSize_;
            last = false;
        }
    }
    auto bytes = std::make_shared<Bytes>();
    if (length > 0) {
        const auto* begin = data_->data() + i * chunkSize_;
        bytes->assign(begin, begin + length);
    }
    current.index = i;
    current.bytes = std::move(bytes);
    ++next_;
    return last;
}

}  // namespace zelkor::utilities
