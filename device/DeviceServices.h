#pragma once

// The firmware-update, file-transfer and audio operations of a device. They live with their own
// subsystems; the device calls them at fixed points of its life (initialisation, connection loss,
// the end of a reset) through this one interface and keeps the agents they make inside the
// implementation. The base implements the device without the firmware subsystem: no load agent,
// and a firmware record taken from what the connection itself tells; its file step gives the
// device its file agent, and it makes the device's own audio agent (Device::MakeAudioAgent).

#include <cstdint>
#include <memory>

#include "audio/PlaybackEvent.h"
#include "firmware/LoadEvent.h"

namespace zelkor {

class Device;
class RestartRequest;

class DeviceServices {
  public:
    virtual ~DeviceServices();

    // Replaces the device's firmware record (SetFirmwareRecord) with the probed one. The base
    // gives {product kind, 0.0.0, build type}: manufacturing for a USB product id with bit 15
    // set, the build type a mock document, mock-server record or UDP record gives (release for a
    // camera), release for a camera, otherwise undetermined (kBuildUnknown).
    virtual void ProbeFirmwareVersion(Device& device);
    // Makes or updates the firmware load agent and gives it the device's channels.
    virtual void CreateLoadAgent(Device& device);
    // Replaces the file-transfer agent and gives it the device's channels.
    virtual void AttachFileTransferChannels(Device& device);
    // Makes the audio agent for the device's connection (the base: Device::MakeAudioAgent).
    virtual void CreateAudioAgent(Device& device, std::uint8_t option);

    // The device's handlers of its load agent's and audio agent's events. The playback handler
    // of the base passes the event on to the device's own playback subscribers.
    virtual void OnLoadEvent(Device& device, const device::firmware::LoadEvent& event);
    virtual void OnPlaybackEvent(Device& device, const device::audio::PlaybackEvent& event);

    // The load agent's state when the connection goes during an update: whether a load is
    // running, and marking the device as gone (the block loop stops, progress 100).
    virtual bool IsLoading(Device& device);
    // Whether the load agent is sending an image right now (a camera's, which cannot be
    // cancelled then, too).
    virtual bool IsLoadingImage(Device& device);
    virtual void MarkDeviceLost(Device& device);
    // Cancels the load in the way of the product kind.
    virtual void CancelLoad(Device& device);
    // Writes back the motif saved before a load, when one was saved.
    virtual void RestoreSelectedMotif(Device& device);
    // Body of the thread that resumes an interrupted update with the stored image.
    virtual void ResumeUpdate(const std::shared_ptr<Device>& device);
    // Body of the thread that waits for a device reset to end: `restart` is the caller's restart
    // that it carries out and answers (null for a reset that no caller waits for).
    virtual void Reset(const std::shared_ptr<Device>& device, const std::shared_ptr<RestartRequest>& restart);
};

// The implementation every device gets unless its creator supplies one.
std::unique_ptr<DeviceServices> MakeDeviceServices();

}  // namespace zelkor
