#pragma once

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

}  // namespace zelkor
