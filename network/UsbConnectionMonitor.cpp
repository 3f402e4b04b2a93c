#include "network/UsbConnectionMonitor.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <system_error>

#include "Utilities/Bytes.h"
#include "Utilities/Logging.h"
#include "network/Channel.h"
#include "network/UsbConnection.h"
#include "network/UsbHubWalk.h"
#include "platform/DeviceRegistry.h"

namespace zelkor::network::physical {

using utilities::logging::GlobalTraceAgent;
using utilities::logging::kCategoryBase;
using utilities::logging::kTraceError;

namespace {

// An instance id longer than this does not fit the property buffer (256 bytes with its NUL).
constexpr std::size_t kMaxInstanceIdCharacters = 127;

// "vid_" or "pid_" followed by the id in lower-case hexadecimal, at least four digits.
std::wstring IdText(const wchar_t* prefix, std::int32_t id) {
    wchar_t digits[16];
    std::swprintf(digits, sizeof(digits) / sizeof(digits[0]), L"%04x",
                  static_cast<unsigned>(static_cast<std::uint32_t>(id)));
    return std::wstring(prefix) + digits;
}

// The first pair whose two texts both occur in the path (case-sensitive).
std::optional<DeviceIdPair> MatchDevicePath(const std::wstring& path,
                                            const std::vector<DeviceIdPair>& pairs) {
    for (const DeviceIdPair& pair : pairs) {
        if (path.find(IdText(L"vid_", pair.first)) != std::wstring::npos &&
            path.find(IdText(L"pid_", pair.second)) != std::wstring::npos) {
            return pair;
        }
    }
    return std::nullopt;
}

// The last element of an instance id: what follows its last '\' or '/', or all of it.
std::wstring SerialFromInstanceId(const std::wstring& instanceId) {
    const std::size_t slash = instanceId.find_last_of(L"\\/");
    return slash == std::wstring::npos ? instanceId : instanceId.substr(slash + 1);
}

void PrintListenerFailure(const char* call, platform::Error error) {
    std::printf("%s failed [Error: %x]\r\n", call, platform::ErrorNumber(error));
    std::fflush(stdout);
}

void TraceListenerFailure(const char* what) noexcept {
    try {
        GlobalTraceAgent().Trace(kTraceError, kCategoryBase, nullptr,
                                 "USB detection listener failed: %s", what);
    } catch (...) {
        // Reporting must not end the listener thread.
    }
}

}  // namespace

// ---- BaseUsbConnectionMonitor ------------------------------------------------------------------

BaseUsbConnectionMonitor::BaseUsbConnectionMonitor(std::vector<DeviceIdPair> deviceIds)
    : deviceIds_(std::move(deviceIds)) {
    SetKind(kConnectionUsb);
}

// ---- WindowsUsbConnectionMonitor ---------------------------------------------------------------

WindowsUsbConnectionMonitor::WindowsUsbConnectionMonitor(std::vector<DeviceIdPair> deviceIds)
    : BaseUsbConnectionMonitor(std::move(deviceIds)),
      interfaceClasses_{platform::kUsbDeviceInterfaceClass, platform::kWinUsbInterfaceClass} {}

WindowsUsbConnectionMonitor::~WindowsUsbConnectionMonitor() {
    Shutdown();
}

void WindowsUsbConnectionMonitor::Shutdown() {
    try {
        // The monitor thread writes listenerThread_; it is read only after this join.
        Stop();
    } catch (const std::system_error& e) {
        TraceListenerFailure(e.what());
    }
    {
        std::lock_guard<std::mutex> lock(listenerState_->mutex);
        listenerState_->listening.store(false);
        if (listenerState_->listener != nullptr) {
            listenerState_->listener->Close();
        }
    }
    // Destroyed from its own listener thread (a notice's handling let go of the monitor), the
    // thread cannot be joined here: it goes to the reaper and ends once that handling returns,
    // touching only the shared listener state.
    listenerThread_.Join();
    StopRescans();
}

std::optional<std::uint32_t> WindowsUsbConnectionMonitor::ListenerExitCode() const {
    const std::int64_t code = listenerState_->exitCode.load();
    if (code < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(code);
}

void WindowsUsbConnectionMonitor::Run() {
    // One listener per monitor: a restarted monitor keeps the one it has.
    if (listenerThread_.Joinable()) {
        return;
    }
    try {
        listenerThread_ = utilities::OwnedThread([this, state = listenerState_] {
            std::uint32_t code = 1;
            try {
                code = UsbDetectionListener(this, *state);
            } catch (const std::exception& e) {
                TraceListenerFailure(e.what());
            } catch (...) {
                TraceListenerFailure("non-standard exception");
            }
            state->exitCode.store(code);
        });
    } catch (const std::system_error& e) {
        // Without a listener no notice arrives; rescans still follow AddDeviceId and
        // RemoveDeviceId.
        TraceListenerFailure(e.what());
    }
}

std::uint32_t WindowsUsbConnectionMonitor::UsbDetectionListener(
    WindowsUsbConnectionMonitor* monitor, ListenerState& state) {
    std::unique_ptr<platform::DeviceNoticeListener> listener;
    const platform::Error opened = platform::GetDeviceNotifier().OpenListener(listener);
    if (opened != platform::Error::kNone || !listener) {
        PrintListenerFailure("CreateWindowExA()", opened);
        return 1;
    }

    std::vector<platform::NotificationHandle> handles;
    auto unregisterAll = [&] {
        for (platform::NotificationHandle handle : handles) {
            listener->Unregister(handle);
        }
        handles.clear();
    };
    // Until the loop below the monitor is alive: it is destroyed either elsewhere, which joins
    // this thread first, or by a notice's handling on this thread.
    for (const Guid& interfaceClass : monitor->interfaceClasses_) {
        platform::NotificationHandle handle = 0;
        const platform::Error registered = listener->Register(interfaceClass, handle);
        if (registered != platform::Error::kNone) {
            PrintListenerFailure("RegisterDeviceNotificationA()", registered);
            unregisterAll();
            return 1;
        }
        handles.push_back(handle);
    }

    bool listening = false;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.listening.load()) {
            state.listener = listener.get();
            listening = true;
        }
    }
    monitor->SignalReady();

