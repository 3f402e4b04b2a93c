#pragma once

// The USB hub walk: finds the port a USB device (vendor id, product id, serial) is plugged into by
// walking every host controller's root hub and every hub below it, depth first, and hands the
// port's connection information and the device's configuration descriptor to a callback. Every
// step writes a trace line (Info for progress, Error for failures, category Base).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Utilities/Bytes.h"
#include "platform/UsbHubTree.h"

namespace zelkor::network::physical {

// What the callback receives; the pointers are valid only during the call.
struct _ZelkorUsbDeviceInfo {
    // The port's connection information record (platform::hub_records layout), its speed byte
    // raised to 3 when the extended record says the high-speed port runs at SuperSpeed.
    const std::uint8_t* connectionInformation = nullptr;
    // The port's extended connection information record (16 bytes).
    const std::uint8_t* extendedConnectionInformation = nullptr;
    // The device's complete configuration descriptor (index 0), all wTotalLength bytes.
    const std::uint8_t* configurationDescriptor = nullptr;
};

using UsbDeviceInfoCallback = std::function<void(const _ZelkorUsbDeviceInfo&)>;

// Walks the tree and calls `callback` at most once, synchronously, when the device has been found
// and its configuration descriptor read. Never fails and never throws.
void FindUsbDeviceSpeed(std::uint16_t vendorId, std::uint16_t productId, const std::wstring& serial,
                        const UsbDeviceInfoCallback& callback);

// Walks the ports of one open hub (and the hubs below it); true when the device was found.
bool WalkUsbHub(platform::UsbHubHandle& hub, std::uint8_t ports, std::uint16_t vendorId,
                std::uint16_t productId, const std::wstring& serial, UsbDeviceInfoCallback callback,
                const std::string& indent);

// The 12-byte descriptor request header followed by the complete configuration descriptor of the
// device on `port`; empty on any failure.
std::optional<Bytes> ReadConfigurationDescriptor(platform::UsbHubHandle& hub, std::uint32_t port,
                                                 std::uint8_t index);

// A string descriptor of the device on `port`; empty on any failure.
std::wstring ReadStringDescriptor(platform::UsbHubHandle& hub, std::uint32_t port,
                                  std::uint8_t index, std::uint16_t language);

// Derives the speed code (UsbSpeed, network/UsbConnection.h) from what the walk handed over: the
// port's speed byte 0 gives Low, 1 Full, 2 High, 3 SuperPlus when the extended flags say
// SuperSpeedPlus and Super otherwise. Any other byte, or a record without both connection parts,
// leaves `speed` unchanged.
void UsbSpeedCallback(const _ZelkorUsbDeviceInfo& info, std::int32_t& speed);

}  // namespace zelkor::network::physical
