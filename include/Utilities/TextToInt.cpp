/*
 * Turns text into integers, tokens and byte lists. The three number functions share Convert, which
 * wraps the C conversions and reports failure by exception; NumberListBytes builds on SplitTokens.
 */
#include "Utilities/TextToInt.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace zelkor::utilities {

namespace {

// Runs one C conversion, keeping the caller's errno, and raises the named errors.
template <typename Value, typename Converter>
Value Convert(const std::string& text, int base, const char* name, Converter convert) {
    const char* begin = text.c_str();
    char* end = nullptr;
    const int savedErrno = errno;
    // The C functions set errno only on failure, so an old ERANGE would otherwise look like an
    // overflow.
    errno = 0;
    const Value value = convert(begin, &end, base);
    const int rangeError = errno;
    errno = savedErrno;
    // No digits were read, as with "abc". Text after the number is accepted: "12abc" gives 12 in
    // base 10.
    if (end == begin) {
        throw std::invalid_argument(std::string("invalid ") + name + " argument");
    }
    if (rangeError == ERANGE) {
        throw std::out_of_range(std::string(name) + " argument out of range");
    }
    return value;
}

}  // namespace

int TextToInt(const std::string& text, int base) {
    const long long value = Convert<long long>(text, base, "stoi", std::strtoll);
    // Parsed wide and then narrowed: 3000000000 fits long long but exceeds a 32-bit int, so it
    // throws.
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
        throw std::out_of_range("stoi argument out of range");
    }
    return static_cast<int>(value);
}

std::int64_t TextToInt64(const std::string& text, int base) {
    return Convert<long long>(text, base, "stoll", std::strtoll);
}

std::uint64_t TextToUInt64(const std::string& text, int base) {
    return Convert<unsigned long long>(text, base, "stoull", std::strtoull);
}

std::vector<std::string> SplitTokens(const std::string& text, const std::string& separators) {
    std::vector<std::string> tokens;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find_first_of(separators, start);
        tokens.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) {
            break;
        }
        // Skips a whole run of separators, so "a,,b," gives "a" and "b" with no empty token
        // between or after them.
        start = text.find_first_not_of(separators, end);
        if (start == std::string::npos) {
            break;
        }
    }
    return tokens;
}

std::vector<std::uint8_t> NumberListBytes(const std::string& text, std::size_t zeroCount, int base) {
    if (text == "0") {
        return std::vector<std::uint8_t>(zeroCount, 0);
    }
    std::vector<std::string> tokens = SplitTokens(text, ",;:.|");
    // Text without separators is cut into pairs of characters, the last one possibly single:
    // "0A1B2" becomes "0A", "1B" and "2".
    if (tokens.size() == 1) {
        // Must be a copy, since clearing tokens destroys the original string.
        const std::string token = tokens.front();
        tokens.clear();
        for (std::size_t i = 0; i < token.size(); i += 2) {
            tokens.push_back(token.substr(i, 2));
        }
    }
    std::vector<std::uint8_t> bytes;
    AppendNumbers(tokens, base, [&](int value) { bytes.push_back(static_cast<std::uint8_t>(value)); });
    return bytes;
}

}  // namespace zelkor::utilities
