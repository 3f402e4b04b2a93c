#pragma once

// The failure of a command that cannot serve a request: the command, product, firmware, access
// mode or value form is not supported. The text is the whole message.

#include <stdexcept>
#include <string>

#include "Utilities/BoundedTypes/BoundedValueException.h"

namespace zelkor::device::command {

struct UnsupportedCommandException : std::logic_error {
    explicit UnsupportedCommandException(const std::string& message) : std::logic_error(message) {}
    UnsupportedCommandException(const UnsupportedCommandException&) = default;
    UnsupportedCommandException& operator=(const UnsupportedCommandException&) = default;
};

}  // namespace zelkor::device::command
