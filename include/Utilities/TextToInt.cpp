#include "Utilities/TextToInt.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace zelkor::utilities {

int TextToInt(const std::string& text, int base) {
    const char* begin = text.c_str();
    char* end = nullptr;
    const int savedErrno = errno;
    errno = 0;
    const long long value = std::strtoll(begin, &end, base);
    const int rangeError = errno;
    errno = savedErrno;
    if (end == begin) {
        throw std::invalid_argument("invalid stoi argument");
    }
    if (rangeError == ERANGE || value < std::numeric_limits<int>::min() ||
        value > std::numeric_limits<int>::max()) {
        throw std::out_of_range("stoi argument out of range");
    }
    return static_cast<int>(value);
}

}  // namespace zelkor::utilities
