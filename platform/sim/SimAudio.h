#pragma once

// The simulated audio endpoint directory and media-class device nodes, and the fixture through
// which tests drive them: tests add endpoints and nodes, make any call fail and observe removals
// and re-enumerations. ResetAudio() returns both to their empty state.
//
// The audio library's null backend has one playback and one capture record; their endpoint ids
// in this directory are NullRecordEndpointId(kRender) and NullRecordEndpointId(kCapture). A test
// that wants the library's records to belong to a device adds endpoints with those ids and the
// device's container id.

#include <cstdint>
#include <string>
#include <vector>

#include "Utilities/Guid.h"
#include "platform/AudioEndpoints.h"
#include "platform/MediaDeviceNodes.h"

namespace zelkor::platform::sim {

struct SimAudioEndpoint {
    AudioFlow flow = AudioFlow::kRender;
    std::wstring id;
    Guid containerId;
    bool active = true;      // inactive endpoints are not listed
    bool isDefault = false;  // the system's default endpoint of its flow
};

// The directory id of the null backend's record of a flow.
std::wstring NullRecordEndpointId(AudioFlow flow);

void AddAudioEndpoint(const SimAudioEndpoint& endpoint);

// How a node answers its removal.
enum class RemovalOutcome {
    kRemoved,       // removed at once
    kNeedsReboot,   // removed; the node asks for a reboot
    kAccessDenied,  // the caller lacks the right to remove it
    kFails,         // the class installer fails
};

struct SimMediaNode {
    std::string instanceId;  // e.g. "USB\VID_5E9B&PID_0003&MI_00\7&1A2B3C&0&0000"
    std::string friendlyName;
    std::string description;
    bool present = true;  // false: a phantom, installed but not present
    RemovalOutcome removal = RemovalOutcome::kRemoved;
};

void AddMediaNode(const SimMediaNode& node);
// Instance ids of the nodes still installed, in the order they were added.
std::vector<std::string> InstalledMediaNodes();
// Instance ids of the nodes removed so far, in removal order.
std::vector<std::string> RemovedMediaNodes();
int ReenumerationCount();

enum class AudioCall {
    kOpenActiveEndpoints,
    kEndpointCount,
    kEndpointGetId,
    kEndpointReadContainerId,
    kOpenMediaClassSet,
    kCreateMediaSet,
    kMediaEnumDevice,
    kMediaReadInstanceId,
    kMediaReadProperty,
    kMediaOpenDevice,
    kMediaRemoveDevice,
    kMediaReadNeedsRestart,
    kLocateRoot,
    kReenumerateRoot,
};

// Makes `call` fail with `error`: the first `skip` calls still pass, then `times` calls fail
// (times < 0: every later call).
void FailAudioCall(AudioCall call, Error error, int times = -1, int skip = 0);
int AudioCallCount(AudioCall call);
// Removes every endpoint and node, clears failures and counts.
void ResetAudio();

}  // namespace zelkor::platform::sim
