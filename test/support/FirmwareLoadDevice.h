#pragma once

// A simulated firmware-load device on the USB simulator: one HID collection of feature reports
// that takes firmware-load requests on report 0x66 and answers status reads on report 0x68, and
// the firmware version on report 0x67. Erase, block write, copy and cancel status are acknowledged
// (1, 2, 3 and 1 by default, or as a test scripts them); data packets, cancel and reset get no
// status. A reset makes the device drop off the bus and come back as a new attachment. Any request
// kind can be refused (its write fails).

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Utilities/Bytes.h"
#include "network/UsbConnection.h"
#include "platform/sim/UsbSimulator.h"
#include "protocol/UsbChannelFacades.h"

namespace zelkor::test {

class FirmwareLoadDevice {
  public:
    enum Request : std::uint8_t {
        kErase = 0,
        kBlockWrite = 1,
        kCopy = 2,
        kReset = 3,
        kCancel = 4,
        kCancelStatus = 5,
        kData = 0xFF,
    };

    // Attaches the device under container id `container` (see ContainerId) with the given USB
    // identity. `files` answers the file-transfer output reports (report id 0x6C) of the same
    // collection; `pjpResponder`, when given, is a second collection (usage page 0xFFCC) for PJP.
    explicit FirmwareLoadDevice(std::uint32_t container = 1, std::uint16_t vendorId = 0x5E9B,
                                std::uint16_t productId = 0x0010,
                                platform::sim::HidResponder files = {},
                                platform::sim::HidResponder pjpResponder = {});
    // Waits for a return in progress.
    ~FirmwareLoadDevice();
    FirmwareLoadDevice(const FirmwareLoadDevice&) = delete;
    FirmwareLoadDevice& operator=(const FirmwareLoadDevice&) = delete;

    // A USB connection to the device as discovery would make it.
    std::shared_ptr<network::physical::UsbConnection<Guid>> Connect() const;
    // A HID channel facade of kind "fw-load" on the device as it is attached now.
    std::shared_ptr<protocol::channel::Hid> OpenChannel() const;

    // The statuses read after each request of `kind`, in order; the last one repeats.
    void Script(Request kind, std::vector<std::uint8_t> statuses);
    // Writes of `kind` fail (or pass again).
    void Refuse(Request kind, bool refuse = true);
    void SetVersionReport(Bytes report);

    // Every request accepted or refused, as sent: data packets with their data, other requests
    // as their 7 bytes (8 for cancel and cancel status).
    std::vector<Bytes> Requests() const;
    // Status reads so far.
    int StatusReads() const;
    int Resets() const;
    // True once the device came back after `resets` resets.
    bool WaitForReturn(int resets = 1) const;

  private:
    platform::sim::Reply Answer(const platform::sim::HidRequest& request);

    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    platform::sim::HidResponder files_;
    platform::sim::UsbDeviceSpec spec_;
    platform::sim::DeviceId id_ = 0;
    std::map<std::uint8_t, std::vector<std::uint8_t>> scripts_;
    std::map<std::uint8_t, bool> refused_;
    Bytes versionReport_;
    std::vector<std::uint8_t> pending_;  // statuses of the last acknowledged request
    std::size_t cursor_ = 0;
    std::vector<Bytes> requests_;
    int statusReads_ = 0;
    int resets_ = 0;
    int returns_ = 0;
    std::thread returning_;
};

}  // namespace zelkor::test
