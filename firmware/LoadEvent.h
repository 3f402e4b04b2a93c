#pragma once

#include <cstdint>
#include <string>

namespace zelkor::device::firmware {

// Progress and outcome of a firmware load, a device reset or a cancel. The phases "complete" and
// "failure" end a load.
//
// `operation` names the request the event belongs to: the device stamps every event of an update
// (or reset) with that update's operation, and a refusal with an operation of its own, so that
// the caller of each request can tell its own events from those of the others on the one stream.
// 0: the event was not stamped (the load agent's own publications, which the device stamps when it
// passes them on).
struct LoadEvent {
    std::uint8_t code = 0;      // 1 while the device is being reset, otherwise 0
    std::int32_t progress = 0;  // 0 to 100
    std::string phase;
    std::string message;
    std::wstring deviceId;
    std::uint8_t channelFailure = 0;  // the failed step lost its channel
    std::uint64_t operation = 0;
};

}  // namespace zelkor::device::firmware
