#pragma once

// Views into shared byte buffers, and unsigned LEB128 integers (7 bits a byte, lowest group
// first, bit 7 set on every byte but the last) read from and written into such views.

#include <cstddef>
#include <cstdint>

#include "Utilities/Bytes.h"

namespace zelkor::protocol {

// A stretch of a shared buffer, holding shared ownership of that buffer so that it stays valid
// after whoever made it is gone. A default-constructed view is null (the section is absent).
// Every access is bounded by the view and by the buffer's current size.
class ByteView {
  public:
    ByteView() = default;
    ByteView(SharedBytes buffer, std::size_t offset, std::size_t size);

    bool IsNull() const { return !buffer_; }
    explicit operator bool() const { return !IsNull(); }

    const SharedBytes& Buffer() const { return buffer_; }
    std::size_t Offset() const { return offset_; }
    std::size_t Size() const { return size_; }

    // The byte at `index` within the view; 0 when that lies outside the view or the buffer.
    std::uint8_t Get(std::size_t index) const;
    // Stores `value` at `index`; false (and nothing written) when outside the view or buffer.
    bool Set(std::size_t index, std::uint8_t value) const;
    // A copy of the bytes the view covers (as far as the buffer still holds them).
    Bytes ToBytes() const;
    // The view's bytes from `index` on, at most `size` of them; null when this view is null.
    ByteView Sub(std::size_t index, std::size_t size) const;

  private:
    SharedBytes buffer_;
    std::size_t offset_ = 0;
    std::size_t size_ = 0;
};

// One LEB128 integer read or written.
struct VarIntField {
    std::uint8_t maximumLength = 0;  // the most bytes the integer may take
    std::uint8_t count = 0;          // bytes read or written; 0 after a failure
    ByteView bytes;                  // where the integer stands
    std::uint64_t value = 0;         // the integer read, or the integer to write
    bool readOk = false;             // the reader found a complete integer
    bool writeOk = false;            // the writer wrote the whole integer
};

// The most bytes a LEB128 integer may take (a 64-bit value needs at most 10).
inline constexpr std::uint8_t kVarIntMaxBytes = 10;

// Reads an integer from the start of `bytes`, taking at most `maximumLength` bytes (and never
// more than the view holds, nor more than 10). A maximum of 0, an integer that does not end
// within the maximum, or a value past 64 bits fails: count 0, value 0, readOk false.
VarIntField VarIntReader(const ByteView& bytes, std::uint8_t maximumLength);

// Writes `value` at the start of `bytes`, using at most `maximumLength` bytes. When the value
// does not fit, count is 0 and writeOk false (bytes already stored are not restored).
VarIntField VarIntWriter(std::uint64_t value, const ByteView& bytes, std::uint8_t maximumLength);

// The number of bytes VarIntWriter needs for `value` (1 for the value 0).
std::uint8_t VarIntSize(std::uint64_t value);

}  // namespace zelkor::protocol
