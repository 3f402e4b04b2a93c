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
// stores the produced length in `produced`. Throws std::runtime_error on every failure, including
// an empty input and a stream that ends before its end marker.
void InflateToString(std::uint64_t limit, std::string& output, const std::uint8_t* data,
                     std::uint64_t size, std::uint64_t& produced);

// InflateToString into a new string with the limit of 1,000,000,000 bytes.
std::string Decompress(const std::uint8_t* data, std::uint64_t size, std::uint64_t& produced);

}  // namespace zelkor::utilities
