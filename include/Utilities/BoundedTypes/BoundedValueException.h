#pragma once

// The exception of a value outside its bounds, and the one routine that formats and throws it.

#include <stdexcept>
#include <string>

namespace zelkor::utilities {

template <class T>
struct BoundedValueException : std::range_error {
    BoundedValueException(T minimum, T maximum, T value, const std::string& message)
        : std::range_error(message), minimum_(minimum), maximum_(maximum), value_(value) {}
    BoundedValueException(const BoundedValueException&) = default;
    BoundedValueException& operator=(const BoundedValueException&) = default;

    T Minimum() const { return minimum_; }
    T Maximum() const { return maximum_; }
    T Value() const { return value_; }

  private:
    T minimum_;
    T maximum_;
    T value_;
};

// "BoundedValueException: !(min<=value<=max)", followed by " - " and the message when one is given.
inline std::string BoundedValueText(long long minimum, long long maximum, long long value,
                                    const char* message = nullptr) {
    std::string text = "BoundedValueException: !(" + std::to_string(minimum) +
                       "<=" + std::to_string(value) + "<=" + std::to_string(maximum) + ")";
    if (message != nullptr) {
        text += " - ";
        text += message;
    }
    return text;
}

[[noreturn]] inline void ThrowBoundedValue(int minimum, int maximum, int value,
                                           const char* message = nullptr) {
    throw BoundedValueException<int>(minimum, maximum, value,
                                     BoundedValueText(minimum, maximum, value, message));
}

}  // namespace zelkor::utilities
