#pragma once

// One entry of a device's property list: a configuration property the device's current firmware
// supports, with its bounds, its access and its value labels.

#include <cstdint>
#include <map>
#include <string>

namespace zelkor {

struct PropertyDescriptor {
    std::string name;
    std::int32_t minimum = 0;
    std::int32_t maximum = 0;
    std::int32_t step = 0;
    std::uint8_t writable = 0;
    std::uint8_t readable = 0;
    std::map<std::uint8_t, std::string> valueLabels;
};

}  // namespace zelkor
