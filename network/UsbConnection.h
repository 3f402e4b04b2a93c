#pragma once

// The physical connection of one USB device, named by its container id. Its channels are the
// device's HID collections, then its cameras, then its WinUSB bulk functions.

#include <cstdint>
#include <string>

#include "Utilities/Guid.h"
#include "network/Connection.h"

namespace zelkor::network::physical {

// USB speed codes.
enum UsbSpeed : std::int32_t {
    kUsbSpeedUnknown = 0,
    kUsbSpeedLow = 1,
    kUsbSpeedFull = 2,
    kUsbSpeedHigh = 3,
    kUsbSpeedSuper = 4,
    kUsbSpeedSuperPlus = 5,
};

// ContainerId is the type of the container id; Guid is the only one used.
template <class ContainerId>
class UsbConnection : public Connection {
  public:
    // The identity name is the container id's braced lower-case text; the channels are
    // enumerated before the constructor returns.
    UsbConnection(const ContainerId& containerId, std::int32_t vendorId, std::int32_t productId,
                  std::wstring serial, std::int32_t speed);
    ~UsbConnection() override;

    // The device's channels: HID collections, then cameras, then WinUSB bulk functions, each
    // group in its discovery order.
    transport::ChannelList GetChannels() override;

    const ContainerId& GetContainerId() const { return containerId_; }
    std::int32_t VendorId() const { return vendorId_; }
    std::int32_t ProductId() const { return productId_; }
    // The last element of the device's instance id; empty when it could not be read.
    const std::wstring& Serial() const { return serial_; }
    // One of the UsbSpeed codes.
    std::int32_t Speed() const { return speed_; }

  private:
    ContainerId containerId_;
    std::int32_t vendorId_;
    std::int32_t productId_;
    std::wstring serial_;
    std::int32_t speed_;
};

extern template class UsbConnection<Guid>;

}  // namespace zelkor::network::physical
