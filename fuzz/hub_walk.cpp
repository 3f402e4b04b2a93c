// Feeds arbitrary hub answers (connection records, names, descriptors, byte counts) to the hub
// walk and the descriptor readers: none may read or write out of bounds, whatever a hub returns.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "network/UsbHubWalk.h"

namespace {

class FuzzHub : public zelkor::platform::UsbHubHandle {
  public:
    FuzzHub(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool Control(zelkor::platform::HubControl, std::uint8_t* buffer, std::uint32_t,
                 std::uint32_t outLength, std::uint32_t& returned, std::uint32_t& error) override {
        if (Take() % 8 == 0) {
            error = 31;
            return false;
        }
        const std::uint32_t count = std::min<std::uint32_t>(Take() | (Take() << 8), outLength);
        for (std::uint32_t i = 0; i < count && pos_ < size_; ++i) {
            buffer[i] = data_[pos_++];
        }
        // The count a hub reports may disagree with what it wrote, but never exceeds the buffer.
        returned = std::min<std::uint32_t>(Take() | (Take() << 8), outLength);
        return true;
    }

    std::uint32_t Take() { return pos_ < size_ ? data_[pos_++] : 0; }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzHub hub(data, size);
    const auto ports = static_cast<std::uint8_t>(hub.Take() % 8);
    zelkor::network::physical::WalkUsbHub(
        hub, ports, 0x1234, 0x00AB, L"A1B2C3",
        [](const zelkor::network::physical::_ZelkorUsbDeviceInfo& info) {
            std::int32_t speed = 0;
            zelkor::network::physical::UsbSpeedCallback(info, speed);
        },
        "\t");
    zelkor::network::physical::ReadStringDescriptor(hub, 1, 3, 0x0409);
    zelkor::network::physical::ReadConfigurationDescriptor(hub, 1, 0);
    return 0;
}
