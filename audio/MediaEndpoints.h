#pragma once

// Finding a device's audio endpoints and cleaning up stale media device nodes.
//
// A USB audio device shows up as a speaker and a microphone endpoint that carry the container id
// of the USB device. The playback endpoint is found by walking the audio library's playback
// records and asking the system's endpoint directory whether the record's endpoint belongs to
// the container. When a device's playback endpoint cannot be found, the media-class device nodes
// that carry the product's name (present or not) are removed and the device tree is scanned
// again, after which the user is asked to try again.
//
// Every use of the audio library's device enumeration in the process is serialised by the one
// audio device state's mutex; each lookup creates and releases its own audio context.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Utilities/Guid.h"
#include "platform/MediaDeviceNodes.h"

namespace zelkor::device::audio {

// The audio library's device id of a device record, as plain bytes.
struct AudioDeviceId {
    std::array<std::uint8_t, 256> bytes{};
};

// The process-wide enumeration state: the mutex and the last playback and capture lists.
struct AudioDeviceState;
AudioDeviceState& GetAudioDeviceState();

// The device id of the playback record whose endpoint belongs to the container. Throws
// UnsupportedCommandException "Media device not found." when none does, and the integer 42 when
// the audio context cannot be created.
AudioDeviceId LookupDevicePlaybackAudioEndpoint(AudioDeviceState& state, const Guid& containerId);

// Whether the endpoint of that id, among the active render endpoints and then the active capture
// endpoints, carries the container id. Prints "No endpoints found.\n" for an empty flow and
// "Error!\n" (answering false) when a directory call fails.
bool IsEndpointOfDevice(const Guid& containerId, const std::wstring& endpointId);

// True when one of the device's playback records and one of its capture records are the
// system's defaults. Throws the integer 42 when the audio context cannot be created.
bool IsDefaultAudioEndpoint(AudioDeviceState& state, const Guid& containerId);

// Clean-up results.
enum CleanupResult : int {
    kCleanupRemoved = 0,
    kCleanupNotFound = 1,
    kCleanupRebootRequired = 2,
    kCleanupAccessDenied = 3,
    kCleanupFailed = 4,
};

struct MediaDeviceRecord {
    std::string instanceId;  // at most 200 characters
    std::string name;
};

// The name that marks a product's media nodes ("KBR5", "KBR6", "Zelkor audio"); empty for the
// other product kinds.
std::string MediaProductName(int productKind);

// Removes the product's media nodes and, only when that succeeded, re-enumerates the tree.
int KBRMediaDevnodeCleanup(int productKind);
// Runs the clean-up and maps its result to ok and a message.
void CleanMediaDescriptors(int productKind, bool& ok, std::string& message);
// Every media-class node, present or not, that has both an instance id and a name.
std::vector<MediaDeviceRecord> ListMediaDevices();
MediaDeviceRecord ReadMediaDeviceRecord(platform::MediaNodeSet& set, std::size_t index);
// The friendly name, else the device description.
std::string GetMediaDeviceName(platform::MediaNodeSet& set, std::size_t index);
// A text property; empty when it cannot be read.
std::string GetDeviceRegistryPropertyString(platform::MediaNodeSet& set, std::size_t index,
                                            platform::MediaNodeProperty property);
int RemoveKBRDeviceInstances(int productKind, const std::vector<MediaDeviceRecord>& devices);
int RemoveDevice(platform::MediaNodeSet& set, std::size_t index);

// The text a playback error appends for a clean-up result.
std::string CleanupResultText(int result);

}  // namespace zelkor::device::audio
