#pragma once

// The registry of present devices: the device interfaces of one interface class (USB devices,
// HID collections, WinUSB functions) with the identity properties of the device node behind each
// (container id, instance id).
//
// An interface set is a snapshot taken when it is opened. Member i of a set is one device node
// and the interface it exposes; discovery walks i = 0, 1, 2, ... and asks for each property
// separately, because every one of these reads may fail on its own.

#include <cstddef>
#include <memory>
#include <string>

#include "Utilities/Bytes.h"
#include "Utilities/Guid.h"
#include "platform/PlatformTypes.h"

namespace zelkor::platform {

// Interface classes.
// USB devices (one interface per USB device node; the path carries "vid_xxxx&pid_xxxx").
inline constexpr Guid kUsbDeviceInterfaceClass{
    0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
// HID collections (one interface per top-level collection).
inline constexpr Guid kHidInterfaceClass{
    0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
// WinUSB functions carrying the bulk pipes of the devices.
inline constexpr Guid kWinUsbInterfaceClass{
    0x3F6B9A21, 0x7C4E, 0x4D8B, {0x9E, 0x15, 0xA2, 0xC7, 0xD0, 0xB4, 0xE8, 0x36}};

// A snapshot of the present interfaces of one class. Not safe for concurrent use; every
// discovery routine opens its own.
class DeviceInterfaceSet {
  public:
    virtual ~DeviceInterfaceSet() = default;

    // Member `index` as a device node. Error::kNoMoreItems past the last member; any other error
    // means this device node cannot be examined (its interface may still be reachable).
    virtual Error EnumDevice(std::size_t index) = 0;

    // The device node's container id property: 16 bytes, the GUID in memory order (convert with
    // PropertyBytesToGuid). Fails with kNotFound when the node has no readable container id and
    // with the EnumDevice error when the node itself cannot be examined.
    virtual Error ReadContainerId(std::size_t index, Bytes& property) = 0;

    // The device node's instance id ("USB\VID_1234&PID_00AB\A1B2C3"). kInsufficientBuffer when it
    // has more than `maxCharacters` characters; kNotFound when it cannot be read.
    virtual Error ReadInstanceId(std::size_t index, std::size_t maxCharacters,
                                 std::wstring& instanceId) = 0;

    // Member `index` as an interface of the set's class. kNoMoreItems past the last member; any
    // other error skips the member.
    virtual Error EnumInterface(std::size_t index) = 0;

    // The interface's device path, which the device interfaces open. Fails when the interface
    // cannot be enumerated or its detail cannot be read.
    virtual Error GetInterfacePath(std::size_t index, std::wstring& path) = 0;

    // Releases the snapshot. A failure is reported once; the set is released regardless. The
    // destructor closes a set that was not closed, silently.
    virtual Error Close() = 0;
};

class DeviceRegistry {
  public:
    virtual ~DeviceRegistry() = default;

    // Opens a snapshot of the present interfaces of `interfaceClass`. On failure `set` stays empty.
    virtual Error OpenInterfaceSet(const Guid& interfaceClass,
                                   std::unique_ptr<DeviceInterfaceSet>& set) = 0;
};

// The process-wide registry (the simulated backend on this machine).
DeviceRegistry& GetDeviceRegistry();

}  // namespace zelkor::platform
