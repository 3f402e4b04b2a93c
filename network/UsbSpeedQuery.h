#pragma once

// The bus speed code of one USB device, found by the hub walk.

#include <cstdint>
#include <string>

namespace zelkor::network::physical {

// Walks the hub tree for the device (vendor id, product id, serial from its instance id) and
// answers its speed code (UsbSpeed); 0 when the device was not found or its speed is unknown.
std::int32_t QueryUsbSpeed(std::uint16_t vendorId, std::uint16_t productId,
                           const std::wstring& serial);

}  // namespace zelkor::network::physical
