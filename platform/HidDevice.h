#pragma once

// HID collections: open by device path, identity (attributes) and capabilities, interrupt reports
// as asynchronous transfers, and feature reports as synchronous calls.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/PlatformTypes.h"

namespace zelkor::platform {

struct HidAttributes {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t versionNumber = 0;
};

// What the collection's report descriptor says, as read from the device. Opaque to callers but
// for GetCaps.
struct HidCollectionData {
    std::uint16_t usagePage = 0;
    std::uint16_t usage = 0;
    std::uint16_t inputReportLength = 0;
    std::uint16_t outputReportLength = 0;
    std::uint16_t featureReportLength = 0;
};

struct HidCaps {
    std::uint16_t usagePage = 0;  // of the top-level collection
    std::uint16_t usage = 0;
    std::uint16_t inputReportLength = 0;
    std::uint16_t outputReportLength = 0;
    std::uint16_t featureReportLength = 0;
};

class HidDevice {
  public:
    virtual ~HidDevice() = default;

    // Opens the collection at `path` for reading and writing with asynchronous transfers, shared
    // with other openers. Fails with kNotFound when the path names no present collection and with
    // kAccessDenied when the collection is held exclusively (keyboards, mice).
    virtual Error Open(const std::wstring& path, DeviceHandle& handle) = 0;

    // Closes a handle. Transfers still running on it finish with kCancelled first.
    virtual Error Close(DeviceHandle handle) = 0;

    // Reads the collection's report-descriptor data.
    virtual Error GetCollectionData(DeviceHandle handle, HidCollectionData& data) = 0;

    // Vendor id, product id and version of the device.
    virtual Error GetAttributes(DeviceHandle handle, HidAttributes& attributes) = 0;

    // The capabilities described by collection data.
    virtual Error GetCaps(const HidCollectionData& data, HidCaps& caps) = 0;

    // Starts reading one input report into `buffer` (at most `length` bytes, report id first).
    // kNone: finished at once with `transferred` bytes. kIoPending: `pending` tracks the running
    // transfer and `buffer` stays in use until it finished. Anything else: failed, nothing pending.
    // A transfer that `pending` held before is released first.
    virtual Error StartRead(DeviceHandle handle, std::uint8_t* buffer, std::size_t length,
                            std::unique_ptr<PendingTransfer>& pending,
                            std::size_t& transferred) = 0;

    // Starts writing one output report (`length` bytes, report id first). Same outcomes as
    // StartRead; `data` stays in use while the transfer is pending.
    virtual Error StartWrite(DeviceHandle handle, const std::uint8_t* data, std::size_t length,
                             std::unique_ptr<PendingTransfer>& pending,
                             std::size_t& transferred) = 0;

    // Reads the feature report whose id is in buffer[0] into `buffer` (`length` bytes).
    virtual Error GetFeature(DeviceHandle handle, std::uint8_t* buffer, std::size_t length) = 0;

    // Sends a feature report (`length` bytes, report id first).
    virtual Error SetFeature(DeviceHandle handle, const std::uint8_t* data, std::size_t length) = 0;
};

// The process-wide HID interface (the simulated backend on this machine).
HidDevice& GetHidDevice();

}  // namespace zelkor::platform
