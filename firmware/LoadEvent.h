#pragma once

#include <cstdint>
#include <string>

namespace zelkor::device::firmware {

// Progress and outcome of a firmware load, a device reset or a cancel. The phases "complete" and
// "failure" end a load.
struct LoadEvent {
    std::uint8_t code = 0;      // 1 while the device is being reset, otherwise 0
    std::int32_t progress = 0;  // 0 to 100
    std::string phase;
    std::string message;
    std::wstring deviceId;
    std::uint8_t channelFailure = 0;  // the failed step lost its channel
};

}  // namespace zelkor::device::firmware
