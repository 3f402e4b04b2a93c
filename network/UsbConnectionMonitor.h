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
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "Utilities/Guid.h"
#include "Utilities/OwnedThread.h"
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
    // What the listener thread shares with the monitor. The thread may outlive the monitor by
    // the end of a notice's handling when that handling destroys the monitor (its owner let go of
    // it); from then on the thread touches only this.
    struct ListenerState {
        std::atomic<bool> listening{true};
        std::mutex mutex;                                    // guards listener with listening
        platform::DeviceNoticeListener* listener = nullptr;  // the thread's, while it waits
        std::atomic<std::int64_t> exitCode{-1};
    };

    static std::uint32_t UsbDetectionListener(WindowsUsbConnectionMonitor* monitor,
                                              ListenerState& state);
    void OnDeviceChange(const platform::DeviceNotice& notice);

    std::vector<Guid> interfaceClasses_;

    std::shared_ptr<ListenerState> listenerState_ = std::make_shared<ListenerState>();
    utilities::OwnedThread listenerThread_;  // written on the monitor thread, joined after Stop
};

}  // namespace zelkor::network::physical
