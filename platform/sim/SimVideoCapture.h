#pragma once

// The simulated camera backend: cameras with a place in a setup class, an entry in the
// video-input category, standard properties and extension-unit nodes. Tests build cameras, add
// them to the simulator, make any step fail, and read back what the system did to them.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Utilities/Bytes.h"
#include "Utilities/Guid.h"
#include "platform/VideoCapture.h"

namespace zelkor::platform::sim {

// One standard property: its range, default, value and flags; each call can fail.
struct SimCameraProperty {
    std::int32_t minimum = 0;
    std::int32_t maximum = 255;
    std::int32_t step = 1;
    std::int32_t defaultValue = 128;
    std::int32_t capabilityFlags = 3;  // auto and manual
    std::int32_t value = 128;
    std::int32_t flags = 2;              // manual
    ResultCode rangeResult = kResultOk;  // anything else: the range query fails with it
    ResultCode getResult = kResultOk;
    ResultCode setResult = kResultOk;
};

// An extension unit behind one topology node: it answers the support probe for its property-set
// GUID only, and keeps the current data of each control selector (whose size is the control's
// length).
struct SimExtensionUnit {
    Guid unitGuid;
    std::map<std::uint32_t, Bytes> controls;
    ResultCode transferResult = kResultOk;  // anything else: GET and SET fail with it
    // When set, answers every GET and SET of the unit in place of the stored controls, so that a
    // test can run a device protocol behind the unit. It runs under the camera's lock and must
    // not call back into the camera.
    using RequestHook = std::function<ResultCode(const NodeProperty& property, std::uint8_t* data,
                                                 std::uint32_t length, std::uint32_t& returned)>;
    RequestHook onRequest = nullptr;
};

struct SimTopologyNode {
    Guid type = kNodeTypeDeviceSpecific;
    std::optional<SimExtensionUnit> unit;  // empty: a node of no extension unit
    ResultCode typeResult = kResultOk;
    bool createFails = false;
};

// One recorded Set call of a standard property.
struct SimPropertySet {
    std::int32_t property;
    std::int32_t value;
    std::int32_t flags;
};

class SimCamera {
  public:
    // A camera of the camera setup class whose video-input device path is derived from the
    // instance id the way the capture stack names it (lower case, with an interface suffix).
    static std::shared_ptr<SimCamera> Make(const std::wstring& instanceId, const Guid& containerId,
                                           const std::wstring& friendlyName);

    // Setup-class node.
    std::optional<Guid> setupClass = kSetupClassCamera;  // empty: in no setup class
    std::optional<Guid> containerId;
    std::optional<std::wstring> instanceId;

    // Video-input entry and its filter.
    bool listedAsVideoInput = true;
    bool bindPropertiesFails = false;
    bool bindFilterFails = false;
    std::optional<std::wstring> devicePath;
    std::optional<std::wstring> friendlyName;
    bool hasCameraControl = true;
    bool hasProcAmp = true;
    bool hasTopology = true;
    std::map<std::int32_t, SimCameraProperty> cameraControl;
    std::map<std::int32_t, SimCameraProperty> procAmp;
    std::vector<SimTopologyNode> nodes;

    // What the system did.
    std::vector<SimPropertySet> cameraControlSets;
    std::vector<SimPropertySet> procAmpSets;
    std::int32_t cameraControlGets = 0;
    std::int32_t procAmpGets = 0;
    std::int32_t nodeCalls = 0;
    NodeProperty lastNodeProperty;

    std::mutex lock;  // taken by every simulated interface call
};

class SimVideoCapture : public VideoCapture {
  public:
    std::optional<std::vector<SetupClassNode>> PresentSetupClassNodes(
        const Guid& setupClass) override;
    std::optional<std::vector<std::shared_ptr<VideoInputDevice>>> VideoInputDevices() override;

    // Forgets every camera and failure.
    void Reset();
    void AddCamera(std::shared_ptr<SimCamera> camera);
    void RemoveCamera(const std::shared_ptr<SimCamera>& camera);

    void SetSetupClassFails(bool fails);
    void SetEnumeratorFails(bool fails);
    // The setup classes asked for, in order.
    std::vector<Guid> SetupClassQueries();

  private:
    std::mutex lock_;
    std::vector<std::shared_ptr<SimCamera>> cameras_;
    std::vector<Guid> setupClassQueries_;
    bool setupClassFails_ = false;
    bool enumeratorFails_ = false;
};

// The simulator that GetVideoCapture returns.
SimVideoCapture& VideoCaptureSimulator();

}  // namespace zelkor::platform::sim
