#pragma once

// The operating system's audio endpoint directory: the active render (speaker) and capture
// (microphone) endpoints, each with its endpoint id and the container id of the device it belongs
// to, which is how an endpoint is tied to a USB device.
//
// A collection is a snapshot of the active endpoints of one flow, taken when it is opened. Every
// call may fail on its own; the caller releases what it holds and gives up on the first failure.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Utilities/Guid.h"
#include "platform/PlatformTypes.h"

namespace zelkor::platform {

enum class AudioFlow {
    kRender,   // playback endpoints
    kCapture,  // recording endpoints
};

class AudioEndpointCollection {
  public:
    virtual ~AudioEndpointCollection() = default;

    // The number of endpoints in the snapshot.
    virtual Error Count(std::uint32_t& count) = 0;
    // The endpoint id of member `index`.
    virtual Error GetId(std::uint32_t index, std::wstring& id) = 0;
    // The container id of member `index`: opens its property store for reading and converts the
    // container-id property to a GUID. Fails when any of those steps fails.
    virtual Error ReadContainerId(std::uint32_t index, Guid& containerId) = 0;
};

// The endpoint behind one record of the audio library's device lists.
struct DeviceRecordEndpoint {
    std::wstring id;         // the directory's endpoint id of the record's device
    bool isDefault = false;  // whether that endpoint is the system's default of its flow
};

class AudioEndpoints {
  public:
    virtual ~AudioEndpoints() = default;

    // Creates an enumerator and takes a snapshot of the active endpoints of `flow`. On failure
    // `collection` stays empty.
    virtual Error OpenActiveEndpoints(AudioFlow flow,
                                      std::unique_ptr<AudioEndpointCollection>& collection) = 0;

    // The endpoint of an audio library device record: `deviceId` points at the record's device id
    // (`size` bytes), `recordIsDefault` is the record's own default flag. The id is the wide text
    // form of the library's device id under the system's audio backend (here: the record of the
    // library's null backend).
    virtual DeviceRecordEndpoint EndpointOfDeviceRecord(AudioFlow flow, const void* deviceId,
                                                        std::size_t size,
                                                        bool recordIsDefault) = 0;
};

// The process-wide directory (the simulated backend on this machine).
AudioEndpoints& GetAudioEndpoints();

}  // namespace zelkor::platform
