/*
 * Lists the HID collections of one device and moves fixed-size reports to and from them.
 * GetHidChannelList walks the interface set, opens the paths that pass the container filter and
 * hands the handles it keeps to new HidChannel objects, which close them on destruction. The usage
 * page stored then decides how Read and Write travel: through InterruptTransfer with its time-out,
 * or as plain feature calls. Discovery returns no error code, so its failures show only in the
 * traces or as a shorter list.
 */
#include "network/HidChannel.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "Utilities/Logging.h"
#include "Utilities/Text.h"
#include "platform/DeviceRegistry.h"
#include "platform/HidDevice.h"

namespace zelkor::network::transport {
namespace {

using platform::Error;
using utilities::logging::GlobalTraceAgent;
using utilities::logging::kCategoryBase;
using utilities::logging::kTraceError;
using utilities::logging::kTraceInfo;
using utilities::logging::kTraceWarning;

std::wstring HandleName(platform::DeviceHandle handle) {
    return std::to_wstring(static_cast<long long>(handle));
}

}  // namespace

HidChannel::HidChannel(platform::DeviceHandle handle, std::uint32_t vendorId,
                       std::uint32_t productId, std::uint16_t usagePage, std::uint16_t usage)
    : Channel(HandleName(handle), kChannelHid),
      handle_(handle),
      vendorId_(vendorId),
      productId_(productId),
      usagePage_(usagePage),
      usage_(usage) {}

HidChannel::~HidChannel() {
    if (handle_ != platform::kInvalidHandle) {
        platform::GetHidDevice().Close(handle_);
    }
}

// Starts the request and deals with three outcomes: finished at once, refused, or pending, and
// only the last is waited for. Read and Write pass arrays on their own stack, so no path may
// return while a request could still use data.
Error HidChannel::InterruptTransfer(bool write, std::uint8_t* data) {
    platform::HidDevice& hid = platform::GetHidDevice();
    std::unique_ptr<platform::PendingTransfer> pending;
    std::size_t transferred = 0;
    const Error started = write ? hid.StartWrite(handle_, data, kReportSize, pending, transferred)
                                : hid.StartRead(handle_, data, kReportSize, pending, transferred);
    if (started == Error::kNone) {
        return Error::kNone;
    }
    // Pending without a request object leaves nothing to wait on, so it is returned as it is and
    // counts as a failure, because the callers accept only kNone. A request object that comes with
    // another error is cancelled and finished first.
    if (started != Error::kIoPending || !pending) {
        if (pending) {
            pending->Cancel();
            pending->Finish(true, transferred);
        }
        return started;
    }
    const platform::WaitOutcome waited = pending->Wait(kTransferTimeout);
    if (waited == platform::WaitOutcome::kTimedOut) {
        // The buffer must outlive the cancelled request: wait until it has really finished.
        pending->Cancel();
        pending->Finish(true, transferred);
        // The caller gets a time-out whatever Finish reported, even if the request completed just
        // before the cancel.
        return Error::kTimeout;
    }
    if (waited == platform::WaitOutcome::kFailed) {
        // The state of the request is unknown: cancel it so that waiting for its outcome cannot
        // hang (a request that already finished keeps its outcome).
        pending->Cancel();
    }
    return pending->Finish(true, transferred);
}

SharedBytes HidChannel::Read(std::uint8_t reportId) {
    std::array<std::uint8_t, kReportSize> buffer{};
    buffer[0] = reportId;
    if (usagePage_ == kInterruptUsagePage) {
        if (InterruptTransfer(false, buffer.data()) != Error::kNone) {
            // A failed or timed-out read leaves nothing but the report id for the reply checks.
            buffer.fill(0);
            buffer[0] = reportId;
        }
    } else {
        platform::GetHidDevice().GetFeature(handle_, buffer.data(), buffer.size());
    }
    return MakeSharedBytes(Bytes(buffer.begin(), buffer.end()));
}

bool HidChannel::Write(SharedBytes buffer) {
    if (!buffer || buffer->empty()) {
        return false;
    }
    // Exactly one report goes out: the first 64 bytes, zero-padded when the caller gave fewer.
    std::array<std::uint8_t, kReportSize> report{};
    // Taking the smaller size keeps the copy inside both buffers: 10 bytes given fill positions 0
    // to 9 and leave 10 to 63 zero, while of 100 bytes given the last 36 are not sent.
    std::copy_n(buffer->begin(), std::min(buffer->size(), report.size()), report.begin());
    if (usagePage_ == kInterruptUsagePage) {
        return InterruptTransfer(true, report.data()) == Error::kNone;
    }
    return platform::GetHidDevice().SetFeature(handle_, report.data(), report.size()) ==
           Error::kNone;
}

ChannelList GetHidChannelList(const Guid& containerId) {
    auto& trace = GlobalTraceAgent();
    trace.Trace(kTraceInfo, kCategoryBase, nullptr,
                "GetHidChannelList (%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x) ==>",
                static_cast<unsigned>(containerId.Data1), static_cast<unsigned>(containerId.Data2),
                static_cast<unsigned>(containerId.Data3), containerId.Data4[0],
                containerId.Data4[1], containerId.Data4[2], containerId.Data4[3],
                containerId.Data4[4], containerId.Data4[5], containerId.Data4[6],
                containerId.Data4[7]);

    ChannelList result;
    Error lastError = Error::kNone;
    platform::HidDevice& hid = platform::GetHidDevice();
    std::unique_ptr<platform::DeviceInterfaceSet> set;
    lastError = platform::GetDeviceRegistry().OpenInterfaceSet(platform::kHidInterfaceClass, set);
    // When the set cannot be opened, the walk is skipped and the caller gets an empty list, the
    // same answer as for a device without collections.
    if (lastError == Error::kNone && set) {
        int failedInARow = 0;
        // Counts a failed enumeration; true when the walk has to end.
        const auto giveUp = [&](Error e, std::size_t index) {
            // With a limit of 3, for instance, failures at indexes 4, 5 and 6 end the walk at 6,
            // whereas a success at 5 would restart the count. The loop index has no upper bound,
            // so a set that kept failing without reporting its end would otherwise never let go.
            if (++failedInARow < kMaxConsecutiveEnumFailures) {
                return false;
            }
            trace.Trace(kTraceError, kCategoryBase, nullptr,
                        "HID collection walk ended after %d failed enumerations in a row (last "
                        "error %u at index %zu)",
                        failedInARow, platform::ErrorNumber(e), index);
            return true;
        };
        for (std::size_t i = 0;; ++i) {
            const Error enumError = set->EnumDevice(i);
            if (enumError == Error::kNoMoreItems) {
                lastError = enumError;
                break;
            }
            if (enumError == Error::kNone) {
                // A node whose container id cannot be read is not filtered out.
                Bytes property;
                // Only a container id that was read and differs excludes a node. Skipping it
                // leaves failedInARow as it was, since its interface is not asked for.
                if (set->ReadContainerId(i, property) == Error::kNone) {
                    Guid found;
                    PropertyBytesToGuid(property, found);
                    if (found != containerId) {
                        continue;
                    }
                }
            } else {
                lastError = enumError;
            }
            // The node could not be examined: its interface is looked at without the filter.

            if (Error e = set->EnumInterface(i); e != Error::kNone) {
                lastError = e;
                // The end of the list is tested first, so a normal end is neither counted nor
                // traced as giving up.
                if (e == Error::kNoMoreItems || giveUp(e, i)) {
                    break;
                }
                continue;
            }
            // An interface was found, so the run of failures is over even if getting its path,
            // opening it or describing it fails below.
            failedInARow = 0;
            std::wstring path;
            if (Error e = set->GetInterfacePath(i, path); e != Error::kNone) {
                lastError = e;
                continue;
            }
            trace.Trace(kTraceInfo, kCategoryBase, nullptr, "DevicePath: %s",
                        utilities::Utf16ToUtf8(path));

            // A collection that cannot be opened or described (held exclusively by the system,
            // gone meanwhile) is skipped; the device's other collections are still listed.
            platform::DeviceHandle handle = platform::kInvalidHandle;
            if (Error e = hid.Open(path, handle); e != Error::kNone) {
                lastError = e;
                trace.Trace(kTraceError, kCategoryBase, nullptr, "CreateFile failed. Err: %u",
                            platform::ErrorNumber(e));
                continue;
            }
            // A collection that cannot be described is closed again and skipped.
            const auto skip = [&](Error e, const char* format) {
                lastError = e;
                // No HidChannel owns the handle yet, so it has to be closed here or it would stay
                // open.
                hid.Close(handle);
                trace.Trace(kTraceError, kCategoryBase, nullptr, format, platform::ErrorNumber(e));
            };
            platform::HidCollectionData data;
            if (Error e = hid.GetCollectionData(handle, data); e != Error::kNone) {
                skip(e, "HidD_GetPreparsedData failed. Err: %u");
                continue;
            }
            platform::HidAttributes attributes;
            if (Error e = hid.GetAttributes(handle, attributes); e != Error::kNone) {
                skip(e, "HidD_GetAttributes failed. Err: %u");
                continue;
            }
            platform::HidCaps caps;
            if (Error e = hid.GetCaps(data, caps); e != Error::kNone) {
                skip(e, "HidP_GetCaps failed. Err: %u");
                continue;
            }
            // From here the channel owns the handle and closes it when the last reference goes, so
            // nothing after this may close it directly.
            result.push_back(std::make_shared<HidChannel>(
                handle, attributes.vendorId, attributes.productId, caps.usagePage, caps.usage));
        }
        if (set->Close() != Error::kNone) {
            std::fputs("Failed\n", stdout);
            std::fflush(stdout);
        }
    }
    if (result.empty()) {
        trace.Trace(kTraceWarning, kCategoryBase, nullptr, "!!! No channel found !!!");
    }
    // A walk that reaches its end leaves kNoMoreItems in lastError, overwriting errors from
    // skipped collections, so the Err value alone does not tell whether something failed.
    trace.Trace(kTraceInfo, kCategoryBase, nullptr,
                "<== GetHidChannelList - channel_list size: %u  Err: %u",
                static_cast<unsigned>(result.size()), platform::ErrorNumber(lastError));
    return result;
}

}  // namespace zelkor::network::transport
