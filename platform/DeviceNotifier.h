#pragma once

// The operating-system seam for device-interface notices: a listener registers for the interface
// classes it cares about and then receives an arrival or removal notice for every device
// interface of those classes that comes or goes, plus notices it did not ask for (a change of the
// device tree as a whole, notices about other kinds of device). One change usually raises several
// notices (one per interface class the device exposes).
//
// A listener belongs to one thread, the listener thread, which opens it, registers, takes the
// notices one at a time with Next and finally destroys it. Only Close may be called from another
// thread: it is how an owner ends the listener thread's wait.

#include <cstdint>
#include <memory>
#include <string>

#include "Utilities/Guid.h"
#include "platform/PlatformTypes.h"

namespace zelkor::platform {

enum class DeviceChange : std::uint32_t {
    kArrival = 0x8000,         // a device interface arrived
    kRemoveComplete = 0x8004,  // a device interface is gone
    kNodesChanged = 0x0007,    // something in the device tree changed; no details
    kOther = 0xFFFF,           // any other notice
};

// What a notice is about.
enum class DeviceNoticeSubject : std::uint32_t {
    kNone = 0,             // no details (kNodesChanged)
    kDeviceInterface = 5,  // a device interface: interfaceClass and devicePath are set
    kHandle = 6,           // an open device handle
    kVolume = 2,           // a storage volume
};

struct DeviceNotice {
    DeviceChange change = DeviceChange::kNodesChanged;
    DeviceNoticeSubject subject = DeviceNoticeSubject::kNone;
    Guid interfaceClass;
    std::wstring devicePath;
};

// Identifies one registration of a listener.
using NotificationHandle = std::uint64_t;

class DeviceNoticeListener {
  public:
    // Ends every registration still held.
    virtual ~DeviceNoticeListener() = default;

    // Asks for the arrival and removal notices of one interface class. May fail (the error says
    // why); on failure `handle` is left untouched.
    virtual Error Register(const Guid& interfaceClass, NotificationHandle& handle) = 0;
    // Ends one registration. kInvalidArgument for a handle this listener does not hold.
    virtual Error Unregister(NotificationHandle handle) = 0;

    // Waits for the next notice; false once the listener has been closed (notices still queued
    // are then dropped).
    virtual bool Next(DeviceNotice& notice) = 0;

    // Makes the pending and every later Next answer false. Safe from any thread, any number of
    // times.
    virtual void Close() = 0;
};

class DeviceNotifier {
  public:
    virtual ~DeviceNotifier() = default;

    // Opens a listener for the calling thread. May fail; on failure `listener` stays empty.
    virtual Error OpenListener(std::unique_ptr<DeviceNoticeListener>& listener) = 0;
};

// The process-wide notifier (the simulated backend on this machine).
DeviceNotifier& GetDeviceNotifier();

}  // namespace zelkor::platform
