#include <array>
#include <cstring>
#include <mutex>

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

// The CRC-32 polynomial assembled from its terms: term t sets bit 31 - t (0xEDB88320).
constexpr std::uint32_t MakeCrc32Polynomial() {
    constexpr int kTerms[] = {0, 1, 2, 4, 5, 7, 8, 10, 11, 12, 16, 22, 23, 26};
    std::uint32_t poly = 0;
    for (int t : kTerms) {
        poly |= 1u << (31 - t);
    }
    return poly;
}
static_assert(MakeCrc32Polynomial() == 0xEDB88320u);

std::array<std::uint32_t, 256> g_crc32_table;
std::once_flag g_crc32_once;

void BuildCrc32Table() {
    const std::uint32_t poly = MakeCrc32Polynomial();
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int step = 0; step < 8; ++step) {
            c = (c & 1) ? (c >> 1) ^ poly : c >> 1;
        }
        g_crc32_table[i] = c;
    }
}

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
    std::call_once(g_crc32_once, BuildCrc32Table);
    const auto& t = g_crc32_table;
    std::uint32_t c = ~previous;
    // Leading bytes until the pointer is 4-aligned, then whole little-endian words.
    while (length > 0 && (reinterpret_cast<std::uintptr_t>(data) & 3) != 0) {
        c = (c >> 8) ^ t[(c ^ *data++) & 0xFF];
        --length;
    }
    while (length >= 4) {
        std::uint32_t w;
        std::memcpy(&w, data, 4);
        c ^= w;
        c = (c >> 8) ^ t[c & 0xFF];
        c = (c >> 8) ^ t[c & 0xFF];
        c = (c >> 8) ^ t[c & 0xFF];
        c = (c >> 8) ^ t[c & 0xFF];
        data += 4;
        length -= 4;
    }
    while (length > 0) {
        c = (c >> 8) ^ t[(c ^ *data++) & 0xFF];
        --length;
    }
    return ~c;
}

}  // namespace zelkor::utilities
