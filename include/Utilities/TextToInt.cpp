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
    errno = 0;
    const Value value = convert(begin, &end, base);
    const int rangeError = errno;
    errno = savedErrno;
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

}  // namespace zelkor::utilities
