#pragma once

// Reply decoders and setters shared by several property classes. The decoders are pure functions
// of the reply bytes (and, for the settle pause, of whether the request was a set); none of them
// reads past the end of the reply.

#include <cstdint>
#include <string>
#include <vector>

#include "configuration/PropertyTable.h"

namespace zelkor::device::configuration::codec {

// The base decoder: the first byte as the number (-1 when empty) and its label as the text.
void DecodeByte(Response& response, const ReplyContext& context);

// The base decoder, then a 100 ms pause after a set, so that the device has settled before the
// agent's next request leaves.
void SettleAfterSet(Response& response, const ReplyContext& context);

// The first byte, sign-extended (a gain of -12 travels as 0xF4); -1 when empty.
void DecodeSigned8(Response& response, const ReplyContext& context);
// The first two bytes, big-endian, sign-extended; -1 with fewer than two bytes.
void DecodeSigned16(Response& response, const ReplyContext& context);
// The first two bytes, big-endian, unsigned; -1 with fewer than two bytes.
void DecodeUnsigned16(Response& response, const ReplyContext& context);
// As DecodeUnsigned16; with fewer than two bytes the message says so.
void DecodeRt60(Response& response, const ReplyContext& context);
// The first four bytes, big-endian, as a signed 32-bit number; -1 with fewer than four bytes.
void DecodeSigned32(Response& response, const ReplyContext& context);

// The four little-endian words of a 16-byte temperature block: word w of a reply of 16 bytes or
// more; the first four bytes big-endian for 4 to 15 bytes; -1 otherwise, except that the second
// core's maximum takes the first byte of a reply of one to three bytes.
void DecodeTemperatureWord0(Response& response, const ReplyContext& context);
void DecodeTemperatureWord1(Response& response, const ReplyContext& context);
void DecodeTemperatureWord2(Response& response, const ReplyContext& context);
void DecodeTemperatureWord3(Response& response, const ReplyContext& context);

// The reply bytes as the value text, one character each; "failed to get string" when empty.
void DecodeRawText(Response& response, const ReplyContext& context);

inline constexpr const char* kFailedToGetString = "failed to get string";

// A test outcome: byte 0 as "success" (1), "failure" (0) or "undefined"; -1 when empty.
void DecodeResultText(Response& response, const ReplyContext& context);

// Every byte as two hexadecimal digits, lower or upper case, without separators;
// "failed to get string" when empty.
void DecodeLowerHex(Response& response, const ReplyContext& context);
void DecodeUpperHex(Response& response, const ReplyContext& context);

// A serial text: the bytes as characters without any space, then without trailing white space
// and NULs; "failed to get string" when empty.
void DecodeSerialText(Response& response, const ReplyContext& context);
// The same cleaning of a non-empty reply (network::transport::SerialText, as a mock document's
// serial number is read).
std::string SerialText(const std::vector<std::uint8_t>& bytes);

// A value of a list that travels as one byte, or as 16 bits: refused past 0 to 255 (0 to 65535)
// with the bounded-value exception, never cut to its low bits.
std::uint8_t CheckedByte(std::uint32_t value);
std::uint16_t CheckedWord(std::uint32_t value);
// Appends each value as one byte (CheckedByte), once all are checked: a refused list leaves the
// payload as it was.
void AppendCheckedBytes(std::vector<std::uint8_t>& payload, const std::vector<std::uint32_t>& values);

// The refusal of a single value by a class that takes a vector of values.
[[noreturn]] void RefuseSingleValue();

// Big-endian readers and writers over a byte vector (the caller checks the length).
std::uint32_t ReadBigEndian32(const std::vector<std::uint8_t>& bytes, std::size_t at);
std::uint16_t ReadBigEndian16(const std::vector<std::uint8_t>& bytes, std::size_t at);
void AppendBigEndian32(std::vector<std::uint8_t>& bytes, std::uint32_t value);

}  // namespace zelkor::device::configuration::codec
