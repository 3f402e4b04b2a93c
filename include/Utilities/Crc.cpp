#include <zlib.h>

#include <array>

#include "Utilities/Checksum.h"

namespace zelkor::utilities {
namespace {

// Entry i is i put through four steps of the reflected CRC with polynomial 0xA001.
constexpr std::array<std::uint16_t, 16> MakeNibbleTable() {
    std::array<std::uint16_t, 16> table{};
    for (std::uint16_t i = 0; i < 16; ++i) {
        std::uint16_t c = i;
        for (int step = 0; step < 4; ++step) {
            c = (c & 1) ? static_cast<std::uint16_t>((c >> 1) ^ 0xA001)
                        : static_cast<std::uint16_t>(c >> 1);
        }
        table[i] = c;
    }
    return table;
}
constexpr std::array<std::uint16_t, 16> kNibbleTable = MakeNibbleTable();
static_assert(kNibbleTable[1] == 0xCC01 && kNibbleTable[8] == 0xA001 && kNibbleTable[15] == 0x4400);

}  // namespace

std::uint16_t Crc16Bytes(const std::uint8_t* data, std::uint64_t length) {
    std::uint16_t c = 0xFFFF;
    for (std::uint64_t i = 0; i < length; ++i) {
        const std::uint8_t b = data[i];
        c = static_cast<std::uint16_t>((c >> 4) ^ kNibbleTable[(c ^ b) & 0xF]);
        c = static_cast<std::uint16_t>((c >> 4) ^ kNibbleTable[(c ^ (b >> 4)) & 0xF]);
    }
    return c;
}

std::uint16_t Crc16(const std::vector<std::uint8_t>& bytes) {
    return Crc16Bytes(bytes.data(), bytes.size());
}

std::uint32_t Crc32(std::uint32_t previous, const std::uint8_t* data, std::uint32_t length) {
    // zlib answers 0 for a null buffer whatever the previous value; no bytes leave it unchanged.
    if (length == 0) {
        return previous;
    }
    return static_cast<std::uint32_t>(crc32(previous, data, length));
}

}  // namespace zelkor::utilities
