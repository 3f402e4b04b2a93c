/*
 * Implements the device's service operations twice: a base that works without a firmware load
 * agent, and a derived class that hands firmware work to the device and its load agent. Neither
 * holds state here; each call works on the device it is given. File transfer, audio creation and
 * playback events are not overridden, so both variants share the base's behaviour for them. The
 * factory at the end hands out the derived class.
 */
#include "device/DeviceServices.h"

#include "device/Device.h"
#include "firmware/LoadAgent.h"
#include "network/Connection.h"
#include "network/UsbConnection.h"
#include "protocol/MockConnectionFacades.h"
#include "protocol/SpiUdpConnectionFacades.h"
#include "protocol/UsbConnectionFacade.h"

namespace zelkor {

namespace pconn = protocol::connection;

DeviceServices::~DeviceServices() = default;

// Works out the build type without asking the device for a version: the product kind is looked at
// first, then the connections in order until one settles it. With no deciding connection the type
// stays kBuildUnknown.
void DeviceServices::ProbeFirmwareVersion(Device& device) {
    const std::int32_t kind = device.GetProductKind();
    std::int32_t buildType = pconn::kBuildUnknown;
    if (kind == pconn::kProductGenericUvc || kind == pconn::kProductRk47) {
        buildType = pconn::kBuildRelease;
    } else {
        for (const auto& facade : device.Connections()) {
            if (auto usb = std::dynamic_pointer_cast<pconn::Usb>(facade)) {
                const std::int32_t product = usb->UsbConnection()->ProductId();
                // A USB connection ends the search only with one of these ids. With 0x8005, for
                // example, the loop goes on to the next connection, whereas a mock file, socket or
                // UDP connection ends it whatever build type it gives.
                if (product == 0x8002 || product == 0x8003 || product == 0x8004) {
                    buildType = pconn::kBuildManufacturing;
                    break;
                }
            } else if (auto file = std::dynamic_pointer_cast<pconn::File>(facade)) {
                buildType = file->GetBuildType();
                break;
            } else if (auto socket = std::dynamic_pointer_cast<pconn::SockConnectionFacade>(facade)) {
                buildType = socket->GetBuildType();
                break;
            } else if (auto udp = std::dynamic_pointer_cast<pconn::UDPSockConnectionFacade>(facade)) {
                buildType = udp->GetBuildType();
                break;
            }
        }
    }
    device.SetFirmwareRecord(device::firmware::MakeFirmware(kind, {}, buildType));
}

void DeviceServices::CreateLoadAgent(Device& /*device*/) {}

void DeviceServices::AttachFileTransferChannels(Device& device) {
    device.AttachFileTransferChannels();
}

void DeviceServices::CreateAudioAgent(Device& device, std::uint8_t option) {
    device.MakeAudioAgent(option);
}

void DeviceServices::OnLoadEvent(Device& /*device*/, const device::firmware::LoadEvent& /*event*/) {
}

// Runs for the derived class as well, so a change here affects every device that uses either
// variant.
void DeviceServices::OnPlaybackEvent(Device& device, const device::audio::PlaybackEvent& event) {
    device.PlaybackEvents().Publish(event);
}

// With no load agent there is never a load to report, so callers see the device as idle.
bool DeviceServices::IsLoading(Device& /*device*/) {
    return false;
}

bool DeviceServices::IsLoadingImage(Device& /*device*/) {
    return false;
}

void DeviceServices::MarkDeviceLost(Device& /*device*/) {}

void DeviceServices::CancelLoad(Device& /*device*/) {}

void DeviceServices::RestoreSelectedMotif(Device& /*device*/) {}

void DeviceServices::ResumeUpdate(const std::shared_ptr<Device>& /*device*/) {}

void DeviceServices::Reset(const std::shared_ptr<Device>& /*device*/,
                           const std::shared_ptr<RestartRequest>& /*restart*/) {}

namespace {

// The device with its subsystems: the firmware operations are the device's own members.
class SystemServices final : public DeviceServices {
  public:
    void ProbeFirmwareVersion(Device& device) override { device.ProbeFirmwareVersion(); }
    void CreateLoadAgent(Device& device) override { device.CreateLoadAgent(); }
    void OnLoadEvent(Device& device, const device::firmware::LoadEvent& event) override {
        device.HandleLoadEvent(event);
    }
    bool IsLoading(Device& device) override {
        // The agent is fetched once and held in a local, so the one tested for null is the one
        // asked. A device that has no agent yet counts as not loading.
        const auto agent = device.FirmwareLoadAgent();
        return agent && agent->IsLoading();
    }
    bool IsLoadingImage(Device& device) override {
        const auto agent = device.FirmwareLoadAgent();
        return agent && agent->IsLoadingBlocks();
    }
    // Without a load agent there is nothing to mark. The lost flag is set before the progress, so
    // code that reacts to 100 comes after the marking.
    void MarkDeviceLost(Device& device) override {
        if (const auto agent = device.FirmwareLoadAgent()) {
            agent->SetDeviceLost(true);
            agent->SetProgress(100.0);
        }
    }
    void CancelLoad(Device& device) override {
        if (const auto agent = device.FirmwareLoadAgent()) {
            agent->Cancel();
        }
    }
    void RestoreSelectedMotif(Device& device) override { device.RestoreSelectedMotif(); }
    void ResumeUpdate(const std::shared_ptr<Device>& device) override { device->ResumeUpdate(); }
    // restart may be null, when no caller waits for the reset, and is passed on unchecked; device
    // itself must not be null.
    void Reset(const std::shared_ptr<Device>& device, const std::shared_ptr<RestartRequest>& restart) override {
        device->Reset(restart);
    }
};

}  // namespace

// The caller owns the result through the base type, whose virtual destructor makes that deletion
// valid.
std::unique_ptr<DeviceServices> MakeDeviceServices() {
    return std::make_unique<SystemServices>();
}

}  // namespace zelkor
