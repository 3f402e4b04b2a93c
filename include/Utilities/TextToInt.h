#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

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

// The tokens of `text` between runs of any of the `separators`; a leading run gives one empty
// first token.
std::vector<std::string> SplitTokens(const std::string& text, const std::string& separators);

// Reads each item as a number of the base (TextToInt) and hands it to `append`, until an item
// holds no number; a number out of range raises TextToInt's error.
template <typename Append>
void AppendNumbers(const std::vector<std::string>& items, int base, Append append) {
    for (const auto& item : items) {
        try {
            append(TextToInt(item, base));
        } catch (const std::invalid_argument&) {
            return;
        }
    }
}

// The bytes a text that lists numbers gives, as a device document holds addresses and byte
// lists: "0" is `zeroCount` zero bytes; otherwise numbers of the base separated by any of
// ",;:.|" (a text without them is read two characters a number), each taken as its low byte,
// up to the first part that holds no number. A number out of range raises TextToInt's error.
std::vector<std::uint8_t> NumberListBytes(const std::string& text, std::size_t zeroCount, int base);

}  // namespace zelkor::utilities
