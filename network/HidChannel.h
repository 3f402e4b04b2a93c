#pragma once

// The HID transport channel: 64-byte reports to and from one HID collection of a USB device, and
// the discovery of every HID collection of one device by its container id.

#include <chrono>
#include <cstdint>
#include <memory>

#include "Utilities/Bytes.h"
#include "Utilities/Guid.h"
#include "network/Channel.h"
#include "platform/PlatformTypes.h"

namespace zelkor::network::transport {

class HidChannel : public Channel {
  public:
    static constexpr std::size_t kReportSize = 64;
    // Collections of this usage page move interrupt reports; all others move feature reports.
    static constexpr std::uint16_t kInterruptUsagePage = 0xFFCC;
    // How long one interrupt read or write may take before it is cancelled.
    static constexpr std::chrono::milliseconds kTransferTimeout{300};

    // Takes ownership of an open HID handle; the name is the handle's decimal value.
    HidChannel(platform::DeviceHandle handle, std::uint32_t vendorId, std::uint32_t productId,
               std::uint16_t usagePage, std::uint16_t usage);
    // Closes the handle.
    ~HidChannel() override;

    std::size_t MaxWriteSize() const override { return kReportSize; }
    std::size_t MaxReadSize() const override { return kReportSize; }

    // Reads one report: an interrupt input report on usage page 0xFFCC (waiting at most 300 ms),
    // otherwise the feature report `reportId`. Always answers 64 bytes; when nothing came, they
    // are the report id followed by zeros. Never throws.
    SharedBytes Read(std::uint8_t reportId);

    // Sends the first 64 bytes of `buffer` (report id first) as an interrupt output report on
    // usage page 0xFFCC (waiting at most 300 ms), otherwise as a feature report. A shorter buffer
    // is padded with zeros. False when the transfer failed or timed out, or `buffer` is empty.
    bool Write(SharedBytes buffer);

    platform::DeviceHandle Handle() const { return handle_; }
    std::uint32_t VendorId() const { return vendorId_; }
    std::uint32_t ProductId() const { return productId_; }
    std::uint16_t UsagePage() const { return usagePage_; }
    std::uint16_t Usage() const { return usage_; }

  private:
    // One interrupt transfer of exactly 64 bytes with the time-out. `data` stays in use until the
    // transfer has finished, also when it was cancelled.
    platform::Error InterruptTransfer(bool write, std::uint8_t* data);

    platform::DeviceHandle handle_;
    std::uint32_t vendorId_;
    std::uint32_t productId_;
    std::uint16_t usagePage_;
    std::uint16_t usage_;
};

// Opens every present HID collection of the USB device with `containerId` (and every collection
// whose container id cannot be read), in discovery order. Collections that cannot be opened or
// described are traced and skipped. Empty when there is none.
ChannelList GetHidChannelList(const Guid& containerId);

}  // namespace zelkor::network::transport
