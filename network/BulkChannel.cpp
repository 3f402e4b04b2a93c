/*
 * Finds the WinUSB devices that belong to one container and exchanges single packets with them
 * over a pair of bulk pipes. GetBulkChannelList opens each matching device, hands its file and USB
 * handles to a BulkChannel and runs FindPipes before listing it. FindPipes sets the pipe ids,
 * packet sizes and interface handle that Read and Write rely on; until it succeeds, both give up
 * without touching the device. Their transfers go through PipeTransfer, which makes an overlapped
 * transfer a blocking call with a time limit.
 */
#include "network/BulkChannel.h"

#include <string>

#include "platform/DeviceRegistry.h"

namespace zelkor::network::transport {
namespace {

using platform::Error;

// The alternate setting number is 8 bits wide: at most 256 settings are tried per interface.
constexpr unsigned kAlternateSettingCount = 256;

// The name is the handle's value in decimal, so a handle of 0x1F4 gives "500"; it tells nothing
// about the device path.
std::wstring HandleName(platform::UsbInterfaceHandle handle) {
    return std::to_wstring(static_cast<unsigned long long>(handle));
}

}  // namespace

// The channel takes ownership of both handles. pipeHandle_ starts equal to usbHandle_, which the
// destructor reads as "no separate interface handle to free".
BulkChannel::BulkChannel(platform::DeviceHandle file, platform::UsbInterfaceHandle usbHandle)
    : Channel(HandleName(usbHandle), kChannelBulk),
      file_(file),
      usbHandle_(usbHandle),
      pipeHandle_(usbHandle) {}

// Handles go in the reverse order of their opening: associated interface, first interface, then
// the file beneath them. The comparison with usbHandle_ prevents a double free when the pipes are
// on the first interface.
BulkChannel::~BulkChannel() {
    platform::WinUsbDevice& usb = platform::GetWinUsbDevice();
    if (pipeHandle_ != usbHandle_ && pipeHandle_ != platform::kNoUsbInterface) {
        usb.Free(pipeHandle_);
    }
    if (usbHandle_ != platform::kNoUsbInterface) {
        usb.Free(usbHandle_);
    }
    if (file_ != platform::kInvalidHandle) {
        usb.CloseFile(file_);
    }
}

void BulkChannel::FindPipes() {
    platform::WinUsbDevice& usb = platform::GetWinUsbDevice();
    pipesFound_ = false;

    std::size_t transferred = 0;
    // The outcome is not checked, because the search for pipes does not depend on the device
    // descriptor.
    usb.GetDescriptor(usbHandle_, platform::kUsbDeviceDescriptor, 0, 0, deviceDescriptor_.data(),
                      deviceDescriptor_.size(), transferred);

    // Nine bytes are the fixed head of a USB configuration descriptor, enough to reach the
    // interface count in byte 4. A shorter answer ends the search with pipesFound_ still false.
    std::array<std::uint8_t, 9> configuration{};
    transferred = 0;
    if (usb.GetDescriptor(usbHandle_, platform::kUsbConfigurationDescriptor, 0, 0,
                          configuration.data(), configuration.size(),
                          transferred) != Error::kNone ||
        transferred != configuration.size()) {
        return;
    }
    const std::uint8_t interfaceCount = configuration[4];

    for (std::uint8_t n = 0; n < interfaceCount; ++n) {
        platform::UsbInterfaceHandle handle = usbHandle_;
        // Interface 0 is reached through usbHandle_ itself. Associated interfaces are indexed from
        // zero after it, so n = 2 asks for index 1.
        if (n >= 1) {
            platform::UsbInterfaceHandle associated = platform::kNoUsbInterface;
            if (usb.GetAssociatedInterface(usbHandle_, static_cast<std::uint8_t>(n - 1),
                                           associated) != Error::kNone) {
                continue;
            }
            handle = associated;
        }

        for (unsigned a = 0; a < kAlternateSettingCount; ++a) {
            // The counter is wider than the setting number on purpose: an 8-bit one would wrap
            // from 255 to 0 and never reach 256.
            const auto alternate = static_cast<std::uint8_t>(a);
            platform::UsbInterfaceDescriptor descriptor{};
            const Error e = usb.QueryInterfaceSettings(handle, alternate, descriptor);
            if (e == Error::kNoMoreItems) {
                break;
            }
            if (e != Error::kNone || descriptor.bNumEndpoints == 0) {
                continue;
            }

            bool haveIn = false;
            bool haveOut = false;
            platform::UsbPipeInformation inPipe{};
            platform::UsbPipeInformation outPipe{};
            for (std::uint8_t p = 0; p < descriptor.bNumEndpoints; ++p) {
                platform::UsbPipeInformation pipe{};
                if (usb.QueryPipe(handle, alternate, p, pipe) != Error::kNone ||
                    pipe.pipeType != platform::UsbPipeType::kBulk) {
                    continue;
                }
                // A later bulk pipe of the same direction replaces an earlier one.
                if ((pipe.pipeId & 0x80) != 0) {
                    // Bit 7 of an endpoint address marks device-to-host: 0x81 lands here, 0x02 in
                    // the other branch.
                    inPipe = pipe;
                    haveIn = true;
                } else {
                    outPipe = pipe;
                    haveOut = true;
                }
            }
            // Both directions must come from the same alternate setting, as the flags start afresh
            // for each one. The first complete pair ends the search.
            if (haveIn && haveOut) {
                interfaceNumber_ = descriptor.bInterfaceNumber;
                alternateSetting_ = descriptor.bAlternateSetting;
                outPipeId_ = outPipe.pipeId;
                outMaxPacketSize_ = outPipe.maximumPacketSize;
                inPipeId_ = inPipe.pipeId;
                inMaxPacketSize_ = inPipe.maximumPacketSize;
                // An associated handle now belongs to the channel; returning here skips the Free
                // below, and the destructor releases it.
                pipeHandle_ = handle;
                pipesFound_ = true;
                return;
            }
        }
        // This associated interface gave no pipe pair: its handle is no longer needed.
        if (handle != usbHandle_) {
            usb.Free(handle);
        }
    }
}

Error BulkChannel::PipeTransfer(bool write, std::uint8_t pipeId, std::uint8_t* data,
                                std::size_t length, std::size_t& transferred) {
    platform::WinUsbDevice& usb = platform::GetWinUsbDevice();
    std::unique_ptr<platform::PendingTransfer> pending;
    transferred = 0;
    const Error started =
        write ? usb.StartWritePipe(pipeHandle_, pipeId, data, length, pending, transferred)
              : usb.StartReadPipe(pipeHandle_, pipeId, data, length, pending, transferred);
    // Any result but kIoPending is final: either the transfer completed at once or it never
    // started.
    if (started != Error::kIoPending) {
        return started;
    }
    if (!pending) {
        return Error::kFailed;
    }
    const platform::WaitOutcome waited = pending->Wait(kTransferTimeout);
    if (waited == platform::WaitOutcome::kTimedOut) {
        usb.AbortPipe(pipeHandle_, pipeId);
        // The aborted transfer may still be finishing; `data` must stay valid until it has.
        pending->Cancel();
        const Error outcome = pending->Finish(true, transferred);
        // A transfer that completed just before the cancellation still counts as a success, with
        // its byte count, so its data is not lost.
        return outcome == Error::kNone ? Error::kNone : Error::kTimeout;
    }
    if (waited == platform::WaitOutcome::kFailed) {
        // The state of the transfer is unknown: cancel it so that waiting for its outcome cannot
        // hang (a transfer that already finished keeps its outcome).
        pending->Cancel();
    }
    return pending->Finish(true, transferred);
}

// Reads at most one packet. Missing pipes, an error, a timeout and an empty packet all give the
// same kNothingRead answer, so a caller cannot tell them apart.
SharedBytes BulkChannel::Read(std::uint8_t /*reportId*/) {
    if (!pipesFound_ || inMaxPacketSize_ == 0) {
        return MakeSharedBytes(Bytes{kNothingRead});
    }
    Bytes data(inMaxPacketSize_, 0);
    std::size_t transferred = 0;
    const Error outcome = PipeTransfer(false, inPipeId_, data.data(), data.size(), transferred);
    if (outcome != Error::kNone || transferred == 0) {
        return MakeSharedBytes(Bytes{kNothingRead});
    }
    // A short packet is cut to what arrived: 10 bytes into a 64-byte buffer return 10, without
    // trailing zeros.
    if (transferred < data.size()) {
        data.resize(transferred);
    }
    return MakeSharedBytes(std::move(data));
}

// A buffer must fit in one packet and is never split: with a 64-byte maximum, 65 bytes are refused
// before any transfer starts. A partial write also returns false.
bool BulkChannel::Write(SharedBytes buffer) {
    if (!pipesFound_ || !buffer || buffer->empty() || buffer->size() > outMaxPacketSize_) {
        return false;
    }
    std::size_t written = 0;
    const Error outcome = PipeTransfer(true, outPipeId_, buffer->data(), buffer->size(), written);
    return outcome == Error::kNone && written >= buffer->size();
}

ChannelList GetBulkChannelList(const Guid& containerId) {
    ChannelList result;
    platform::WinUsbDevice& usb = platform::GetWinUsbDevice();
    std::unique_ptr<platform::DeviceInterfaceSet> set;
    if (platform::GetDeviceRegistry().OpenInterfaceSet(platform::kWinUsbInterfaceClass, set) !=
            Error::kNone ||
        !set) {
        return result;
    }
    // A device that fails a step below is skipped without ending the listing; only a failing
    // EnumDevice stops the loop.
    for (std::size_t i = 0; set->EnumDevice(i) == Error::kNone; ++i) {
        Bytes property;
        if (set->ReadContainerId(i, property) != Error::kNone) {
            continue;
        }
        Guid found;
        PropertyBytesToGuid(property, found);
        if (found != containerId) {
            continue;
        }
        if (set->EnumInterface(i) != Error::kNone) {
            continue;
        }
        std::wstring path;
        if (set->GetInterfacePath(i, path) != Error::kNone) {
            continue;
        }
        platform::DeviceHandle file = platform::kInvalidHandle;
        if (usb.OpenFile(path, file) != Error::kNone) {
            continue;
        }
        platform::UsbInterfaceHandle usbHandle = platform::kNoUsbInterface;
        if (usb.Initialize(file, usbHandle) != Error::kNone) {
            // No channel owns the file yet, so it is closed here; once the BulkChannel exists, its
            // destructor does this.
            usb.CloseFile(file);
            continue;
        }
        auto channel = std::make_shared<BulkChannel>(file, usbHandle);
        // The channel is listed even when no pipe pair is found; its Read and Write then report
        // nothing read and failure.
        channel->FindPipes();
        result.push_back(std::move(channel));
    }
    set->Close();
    return result;
}

}  // namespace zelkor::network::transport
