#pragma once

#include <cstdint>
#include <string>

namespace zelkor::device::connection {

// Connection statuses carried by Event::status.
enum ConnectionStatus : std::int32_t {
    kConnected = 0,
    kDisconnected = 1,
    kResetting = 2,
    kReconnected = 3,
};

// Payload of a device's connection events.
struct Event {
    std::wstring deviceId;
    std::int32_t status = kConnected;
};

}  // namespace zelkor::device::connection