    // A handling that destroyed the monitor cleared the flag first (Shutdown): the loop ends
    // without touching the monitor again.
    platform::DeviceNotice notice;
    while (listening && state.listening.load() && listener->Next(notice)) {
        monitor->OnDeviceChange(notice);
    }

    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.listener = nullptr;
    }
    unregisterAll();
    return 0;
}

void WindowsUsbConnectionMonitor::OnDeviceChange(const platform::DeviceNotice& notice) {
    const bool change = notice.change == platform::DeviceChange::kArrival ||
                        notice.change == platform::DeviceChange::kRemoveComplete;
    if (change && notice.subject == platform::DeviceNoticeSubject::kDeviceInterface) {
        Refresh();
    }
}

ConnectionList WindowsUsbConnectionMonitor::GetConnections() {
    ConnectionList result;
    const std::vector<DeviceIdPair> pairs = deviceIds_.Snapshot();

    std::unique_ptr<platform::DeviceInterfaceSet> set;
    if (platform::GetDeviceRegistry().OpenInterfaceSet(platform::kUsbDeviceInterfaceClass, set) !=
            platform::Error::kNone ||
        !set) {
        return result;
    }

    int failedInARow = 0;
    for (std::size_t index = 0;; ++index) {
        const platform::Error enumerated = set->EnumInterface(index);
        if (enumerated == platform::Error::kNoMoreItems) {
            break;
        }
        if (enumerated != platform::Error::kNone) {
            if (++failedInARow >= transport::kMaxConsecutiveEnumFailures) {
                GlobalTraceAgent().Trace(kTraceError, kCategoryBase, nullptr,
                                         "USB device walk ended after %d failed enumerations in a "
                                         "row (last error %u at index %zu)",
                                         failedInARow, platform::ErrorNumber(enumerated), index);
                break;
            }
            continue;
        }
        failedInARow = 0;
        std::wstring path;
        if (set->GetInterfacePath(index, path) != platform::Error::kNone) {
            continue;
        }
        const std::optional<DeviceIdPair> pair = MatchDevicePath(path, pairs);
        if (!pair) {
            continue;
        }
        // The device node at the interface's index; without it the walk cannot go on.
        if (set->EnumDevice(index) != platform::Error::kNone) {
            break;
        }
        Bytes property;
        Guid containerId;
        if (set->ReadContainerId(index, property) != platform::Error::kNone ||
            !transport::PropertyBytesToGuid(property, containerId)) {
            continue;
        }

        std::wstring instanceId;
        std::wstring serial;
        std::int32_t speed = kUsbSpeedUnknown;
        if (set->ReadInstanceId(index, kMaxInstanceIdCharacters, instanceId) ==
            platform::Error::kNone) {
            serial = SerialFromInstanceId(instanceId);
            FindUsbDeviceSpeed(
                static_cast<std::uint16_t>(pair->first), static_cast<std::uint16_t>(pair->second),
                serial,
                [&speed](const _ZelkorUsbDeviceInfo& info) { UsbSpeedCallback(info, speed); });
        }
        result.push_back(std::make_shared<UsbConnection<Guid>>(containerId, pair->first,
                                                               pair->second, serial, speed));
    }
    set->Close();
    return result;
}

}  // namespace zelkor::network::physical
