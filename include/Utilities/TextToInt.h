#pragma once

#include <string>

namespace zelkor::utilities {

// Reads a signed 32-bit integer from the start of `text` by the usual text-to-integer rules:
// leading white space and a sign are accepted, reading stops at the first character that is not
// a digit of the base, trailing characters are ignored. Base 0 chooses the base from the prefix
// ("0x" or "0X" hexadecimal, "0" octal, otherwise decimal).
// Throws std::invalid_argument("invalid stoi argument") when no digit can be read and
// std::out_of_range("stoi argument out of range") when the value does not fit 32 bits.
int TextToInt(const std::string& text, int base = 10);

}  // namespace zelkor::utilities
