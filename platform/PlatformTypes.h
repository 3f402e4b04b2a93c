#pragma once

// Types shared by the device-access interfaces of the platform layer: error codes, handles and
// asynchronous transfers.

#include <cstddef>
#include <cstdint>

#include "Utilities/Time.h"

namespace zelkor::platform {

// What a platform call reports. Numbers are stable; traces print them.
enum class Error : std::uint32_t {
    kNone = 0,
    kFailed = 1,              // unspecified failure
    kNotFound = 2,            // no such device, interface, property or object
    kAccessDenied = 3,        // e.g. an interface held exclusively by the system
    kNoMoreItems = 4,         // an enumeration index past the end
    kInsufficientBuffer = 5,  // the value does not fit the buffer offered
    kIoPending = 6,           // an asynchronous transfer was started and is still running
    kTimeout = 7,             // a device did not answer in time
    kCancelled = 8,           // a transfer was cancelled or its pipe aborted
    kDeviceGone = 9,          // the device was removed
    kInvalidArgument = 10,    // a bad handle, index or buffer
    kOutOfResources = 11,     // no memory, events or handles left
};

inline std::uint32_t ErrorNumber(Error error) {
    return static_cast<std::uint32_t>(error);
}

// An open device or interface handle. The value is what the handle's owner shows as its name;
// kInvalidHandle marks "not open".
using DeviceHandle = std::int64_t;
inline constexpr DeviceHandle kInvalidHandle = -1;

enum class WaitOutcome {
    kCompleted,  // the transfer finished (successfully or not); Finish gives the outcome
    kTimedOut,   // still running after the wait
    kFailed,     // the wait itself failed; the transfer's state is unknown
};

// One asynchronous transfer that a device interface started and has not finished yet (it was
// answered with Error::kIoPending). The buffer handed to the start call stays in use until the
// transfer has finished: until Wait answered kCompleted or Finish(wait = true) returned.
// Destroying an unfinished transfer cancels it and waits for it to finish, so the buffer may be
// released right after the destructor returns.
class PendingTransfer {
  public:
    virtual ~PendingTransfer() = default;

    // Waits at most `timeout` (through the time helper, so tests may shorten it) for the transfer
    // to finish.
    virtual WaitOutcome Wait(utilities::timing::Duration timeout) = 0;

    // Asks the device to give up this transfer. The transfer then finishes with Error::kCancelled
    // (or with its real outcome when it was already finishing); call Finish(true) to wait for it.
    virtual void Cancel() = 0;

    // The transfer's outcome and byte count. With wait = false a still-running transfer answers
    // Error::kIoPending at once; with wait = true the call returns once the transfer finished.
    virtual Error Finish(bool wait, std::size_t& transferred) = 0;
};

}  // namespace zelkor::platform
