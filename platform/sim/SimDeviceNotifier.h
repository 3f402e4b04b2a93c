#pragma once

// The simulated device notifier, and the fixture through which tests drive it.
//
// Tests raise notices the way the operating system does: one device change raises 1..n
// device-interface notices (for the classes the device exposes), usually together with notices
// nobody asked for. A device-interface notice reaches every open listener registered for its
// class; any other notice reaches every open listener. Opening a listener and registering for a
// class can be made to fail. ResetNotifier clears failures and counts (open listeners stay).

#include <cstddef>
#include <string>

#include "Utilities/Guid.h"
#include "platform/DeviceNotifier.h"

namespace zelkor::platform::sim {

// Delivers one notice to the listeners it concerns.
void RaiseNotice(const DeviceNotice& notice);

// One device change: `notices` device-interface notices (arrival, or removal when `arrival` is
// false) for the device path, alternating the USB device class and the WinUSB class, followed,
// when `withUnrelated`, by a device-tree notice and a notice about an open handle.
void RaiseDeviceChange(bool arrival, const std::wstring& devicePath, std::size_t notices = 2,
                       bool withUnrelated = true);

// Makes opening a listener, or registering for a class, fail with `error`: the first `skip` calls
// still pass, then `times` calls fail (times < 0: every later call).
void FailOpenListener(Error error, int times = -1, int skip = 0);
void FailRegister(Error error, int times = -1, int skip = 0);

// Listeners open right now, and registrations they hold.
std::size_t OpenListenerCount();
std::size_t RegistrationCount();
// Listeners waiting for a notice with none queued: their thread has handled every notice it took.
std::size_t IdleListenerCount();

// Clears failures; open listeners and their registrations stay.
void ResetNotifier();

}  // namespace zelkor::platform::sim
