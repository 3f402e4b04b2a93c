#pragma once

#include <cstdint>
#include <string>

namespace zelkor::utilities {

// Read an integer from the start of `text` by the usual text-to-integer rules: leading white
// space and a sign are accepted, reading stops at the first character that is not a digit of the
// base, trailing characters are ignored. Base 0 chooses the base from the prefix ("0x" or "0X"
// hexadecimal, "0" octal, otherwise decimal).
//
// TextToInt (32-bit) throws std::invalid_argument("invalid stoi argument") when no digit can be
// read and std::out_of_range("stoi argument out of range") when the value does not fit.
int TextToInt(const std::string& text, int base = 10);
// The same for 64 bits ("invalid stoll argument", "stoll argument out of range").
std::int64_t TextToInt64(const std::string& text, int base = 10);
// Unsigned 64 bits; a leading minus sign negates modulo 2^64 ("invalid stoull argument",
// "stoull argument out of range").
std::uint64_t TextToUInt64(const std::string& text, int base = 10);

}  // namespace zelkor::utilities
