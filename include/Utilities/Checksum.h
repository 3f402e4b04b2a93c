#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zelkor::utilities {

// CRC-16/MODBUS (reflected 0xA001, initial 0xFFFF, no final XOR) of all bytes of the vector.
std::uint16_t Crc16(const std::vector<std::uint8_t>& bytes);
// The same over `length` bytes from `data`.
std::uint16_t Crc16Bytes(const std::uint8_t* data, std::uint64_t length);

// Standard CRC-32 (IEEE 802.3, zlib) of the bytes, continued from `previous` (0 starts anew).
std::uint32_t Crc32(std::uint32_t previous, const std::uint8_t* data, std::uint32_t length);

// MD5 digest (RFC 1321) of `length` bytes into `out` (16 bytes). Answers 0, or -1 when either
// pointer is null (nothing is written then).
int Md5(const std::uint8_t* data, std::uint32_t length, std::uint8_t* out);

// Appends the 16 digest bytes as 32 lower-case hexadecimal digits to the zero-terminated string
// in `buffer`, which must have room for 33 characters.
void Md5ToHex(const std::uint8_t* digest, char* buffer);

// Inflates one zlib or gzip stream into `output` (resized to exactly what was produced) and
// stores the produced length in `produced`. At most `limit` bytes are produced, and the output's
// capacity never passes `limit` either. Throws std::runtime_error on every failure, including an
// input of more than half the limit, an output past the limit, an empty input and a stream that
// ends before its end marker. Inflating piece by piece: InflateStream (Inflate.h).
void InflateToString(std::uint64_t limit, std::string& output, const std::uint8_t* data,
                     std::uint64_t size, std::uint64_t& produced);

// What Decompress produces at most: 64 MiB (67,108,864 bytes), what the inflated archive of a
// camera firmware package may hold (ReadCameraPackage keeps to the same bound).
inline constexpr std::uint64_t kDecompressLimit = std::uint64_t{64} << 20;

// InflateToString into a new string with the limit kDecompressLimit.
std::string Decompress(const std::uint8_t* data, std::uint64_t size, std::uint64_t& produced);

}  // namespace zelkor::utilities
