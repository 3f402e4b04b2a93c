#pragma once

// The WinUSB bulk transport channel: one bulk IN and one bulk OUT pipe of a WinUSB function, one
// packet per read or write; and the discovery of every WinUSB function of one device by its
// container id.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>

#include "Utilities/Bytes.h"
#include "Utilities/Guid.h"
#include "network/Channel.h"
#include "platform/PlatformTypes.h"
#include "platform/WinUsbDevice.h"

namespace zelkor::network::transport {

class BulkChannel : public Channel {
  public:
    // How long one pipe transfer may take before the pipe is aborted.
    static constexpr std::chrono::milliseconds kTransferTimeout{1000};
    // What Read answers when nothing was read.
    static constexpr std::uint8_t kNothingRead = 0xFF;

    // Takes ownership of an open device file and the handle of the function's first interface;
    // the name is that handle's decimal value. The pipes are searched by FindPipes.
    BulkChannel(platform::DeviceHandle file, platform::UsbInterfaceHandle usbHandle);
    // Frees the pipe interface handle (when it is an associated interface), the first interface
    // handle and the device file, in this order.
    ~BulkChannel() override;

    // Searches the function's interfaces (the first one, then the associated ones) and their
    // alternate settings for the first setting with both a bulk IN and a bulk OUT pipe, and
    // records it. The setting is not selected on the device. Also reads the device descriptor.
    void FindPipes();

    std::size_t MaxWriteSize() const override { return outMaxPacketSize_; }
    std::size_t MaxReadSize() const override { return inMaxPacketSize_; }

    // Reads one IN transfer (at most the IN maximum packet size), waiting at most 1000 ms; the
    // report id is not used. Answers the single byte 0xFF when nothing was read. Never throws.
    SharedBytes Read(std::uint8_t reportId);

    // Writes the whole buffer as one OUT transfer, waiting at most 1000 ms. False when there are
    // no pipes, the buffer is empty or longer than the OUT maximum packet size, or the transfer
    // failed.
    bool Write(SharedBytes buffer);

    bool PipesFound() const { return pipesFound_; }
    std::uint8_t InterfaceNumber() const { return interfaceNumber_; }
    std::uint8_t AlternateSetting() const { return alternateSetting_; }
    std::uint8_t OutPipeId() const { return outPipeId_; }
    std::uint8_t InPipeId() const { return inPipeId_; }
    const std::array<std::uint8_t, 18>& DeviceDescriptor() const { return deviceDescriptor_; }
    // idProduct of the device descriptor.
    std::uint16_t DescriptorProductId() const {
        return static_cast<std::uint16_t>(deviceDescriptor_[10] | (deviceDescriptor_[11] << 8));
    }

  private:
    // Runs one pipe transfer with the time-out; `data` stays in use until it has finished.
    platform::Error PipeTransfer(bool write, std::uint8_t pipeId, std::uint8_t* data,
                                 std::size_t length, std::size_t& transferred);

    platform::DeviceHandle file_;
    platform::UsbInterfaceHandle usbHandle_;
    platform::UsbInterfaceHandle pipeHandle_;
    std::uint8_t interfaceNumber_ = 0;
    std::uint8_t alternateSetting_ = 0;
    std::uint8_t outPipeId_ = 0;
    std::uint16_t outMaxPacketSize_ = 0;
    std::uint8_t inPipeId_ = 0;
    std::uint16_t inMaxPacketSize_ = 0;
    std::array<std::uint8_t, 18> deviceDescriptor_{};
    bool pipesFound_ = false;
};

// Opens every present WinUSB function of the USB device with `containerId`, in discovery order,
// each with its pipes searched; a function without a bulk pipe pair is listed too (it reads 0xFF
// and refuses writes). Functions whose container id cannot be read, or that cannot be opened,
// are skipped. Empty when there is none.
ChannelList GetBulkChannelList(const Guid& containerId);

}  // namespace zelkor::network::transport
