#pragma once

// The operating-system seam for cameras: the device nodes of the camera and image setup classes,
// the video-input devices of the capture stack, and the control interfaces of a capture filter
// (standard camera controls, standard video-processing controls and the extension-unit nodes of
// the filter's topology).
//
// Every call reports its outcome as a ResultCode (0 success, anything else a failure); callers that
// need to tell "this property does not exist" from other failures compare with kResultNotFound.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Utilities/Guid.h"

namespace zelkor::platform {

using ResultCode = std::int32_t;

inline constexpr ResultCode kResultOk = 0;
// The element (property, node, property set) does not exist.
inline constexpr ResultCode kResultNotFound = static_cast<ResultCode>(0x80070490u);
// Unspecified failure.
inline constexpr ResultCode kResultFailed = static_cast<ResultCode>(0x80004005u);
// The buffer is too small for the data; the returned byte count tells the size needed.
inline constexpr ResultCode kResultMoreData = static_cast<ResultCode>(0x800700EAu);
// An argument (length, flags) is not acceptable.
inline constexpr ResultCode kResultInvalidArgument = static_cast<ResultCode>(0x80070057u);

// Setup classes of the camera device nodes.
inline constexpr Guid kSetupClassCamera{
    0xCA3E7AB9, 0xB4C3, 0x4AE6, {0x82, 0x51, 0x57, 0x9E, 0xF9, 0x33, 0x89, 0x0F}};
inline constexpr Guid kSetupClassImage{
    0x6BDD1FC6, 0x810F, 0x11D0, {0xBE, 0xC7, 0x08, 0x00, 0x2B, 0xE2, 0x09, 0x2F}};

// Topology node type of an extension unit (device-specific node).
inline constexpr Guid kNodeTypeDeviceSpecific{
    0x941C7AC0, 0xC559, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};

// Flags of a node property request; combined with kNodePropertyTopology.
inline constexpr std::uint32_t kNodePropertyGet = 0x00000001;
inline constexpr std::uint32_t kNodePropertySet = 0x00000002;
inline constexpr std::uint32_t kNodePropertySetSupport = 0x00000100;
inline constexpr std::uint32_t kNodePropertyTopology = 0x10000000;

// Property request addressed to one topology node: 32 bytes, the property set, the property id
// (for an extension unit: the control selector), the request flags and the node index.
struct NodeProperty {
    Guid set;
    std::uint32_t id = 0;
    std::uint32_t flags = 0;
    std::uint32_t nodeId = 0;
    std::uint32_t reserved = 0;
};
static_assert(sizeof(NodeProperty) == 32, "node property request has a 32-byte layout");

// The property interface of one topology node.
class NodeControl {
  public:
    virtual ~NodeControl() = default;
    // One property request. `data` may be null when `length` is 0. `returned` receives the byte
    // count the node produced, or the count it needs when the buffer is too small.
    virtual ResultCode Property(const NodeProperty& property, std::uint8_t* data,
                                std::uint32_t length, std::uint32_t& returned) = 0;
};

// The standard camera-control or video-processing interface of a capture filter. Properties are
// numbered by the capture stack's enumerations; flags are its auto (1) and manual (2) flags.
class PropertyControl {
  public:
    virtual ~PropertyControl() = default;
    virtual ResultCode GetRange(std::int32_t property, std::int32_t& minimum, std::int32_t& maximum,
                                std::int32_t& step, std::int32_t& defaultValue,
                                std::int32_t& capabilityFlags) = 0;
    virtual ResultCode Set(std::int32_t property, std::int32_t value, std::int32_t flags) = 0;
    virtual ResultCode Get(std::int32_t property, std::int32_t& value, std::int32_t& flags) = 0;
};

// A capture filter bound from a video-input device. Its interfaces keep the filter alive.
class CaptureFilter {
  public:
    virtual ~CaptureFilter() = default;
    // Null when the filter has no such interface.
    virtual std::shared_ptr<PropertyControl> CameraControl() = 0;
    virtual std::shared_ptr<PropertyControl> ProcAmp() = 0;
    // Number of nodes of the filter's topology; empty when the filter offers no topology.
    virtual std::optional<std::uint32_t> TopologyNodeCount() = 0;
    virtual ResultCode NodeType(std::uint32_t node, Guid& type) = 0;
    // Null on failure.
    virtual std::shared_ptr<NodeControl> CreateNodeControl(std::uint32_t node) = 0;
};

// One entry of the video-input category.
class VideoInputDevice {
  public:
    virtual ~VideoInputDevice() = default;
    // Whether the device's property storage can be bound.
    virtual bool BindProperties() = 0;
    // A text property ("DevicePath", "FriendlyName"); empty when missing or unreadable.
    virtual std::optional<std::wstring> ReadProperty(const std::wstring& name) = 0;
    // The device's capture filter; null when it cannot be bound.
    virtual std::shared_ptr<CaptureFilter> BindFilter() = 0;
};

// One present device node of a setup class.
struct SetupClassNode {
    std::optional<Guid> containerId;         // empty: unreadable
    std::optional<std::wstring> instanceId;  // empty: unreadable
};

class VideoCapture {
  public:
    virtual ~VideoCapture() = default;

    // The present device nodes of a setup class; a null class lists the nodes of every class.
    // Empty when the set cannot be opened.
    virtual std::optional<std::vector<SetupClassNode>> PresentSetupClassNodes(
        const Guid& setupClass) = 0;

    // The devices of the video-input category, in enumeration order. Empty when the device
    // enumerator or the category enumerator cannot be created.
    virtual std::optional<std::vector<std::shared_ptr<VideoInputDevice>>> VideoInputDevices() = 0;
};

// The process-wide video-capture backend.
VideoCapture& GetVideoCapture();

}  // namespace zelkor::platform
