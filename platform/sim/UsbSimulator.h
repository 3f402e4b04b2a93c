#pragma once

// The simulated USB backend of the device registry, the HID interface and the WinUSB interface,
// and the fixture through which tests drive it.
//
// A test attaches simulated USB devices, each with HID collections and WinUSB functions, scripts
// how they answer, removes them, and makes any platform call fail. Reset() returns the simulator
// to its empty state; call it at the start and end of every test that uses it.
//
// Discovery order is attach order, and within a device the order of its interfaces as described.
// Every report or packet that the host sends is logged; what a device sends back comes from its
// responder (called on the sending thread, without any simulator lock held, so it may call back
// into the fixture) or from Push... calls of the test.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Utilities/Bytes.h"
#include "Utilities/Guid.h"
#include "platform/PlatformTypes.h"
#include "platform/WinUsbDevice.h"

namespace zelkor::platform::sim {

// How a simulated device answers one request of the host.
enum class Outcome {
    kAnswer,  // accepted; `reports` (possibly none: a silent device) are what it sends back
    kFail,    // the transfer fails with `error`
    kHang,    // the transfer never finishes on its own (only cancel, abort or removal end it)
};

struct Reply {
    Outcome outcome = Outcome::kAnswer;
    std::vector<Bytes> reports;
    Error error = Error::kFailed;
    // What the device does once the host's set-feature request has completed, that is once the
    // host's call has its successful outcome: a device that takes a reset request leaves the bus
    // only after the request is taken, never while it is still being written. Called on the
    // sending thread, without any simulator lock held, before the call returns; not for a request
    // that failed (the device then never took it), nor for other kinds of request.
    std::function<void()> then;

