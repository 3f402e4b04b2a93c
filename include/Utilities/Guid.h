#pragma once

#include <compare>
#include <cstdint>
#include <cstring>

namespace zelkor {

// A GUID with the memory layout the devices and the operating system use: one 32-bit, two
// 16-bit fields in host (little-endian) order, then eight bytes.
struct Guid {
    std::uint32_t Data1 = 0;
    std::uint16_t Data2 = 0;
    std::uint16_t Data3 = 0;
    std::uint8_t Data4[8] = {0, 0, 0, 0, 0, 0, 0, 0};

    bool IsNull() const { return *this == Guid{}; }

    friend bool operator==(const Guid& a, const Guid& b) {
        return std::memcmp(&a, &b, sizeof(Guid)) == 0;
    }
    friend std::strong_ordering operator<=>(const Guid& a, const Guid& b) {
        const int c = std::memcmp(&a, &b, sizeof(Guid));
        return c < 0 ? std::strong_ordering::less
                     : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
    }
};
static_assert(sizeof(Guid) == 16, "Guid must have the 16-byte memory layout");

}  // namespace zelkor
