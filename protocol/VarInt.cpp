/*
 * Bounded reads and writes on a stretch of a shared buffer, with a variable-length integer codec
 * on top. The codec touches memory through Get and Set, so its loops inherit their bounds checks.
 * On success it narrows the field's view with Sub to the bytes the integer takes; on failure the
 * field keeps the whole view and a count of 0.
 */
#include "protocol/VarInt.h"

#include <algorithm>
#include <utility>

namespace zelkor::protocol {

ByteView::ByteView(SharedBytes buffer, std::size_t offset, std::size_t size)
    : buffer_(std::move(buffer)), offset_(offset), size_(size) {}

std::uint8_t ByteView::Get(std::size_t index) const {
    if (!buffer_ || index >= size_ || offset_ + index >= buffer_->size()) {
        return 0;
    }
    return (*buffer_)[offset_ + index];
}

bool ByteView::Set(std::size_t index, std::uint8_t value) const {
    if (!buffer_ || index >= size_ || offset_ + index >= buffer_->size()) {
        return false;
    }
    (*buffer_)[offset_ + index] = value;
    return true;
}

Bytes ByteView::ToBytes() const {
    if (!buffer_ || offset_ >= buffer_->size()) {
        return {};
    }
    const std::size_t available = std::min(size_, buffer_->size() - offset_);
    const auto first = buffer_->begin() + static_cast<std::ptrdiff_t>(offset_);
    return Bytes(first, first + static_cast<std::ptrdiff_t>(available));
}

ByteView ByteView::Sub(std::size_t index, std::size_t size) const {
    if (!buffer_) {
        return {};
    }
    // An index past the end is pulled back to size_, so size_ - start cannot wrap around and the
    // result is an empty view, not a null one.
    const std::size_t start = std::min(index, size_);
    return ByteView(buffer_, offset_ + start, std::min(size, size_ - start));
}

VarIntField VarIntReader(const ByteView& bytes, std::uint8_t maximumLength) {
    VarIntField field;
    field.maximumLength = maximumLength;
    field.bytes = bytes;
    const std::size_t limit = std::min<std::size_t>(
        {std::size_t{maximumLength}, std::size_t{kVarIntMaxBytes}, bytes.Size()});
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < limit; ++i) {
        const std::uint8_t byte = bytes.Get(i);
        const std::uint64_t group = byte & 0x7F;
        // The tenth byte may only carry the 64th bit.
        if (i == 9 && group > 1) {
            break;
        }
        // Bytes AC 02 give 0x2C, then 2 << 7 = 256, together 300. The sum stays local until the
        // last byte is seen, so a failed read leaves field.value at 0.
        value |= group << (7 * i);
        if (byte < 0x80) {
            field.count = static_cast<std::uint8_t>(i + 1);
            field.value = value;
            field.readOk = true;
            field.bytes = bytes.Sub(0, i + 1);
            return field;
        }
    }
    return field;
}

VarIntField VarIntWriter(std::uint64_t value, const ByteView& bytes, std::uint8_t maximumLength) {
    VarIntField field;
    field.maximumLength = maximumLength;
    field.value = value;
    field.bytes = bytes;
    const std::size_t limit = std::min<std::size_t>(maximumLength, bytes.Size());
    std::uint64_t rest = value;
    for (std::size_t i = 0; i < limit; ++i) {
        std::uint8_t byte = static_cast<std::uint8_t>(rest & 0x7F);
        rest >>= 7;
        // More bits remain, so this byte is marked as continued: 300 leaves 2 after the first
        // shift and is stored as AC 02.
        if (rest != 0) {
            byte |= 0x80;
        }
        if (!bytes.Set(i, byte)) {
            return field;
        }
        if (rest == 0) {
            field.count = static_cast<std::uint8_t>(i + 1);
            field.writeOk = true;
            field.bytes = bytes.Sub(0, i + 1);
            return field;
        }
    }
    return field;
}

// One byte for each started group of 7 bits: 127 takes 1, 128 takes 2.
std::uint8_t VarIntSize(std::uint64_t value) {
    std::uint8_t count = 1;
    while (value >>= 7) {
        ++count;
    }
    return count;
}

}  // namespace zelkor::protocol
