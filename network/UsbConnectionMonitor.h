#pragma once

// The USB connection monitor: finds the present USB devices whose (vendor id, product id) pair
// is managed, builds one UsbConnection per device (container id, serial from the instance id,
// bus speed from the hub walk), and rescans whenever the device notifier reports that a USB
// device or WinUSB interface arrived or went away.
//
// Threads: Start runs Run on the monitor thread, which only starts the listener thread. The
// listener thread opens a device-notice listener, registers for the two interface classes, raises
// the ready signal and turns every arrival or removal notice into a Refresh; it does no device
// input or output. Rescans (enumeration, hub walk, events) run on the worker-queue thread.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "Utilities/Guid.h"
#include "network/ConnectionMonitor.h"
#include "platform/DeviceNotifier.h"

namespace zelkor::network::physical {

// The monitor of the USB connections; holds the managed (vendor id, product id) pairs.
class BaseUsbConnectionMonitor : public ConnectionMonitor {
  public:
    explicit BaseUsbConnectionMonitor(std::vector<DeviceIdPair> deviceIds);

    // A copy of the managed pairs, in order.
    std::vector<DeviceIdPair> DeviceIds() const { return deviceIds_.Snapshot(); }

  protected:
    DeviceIdList* ManagedIds() override { return &deviceIds_; }
    DeviceIdList deviceIds_;
};

class WindowsUsbConnectionMonitor : public BaseUsbConnectionMonitor {
  public:
    explicit WindowsUsbConnectionMonitor(std::vector<DeviceIdPair> deviceIds);
    // Stops the monitor thread, ends and joins the listener thread (its registrations are
    // released), then ends the rescans.
    ~WindowsUsbConnectionMonitor() override;

    // New connections for the managed USB devices present now, in enumeration order. A device
    // whose container id cannot be read is left out; one whose instance id cannot be read gets
    // an empty serial, speed 0 and no hub walk.
    ConnectionList GetConnections() override;

    // The interface classes whose notices the listener asks for: USB devices, then WinUSB.
    const std::vector<Guid>& InterfaceClasses() const { return interfaceClasses_; }

    // The listener thread's exit code once it has ended: 0 after a normal end, 1 when opening
    // the listener or registering failed. Empty while it runs or before it started.
    std::optional<std::uint32_t> ListenerExitCode() const;

  protected:
    // Starts the listener thread and returns.
    void Run() override;

    // Everything the destructor does, for subclasses that must stop the threads before their own
    // members go. Idempotent.
    void Shutdown();

  private:
    std::uint32_t UsbDetectionListener();
    void OnDeviceChange(const platform::DeviceNotice& notice);

    std::vector<Guid> interfaceClasses_;

    std::atomic<bool> listening_{true};
    std::mutex listenerMutex_;                            // guards listener_ with listening_
    platform::DeviceNoticeListener* listener_ = nullptr;  // the listener thread's, while it waits
    std::thread listenerThread_;  // written on the monitor thread, joined after Stop
    std::atomic<std::int64_t> listenerExitCode_{-1};
};

}  // namespace zelkor::network::physical
