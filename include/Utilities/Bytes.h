#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zelkor {

// The byte buffer every layer passes around, and its shared form for buffers that cross threads.
using Bytes = std::vector<std::uint8_t>;
using SharedBytes = std::shared_ptr<Bytes>;

inline SharedBytes MakeSharedBytes(Bytes bytes = {}) {
    return std::make_shared<Bytes>(std::move(bytes));
}

// Appends the low `width` bytes of `value`, least significant first.
inline void AppendLittleEndian(Bytes& out, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

}  // namespace zelkor
