#pragma once

// The camera transport channel: the control interfaces of one camera's capture filter (standard
// camera controls, standard video-processing controls and one node control per extension unit),
// and the discovery that binds them by container id or for every camera present.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Utilities/Guid.h"
#include "network/Channel.h"
#include "platform/VideoCapture.h"

namespace zelkor::network::transport {

// A class-specific control request of the video class: the eight-byte setup followed by the data.
// A bmRequestType of kRequestTypeSet (host to interface) makes the transfer a SET, any other value
// a GET. The control selector is the high byte of wValue, the unit id the high byte of wIndex.
struct UvcControlRequest {
    static constexpr std::uint8_t kRequestTypeSet = 0x21;
    static constexpr std::uint8_t kRequestTypeGet = 0xA1;
    static constexpr std::uint8_t kSetCur = 0x01;
    static constexpr std::uint8_t kGetCur = 0x81;

    std::uint8_t bmRequestType = 0;
    std::uint8_t bRequest = 0;
    std::uint16_t wValue = 0;
    std::uint16_t wIndex = 0;
    std::uint16_t wLength = 0;
    std::uint8_t* data = nullptr;  // wLength bytes: the bytes to set, or the buffer a GET fills
};

// One extension-unit node of the filter's topology. The unit id is 0 until the camera channel
// facade identifies the unit and writes its id here and its property-set GUID into the template.
struct ExtensionUnitNode {
    std::uint32_t unitId = 0;
    platform::NodeProperty propertyTemplate;  // NodeId: the node's topology index
    std::shared_ptr<platform::NodeControl> control;
};

// What binding a capture filter gave.
struct CaptureFilterInfo {
    std::wstring friendlyName;
    std::shared_ptr<platform::PropertyControl> cameraControl;  // may be empty
    std::shared_ptr<platform::PropertyControl> procAmp;        // may be empty
    std::vector<ExtensionUnitNode> nodes;
};

// One camera of GetAllUvcChannels.
struct UvcCameraInfo {
    std::int32_t vendorId = 0;
    std::int32_t productId = 0;
    std::wstring friendlyName;
};

// A camera device's capture-stack device path and the ids parsed from its instance id.
struct CameraDevicePath {
    std::wstring path;
    std::int32_t vendorId = 0;
    std::int32_t productId = 0;
};

class UvcChannel : public Channel {
  public:
    // The camera's friendly name names the channel; the channel takes over the interfaces.
    UvcChannel(CaptureFilterInfo info, std::int32_t vendorId, std::int32_t productId);
    ~UvcChannel() override;

    std::size_t MaxWriteSize() const override { return 64; }
    std::size_t MaxReadSize() const override { return 64; }

    // Range of a property; each output is written when given. A non-null reserved pointer fails
    // at once.
    bool GetCameraControlRange(std::int32_t property, std::int64_t* minimum, std::int64_t* maximum,
                               std::int64_t* step, std::int64_t* defaultValue = nullptr,
                               const void* reserved = nullptr);
    bool GetProcAmpRange(std::int32_t property, std::int64_t* minimum, std::int64_t* maximum,
                         std::int64_t* step, std::int64_t* defaultValue = nullptr,
                         const void* reserved = nullptr);

    // False only when the range query answers "not found" (or the interface is missing): any other
    // failure still counts as supported.
    bool IsCameraControlSupported(std::int32_t property);
    bool IsProcAmpSupported(std::int32_t property);

    // Current value and flags. The value output is always written (0 when the property is absent).
    bool GetCameraControl(std::int32_t property, std::int64_t& value,
                          std::int64_t* flags = nullptr);
    bool GetProcAmp(std::int32_t property, std::int64_t& value, std::int64_t* flags = nullptr);

    // Sets a value; flags 0 keeps the current flags.
    bool SetCameraControl(std::int32_t property, std::int32_t value, std::int32_t flags);
    bool SetProcAmp(std::int32_t property, std::int32_t value, std::int32_t flags);

    // Keeps the current value and sets new flags.
    bool SetCameraControlFlags(std::int32_t property, std::int32_t flags);
    bool SetProcAmpFlags(std::int32_t property, std::int32_t flags);

    // Sets a camera-control property to its default, with its capability flags.
    bool ResetCameraControl(std::int32_t property);

    // One GET or SET of an extension-unit control; a GET fills the request's buffer.
    bool ExtensionUnitTransfer(const UvcControlRequest& request);
    // The length in bytes of an extension-unit control as its node reports it; 0 when no node
    // carries the unit.
    std::int32_t QueryControlLength(const UvcControlRequest& request);

    // The node records, rewritten in place by the facade that identifies the units.
    std::vector<ExtensionUnitNode>& ExtensionUnitNodes() { return nodes_; }

    const std::wstring& FriendlyName() const { return friendlyName_; }
    std::int32_t VendorId() const { return vendorId_; }
    std::int32_t ProductId() const { return productId_; }

  private:
    ExtensionUnitNode* FindNode(std::uint16_t wIndex);

    std::wstring friendlyName_;
    std::shared_ptr<platform::PropertyControl> cameraControl_;
    std::shared_ptr<platform::PropertyControl> procAmp_;
    std::vector<ExtensionUnitNode> nodes_;
    std::int32_t vendorId_;
    std::int32_t productId_;
};

// Channels of the cameras of one container: those of the camera setup class, then those of the
// image setup class.
std::vector<std::shared_ptr<Channel>> GetContainerUvcChannelList(const Guid& containerId);

// Appends the channels of the present devices of one setup class (all classes for a null GUID)
// and one container (every container for a null GUID).
void GetUvcChannelList(std::vector<std::shared_ptr<Channel>>& result, const Guid& setupClass,
                       const Guid& containerId);

// Every camera present, of the camera and then the image setup class, of any container.
std::vector<UvcCameraInfo> GetAllUvcChannels();

// The device's capture-stack device path with the vendor and product id of its instance id;
// empty when the instance id cannot be read.
std::optional<CameraDevicePath> GetCameraDevicePath(const platform::SetupClassNode& node);

// Appends the capture filter of the first video-input device whose path equals `path`, when it
// offers any control interface. Returns 0 when `records` is non-empty afterwards, -1 otherwise.
std::int32_t FindCaptureFilter(const std::wstring& path, std::vector<CaptureFilterInfo>& records);

// Equal length and equal characters, the letters A to Z matching a to z.
bool DevicePathsEqual(const std::wstring& a, const std::wstring& b);

}  // namespace zelkor::network::transport