    static Reply Answer(std::vector<Bytes> reports) {
        return Reply{Outcome::kAnswer, std::move(reports), Error::kNone, {}};
    }
    static Reply Silent() { return Reply{Outcome::kAnswer, {}, Error::kNone, {}}; }
    static Reply Fail(Error error = Error::kFailed) { return Reply{Outcome::kFail, {}, error, {}}; }
    static Reply Hang() { return Reply{Outcome::kHang, {}, Error::kNone, {}}; }
};

// ---- HID collections -------------------------------------------------------------------------

enum class HidRequestKind {
    kOutputReport,  // interrupt OUT; answered reports become input reports
    kGetFeature,    // data = the caller's buffer (report id first); the first answered report is
                    // the feature report, further ones become input reports; a silent answer
                    // takes the oldest queued input report, or fails with kTimeout when none
    kSetFeature,    // data = the feature report; answered reports become input reports
};

struct HidRequest {
    HidRequestKind kind = HidRequestKind::kOutputReport;
    Bytes data;
};

using HidResponder = std::function<Reply(const HidRequest& request)>;

struct HidInterfaceSpec {
    std::uint16_t usagePage = 0xFFCC;
    std::uint16_t usage = 1;
    std::optional<std::uint16_t> vendorId;    // default: the device's
    std::optional<std::uint16_t> productId;   // default: the device's
    Error openError = Error::kNone;           // opening fails with this error (e.g. kAccessDenied)
    std::optional<bool> containerIdReadable;  // default: the device's
    std::wstring path;                        // default: generated, unique
    HidResponder responder;                   // default: a silent device
};

// ---- WinUSB functions ------------------------------------------------------------------------

struct UsbPipeSpec {
    UsbPipeType type = UsbPipeType::kBulk;
    std::uint8_t id = 0;  // endpoint address, bit 7 for IN
    std::uint16_t maxPacketSize = 512;
};

struct AlternateSettingSpec {
    std::uint8_t number = 0;  // bAlternateSetting
    std::vector<UsbPipeSpec> pipes;
    std::uint8_t interfaceClass = 0xFF;
};

struct UsbInterfaceSpec {
    std::uint8_t number = 0;  // bInterfaceNumber
    std::vector<AlternateSettingSpec> settings;
};

// Called for every OUT transfer; answered reports are queued on the last bulk IN pipe of the
// alternate setting that holds the OUT pipe (the pipe a host picks from that setting).
using PipeResponder = std::function<Reply(std::uint8_t pipeId, const Bytes& data)>;

struct WinUsbFunctionSpec {
    // Interface 0 is the one the function is opened on; the others are its associated
    // interfaces, in this order.
    std::vector<UsbInterfaceSpec> interfaces;
    Bytes deviceDescriptor;  // default: 18 bytes built from the device's ids
    Error openError = Error::kNone;
    Error initializeError = Error::kNone;
    std::optional<bool> containerIdReadable;  // default: the device's
    std::wstring path;                        // default: generated, unique
    PipeResponder responder;                  // default: a silent device
};

// ---- USB devices -----------------------------------------------------------------------------

struct UsbDeviceSpec {
    std::uint16_t vendorId = 0x1234;
    std::uint16_t productId = 0x0001;
    Guid containerId;
    bool containerIdReadable = true;
    std::wstring serial = L"SIM0001";
    std::optional<std::wstring> instanceId;  // default: USB\VID_xxxx&PID_xxxx\<serial>
    bool instanceIdReadable = true;
    std::wstring devicePath;  // default: \\?\usb#vid_xxxx&pid_xxxx#<serial>#{usb device class}
    std::vector<HidInterfaceSpec> hidInterfaces;
    std::vector<WinUsbFunctionSpec> winUsbFunctions;
};

using DeviceId = std::uint64_t;

// Attaches a device; it is present to every interface set opened afterwards.
DeviceId Attach(const UsbDeviceSpec& desc);
// Removes a device: its transfers finish with kDeviceGone, calls on its open handles fail with
// kDeviceGone. False when the id is unknown or already removed.
bool Remove(DeviceId device);
// Removes every device, closes nothing that callers still hold (their later calls fail), clears
// failures and counts.
void Reset();

std::wstring HidPath(DeviceId device, std::size_t hidIndex);
std::wstring WinUsbPath(DeviceId device, std::size_t functionIndex);
std::wstring UsbDevicePath(DeviceId device);

void SetHidResponder(DeviceId device, std::size_t hidIndex, HidResponder responder);
// Queues an input report; a pending read takes it at once.
void PushHidInputReport(DeviceId device, std::size_t hidIndex, Bytes report);
// Every request the host made of the collection, in order.
std::vector<HidRequest> HidRequests(DeviceId device, std::size_t hidIndex);

void SetPipeResponder(DeviceId device, std::size_t functionIndex, PipeResponder responder);
// Queues a packet on an IN pipe; a pending read takes it at once.
void PushPipeData(DeviceId device, std::size_t functionIndex, std::uint8_t pipeId, Bytes data);
// Every packet the host wrote to an OUT pipe, in order.
std::vector<Bytes> PipeWrites(DeviceId device, std::size_t functionIndex, std::uint8_t pipeId);

// ---- Failures and observation ----------------------------------------------------------------

enum class Call {
    kOpenInterfaceSet,
    kEnumDevice,
    kReadContainerId,
    kReadInstanceId,
    kEnumInterface,
    kGetInterfacePath,
    kCloseInterfaceSet,
    kHidOpen,
    kHidGetCollectionData,
    kHidGetAttributes,
    kHidGetCaps,
    kHidStartRead,
    kHidStartWrite,
    kHidGetFeature,
    kHidSetFeature,
    kUsbOpenFile,
    kUsbInitialize,
    kUsbGetDescriptor,
    kUsbGetAssociatedInterface,
    kUsbQueryInterfaceSettings,
    kUsbQueryPipe,
    kUsbStartReadPipe,
    kUsbStartWritePipe,
    kUsbAbortPipe,
    kTransferWait,
};

// Makes `call` fail with `error`: the first `skip` calls still pass, then `times` calls fail
// (times < 0: every later call).
void FailCall(Call call, Error error, int times = -1, int skip = 0);
void ClearFailures();

// How often `call` was made since the last Reset.
int CallCount(Call call);

// Handles (HID handles, device files, interface handles) and interface sets open right now, and
// transfers still running; tests check that nothing leaks.
std::size_t OpenHandleCount();
std::size_t OpenInterfaceSetCount();
std::size_t PendingTransferCount();

}  // namespace zelkor::platform::sim
