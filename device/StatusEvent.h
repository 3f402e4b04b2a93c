#pragma once

#include <cstdint>
#include <string>

namespace zelkor::device::configuration {

// Payload of a device's status events: one changed status bit or notice ("UpdateInProgress",
// "usb-speed-reset-started", "VamMicRMS", ...) and its value.
struct StatusEvent {
    std::string name;
    std::int32_t value = 0;
};

}  // namespace zelkor::device::configuration
