#pragma once

// The simulated USB hub tree: host controllers, each with a root hub whose ports hold devices or
// further hubs. A simulated device has its ids, serial string, reported speed, extended speed
// flags and configuration descriptor; any request of the walk can be made to fail. Tests build a
// tree, install it, and count the handles the walk left open.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Utilities/Bytes.h"
#include "platform/UsbHubTree.h"

namespace zelkor::platform::sim {

// The error number every simulated failure reports.
inline constexpr std::uint32_t kSimHubError = 31;

struct SimUsbDevice {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::optional<std::wstring> serial;  // the serial-number string; empty: the request fails
    std::uint8_t serialIndex = 3;
    std::uint8_t speed = 2;  // the port's reported speed byte: 0 low, 1 full, 2 high, 3 super
    std::uint32_t extendedFlags = 0;  // 1 at SuperSpeed or higher, 4 at SuperSpeedPlus or higher
    bool extendedFails = false;
    bool configurationFails = false;
    Bytes configurationDescriptor;  // empty: a small default descriptor
};

struct SimUsbHub;

struct SimUsbPort {
    std::shared_ptr<SimUsbDevice> device;
    std::shared_ptr<SimUsbHub> hub;
    bool connectionInformationFails = false;
    bool connectionNameFails = false;
};

struct SimUsbHub {
    std::wstring name;
    std::vector<SimUsbPort> ports;
    bool openFails = false;
    bool nodeInformationFails = false;
};

struct SimHostController {
    std::wstring devicePath;
    std::shared_ptr<SimUsbHub> rootHub;
    HostControllerPathStatus pathStatus = HostControllerPathStatus::Ok;
    bool openFails = false;
    bool rootHubNameFails = false;
};

class SimUsbHubTree : public UsbHubTree {
  public:
    bool HostControllerPresent(std::uint32_t index) override;
    HostControllerPath HostControllerDevicePath(std::uint32_t index) override;
    std::unique_ptr<UsbHubHandle> Open(const std::wstring& name, std::uint32_t& error) override;

    // Forgets every host controller and failure.
    void Reset();
    // A hub named `name` with `ports` empty ports.
    static std::shared_ptr<SimUsbHub> MakeHub(const std::wstring& name, std::size_t ports);
    std::shared_ptr<SimHostController> AddHostController(const std::wstring& devicePath,
                                                         std::shared_ptr<SimUsbHub> rootHub);
    // Handles opened and not yet closed.
    std::int32_t OpenHandles() const { return openHandles_.load(); }
    // Names passed to Open, in order.
    std::vector<std::wstring> OpenedNames();

  private:
    friend class SimHubHandle;

    std::shared_ptr<SimUsbHub> FindHub(const std::wstring& name);

    std::mutex lock_;
    std::vector<std::shared_ptr<SimHostController>> controllers_;
    std::vector<std::wstring> openedNames_;
    std::atomic<std::int32_t> openHandles_{0};
};

// The simulator that GetUsbHubTree returns.
SimUsbHubTree& UsbHubTreeSimulator();

}  // namespace zelkor::platform::sim
