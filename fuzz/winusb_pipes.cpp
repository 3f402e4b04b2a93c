// The WinUSB pipe search over an arbitrary function: its device descriptor bytes, interfaces,
// alternate settings and pipes (types, addresses, packet sizes) come from the input. The search
// may find a pair or not, but never reads out of bounds, and a pair it finds is one bulk IN and
// one bulk OUT pipe of one alternate setting; no handle outlives the channel.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "network/BulkChannel.h"
#include "platform/sim/UsbSimulator.h"

namespace {

namespace sim = zelkor::platform::sim;

class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t Take() { return pos_ < size_ ? data_[pos_++] : 0; }
    bool Empty() const { return pos_ >= size_; }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using zelkor::platform::UsbPipeType;
    Input in(data, size);
    sim::WinUsbFunctionSpec function;
    function.deviceDescriptor.resize(in.Take() % 40);
    for (std::uint8_t& b : function.deviceDescriptor) {
        b = in.Take();
    }
    const int interfaces = in.Take() % 5;
    for (int i = 0; i < interfaces; ++i) {
        sim::UsbInterfaceSpec interface;
        interface.number = in.Take();
        const int settings = in.Take() % 4;
        for (int a = 0; a < settings; ++a) {
            sim::AlternateSettingSpec setting;
            setting.number = in.Take();
            const int pipes = in.Take() % 6;
            for (int p = 0; p < pipes; ++p) {
                sim::UsbPipeSpec pipe;
                pipe.type = static_cast<UsbPipeType>(in.Take() % 4);
                pipe.id = in.Take();
                pipe.maxPacketSize = static_cast<std::uint16_t>(in.Take() | (in.Take() << 8));
                setting.pipes.push_back(pipe);
            }
            interface.settings.push_back(setting);
        }
        function.interfaces.push_back(interface);
    }
    sim::UsbDeviceSpec device;
    device.containerId.Data1 = 1;
    device.winUsbFunctions.push_back(function);
    sim::Attach(device);
    {
        const auto channels = zelkor::network::transport::GetBulkChannelList(device.containerId);
        for (const auto& channel : channels) {
            const auto bulk = std::dynamic_pointer_cast<zelkor::network::transport::BulkChannel>(channel);
            if (!bulk || !bulk->PipesFound()) {
                continue;
            }
            if ((bulk->InPipeId() & 0x80) == 0 || (bulk->OutPipeId() & 0x80) != 0) {
                std::abort();
            }
        }
    }
    if (sim::OpenHandleCount() != 0) {
        std::abort();
    }
    sim::Reset();
    return 0;
}
