#pragma once

// One entry of a device's property list: a configuration property the device's current firmware
// supports, with its bounds, its access and its value labels.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zelkor {

struct PropertyDescriptor {
    std::string name;
    std::int32_t minimum = 0;
    std::int32_t maximum = 0;
    std::int32_t step = 0;
    std::uint8_t writable = 0;
    std::uint8_t readable = 0;
    // A set takes any whole number of 64 bits without sign, 0 to 2^64 - 1 (beyond what maximum
    // holds, which is then the largest 32-bit number): one value, or its bytes, most significant
    // first (two to eight).
    bool unsigned64 = false;
    std::map<std::uint8_t, std::string> valueLabels;
};

// The entry of the property `name` in `list`; null when the list does not name it.
inline const PropertyDescriptor* FindProperty(const std::vector<PropertyDescriptor>& list,
                                              const std::string& name) {
    for (const auto& descriptor : list) {
        if (descriptor.name == name) {
            return &descriptor;
        }
    }
    return nullptr;
}

}  // namespace zelkor
