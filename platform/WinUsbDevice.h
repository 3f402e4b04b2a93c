#pragma once

// WinUSB functions: the device file, the interface handles of the function (the first interface
// and its associated interfaces), descriptors, alternate settings, pipes, and pipe transfers.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/PlatformTypes.h"

namespace zelkor::platform {

// Handle of one interface of a WinUSB function.
using UsbInterfaceHandle = std::uint64_t;
inline constexpr UsbInterfaceHandle kNoUsbInterface = 0;

enum UsbDescriptorType : std::uint8_t {
    kUsbDeviceDescriptor = 1,
    kUsbConfigurationDescriptor = 2,
};

// The standard 9-byte interface descriptor of one alternate setting.
struct UsbInterfaceDescriptor {
    std::uint8_t bLength = 0;
    std::uint8_t bDescriptorType = 0;
    std::uint8_t bInterfaceNumber = 0;
    std::uint8_t bAlternateSetting = 0;
    std::uint8_t bNumEndpoints = 0;
    std::uint8_t bInterfaceClass = 0;
    std::uint8_t bInterfaceSubClass = 0;
    std::uint8_t bInterfaceProtocol = 0;
    std::uint8_t iInterface = 0;
};

enum class UsbPipeType : std::uint8_t {
    kControl = 0,
    kIsochronous = 1,
    kBulk = 2,
    kInterrupt = 3,
};

struct UsbPipeInformation {
    UsbPipeType pipeType = UsbPipeType::kControl;
    std::uint8_t pipeId = 0;  // endpoint address; bit 7 set for IN pipes
    std::uint16_t maximumPacketSize = 0;
    std::uint8_t interval = 0;
};

class WinUsbDevice {
  public:
    virtual ~WinUsbDevice() = default;

    // Opens the device file of a WinUSB function for asynchronous transfers, shared with other
    // openers. kNotFound when the path names no present function.
    virtual Error OpenFile(const std::wstring& path, DeviceHandle& file) = 0;
    // Closes a device file. Its interface handles must have been freed first.
    virtual Error CloseFile(DeviceHandle file) = 0;

    // The handle of the function's first interface, on an open device file.
    virtual Error Initialize(DeviceHandle file, UsbInterfaceHandle& interfaceHandle) = 0;
    // Frees an interface handle (first or associated); transfers still running on it finish with
    // kCancelled first.
    virtual Error Free(UsbInterfaceHandle interfaceHandle) = 0;

    // Reads a standard descriptor into `buffer`; `transferred` tells how many bytes came.
    virtual Error GetDescriptor(UsbInterfaceHandle interfaceHandle, std::uint8_t descriptorType,
                                std::uint8_t index, std::uint16_t languageId, std::uint8_t* buffer,
                                std::size_t length, std::size_t& transferred) = 0;

    // The handle of an associated interface: index 0 is the interface after the first one.
    // kNoMoreItems past the last one. The handle is freed with Free.
    virtual Error GetAssociatedInterface(UsbInterfaceHandle interfaceHandle,
                                         std::uint8_t associatedIndex,
                                         UsbInterfaceHandle& associated) = 0;

    // The descriptor of alternate setting number `alternateIndex` (0, 1, 2... in the interface's
    // order). kNoMoreItems past the last setting.
    virtual Error QueryInterfaceSettings(UsbInterfaceHandle interfaceHandle,
                                         std::uint8_t alternateIndex,
                                         UsbInterfaceDescriptor& descriptor) = 0;

    // Pipe `pipeIndex` of alternate setting `alternateIndex`.
    virtual Error QueryPipe(UsbInterfaceHandle interfaceHandle, std::uint8_t alternateIndex,
                            std::uint8_t pipeIndex, UsbPipeInformation& pipe) = 0;

    // Starts reading from an IN pipe into `buffer` (at most `length` bytes). Outcomes as for
    // HidDevice::StartRead: kNone finished, kIoPending running (`buffer` in use), else failed.
    virtual Error StartReadPipe(UsbInterfaceHandle interfaceHandle, std::uint8_t pipeId,
                                std::uint8_t* buffer, std::size_t length,
                                std::unique_ptr<PendingTransfer>& pending,
                                std::size_t& transferred) = 0;

    // Starts writing `length` bytes to an OUT pipe; same outcomes.
    virtual Error StartWritePipe(UsbInterfaceHandle interfaceHandle, std::uint8_t pipeId,
                                 const std::uint8_t* data, std::size_t length,
                                 std::unique_ptr<PendingTransfer>& pending,
                                 std::size_t& transferred) = 0;

    // Aborts every transfer running on the pipe (by any caller): each finishes with kCancelled.
    virtual Error AbortPipe(UsbInterfaceHandle interfaceHandle, std::uint8_t pipeId) = 0;
};

// The process-wide WinUSB interface (the simulated backend on this machine).
WinUsbDevice& GetWinUsbDevice();

}  // namespace zelkor::platform
