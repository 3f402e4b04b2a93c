/*
 * Serves camera listings, properties and extension-unit requests from SimCamera objects shared
 * with the tests. SimVideoCapture lists devices, a device binds a filter, and the filter creates
 * property and node controls. All of them point to the same SimCamera, so a change made by a test
 * shows up in objects handed out earlier, and these stay usable after the camera is removed. Their
 * calls take the camera's lock, while the listings take lock_ first and then each camera's lock.
 */
#include "platform/sim/SimVideoCapture.h"

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <utility>

namespace zelkor::platform {

VideoCapture& GetVideoCapture() {
    return sim::VideoCaptureSimulator();
}

}  // namespace zelkor::platform

namespace zelkor::platform::sim {
namespace {

// Serves both property sets of a camera: procAmp_ chooses the table, the log of Set calls and the
// counter of Get calls.
class SimPropertyControl : public PropertyControl {
  public:
    SimPropertyControl(std::shared_ptr<SimCamera> camera, bool procAmp)
        : camera_(std::move(camera)), procAmp_(procAmp) {}

    ResultCode GetRange(std::int32_t property, std::int32_t& minimum, std::int32_t& maximum,
                        std::int32_t& step, std::int32_t& defaultValue,
                        std::int32_t& capabilityFlags) override {
        std::lock_guard guard(camera_->lock);
        const SimCameraProperty* p = Find(property);
        if (p == nullptr) {
            return kResultNotFound;
        }
        // A scripted result leaves all output arguments untouched.
        if (p->rangeResult != kResultOk) {
            return p->rangeResult;
        }
        minimum = p->minimum;
        maximum = p->maximum;
        step = p->step;
        defaultValue = p->defaultValue;
        capabilityFlags = p->capabilityFlags;
        return kResultOk;
    }

    ResultCode Set(std::int32_t property, std::int32_t value, std::int32_t flags) override {
        std::lock_guard guard(camera_->lock);
        SimCameraProperty* p = Find(property);
        // An unknown property is refused before it reaches the log, so the log holds only calls
        // for properties in the table.
        if (p == nullptr) {
            return kResultNotFound;
        }
        (procAmp_ ? camera_->procAmpSets : camera_->cameraControlSets)
            .push_back({property, value, flags});
        // The call is already logged at this point, so tests also see values that are refused here
        // or by the range check.
        if (p->setResult != kResultOk) {
            return p->setResult;
        }
        // The flags must share at least one bit with the capability flags, so flags 0 is refused.
        // The step plays no part: with range 0 to 10 and step 5, the value 3 is accepted.
        if (value < p->minimum || value > p->maximum || (flags & p->capabilityFlags) == 0) {
            return kResultInvalidArgument;
        }
        p->value = value;
        p->flags = flags;
        return kResultOk;
    }

    ResultCode Get(std::int32_t property, std::int32_t& value, std::int32_t& flags) override {
        std::lock_guard guard(camera_->lock);
        // Counted before the lookup, so unlike the log in Set this includes unknown properties and
        // failing calls.
        ++(procAmp_ ? camera_->procAmpGets : camera_->cameraControlGets);
        const SimCameraProperty* p = Find(property);
        if (p == nullptr) {
            return kResultNotFound;
        }
        if (p->getResult != kResultOk) {
            return p->getResult;
        }
        value = p->value;
        flags = p->flags;
        return kResultOk;
    }

  private:
    // The caller must hold the camera's lock and use the result only while it does, since the
    // pointer leads into the camera's own table.
    SimCameraProperty* Find(std::int32_t property) {
        auto& table = procAmp_ ? camera_->procAmp : camera_->cameraControl;
        auto it = table.find(property);
        return it == table.end() ? nullptr : &it->second;
    }

    std::shared_ptr<SimCamera> camera_;
    bool procAmp_;
};

class SimNodeControl : public NodeControl {
  public:
    SimNodeControl(std::shared_ptr<SimCamera> camera, std::uint32_t node)
        : camera_(std::move(camera)), node_(node) {}

    ResultCode Property(const NodeProperty& property, std::uint8_t* data, std::uint32_t length,
                        std::uint32_t& returned) override {
        std::lock_guard guard(camera_->lock);
        // The count and the last request are kept before any check, so tests can inspect refused
        // requests too.
        ++camera_->nodeCalls;
        camera_->lastNodeProperty = property;
        returned = 0;
        // Checked on each call, not just at creation, because the node list belongs to the camera
        // and may have changed since then.
        if (node_ >= camera_->nodes.size() || !camera_->nodes[node_].unit) {
            return kResultNotFound;
        }
        SimExtensionUnit& unit = *camera_->nodes[node_].unit;
        // The request must carry the topology flag and name the same node this control was created
        // for.
        if ((property.flags & kNodePropertyTopology) == 0 || property.nodeId != node_) {
            return kResultInvalidArgument;
        }
        if (property.set != unit.unitGuid) {
            return kResultNotFound;
        }
        // Asks only whether the unit knows the set. The property id is not looked at, so the
        // answer is kResultOk even for an id with no control.
        if ((property.flags & kNodePropertySetSupport) != 0) {
            return kResultOk;
        }
        // A handler replaces everything below, including the stored controls and transferResult.
        // It runs with the camera's lock held.
        if (unit.onRequest) {
            return unit.onRequest(property, data, length, returned);
        }
        auto control = unit.controls.find(property.id);
        if (control == unit.controls.end()) {
            return kResultNotFound;
        }
        Bytes& current = control->second;
        const auto needed = static_cast<std::uint32_t>(current.size());
        // Tested before the set flag, so a request with both flags is a read.
        if ((property.flags & kNodePropertyGet) != 0) {
            // Lets a caller ask for the size first: for an 8-byte control and a length of 4,
            // `returned` becomes 8 and nothing is copied. This comes before transferResult, so a
            // scripted failure affects the transfer but not the size query.
            if (length < needed || (data == nullptr && needed > 0)) {
                returned = needed;
                return kResultMoreData;
            }
            if (unit.transferResult != kResultOk) {
                return unit.transferResult;
            }
            // An empty control may be read with a null buffer, and memcpy must not be given one.
            if (needed > 0) {
                std::memcpy(data, current.data(), needed);
            }
            returned = needed;
            return kResultOk;
        }
        if ((property.flags & kNodePropertySet) != 0) {
            // A write must match the stored size exactly, so it never resizes a control. On
            // refusal `returned` stays 0.
            if (length != needed || (data == nullptr && needed > 0)) {
                return kResultInvalidArgument;
            }
            if (unit.transferResult != kResultOk) {
                return unit.transferResult;
            }
            current.assign(data, data + length);
            returned = length;
            return kResultOk;
        }
        return kResultInvalidArgument;
    }

  private:
    std::shared_ptr<SimCamera> camera_;
    std::uint32_t node_;
};

class SimCaptureFilter : public CaptureFilter {
  public:
    explicit SimCaptureFilter(std::shared_ptr<SimCamera> camera) : camera_(std::move(camera)) {}

    std::shared_ptr<PropertyControl> CameraControl() override {
        std::lock_guard guard(camera_->lock);
        if (!camera_->hasCameraControl) {
            return nullptr;
        }
        return std::make_shared<SimPropertyControl>(camera_, false);
    }

    std::shared_ptr<PropertyControl> ProcAmp() override {
        std::lock_guard guard(camera_->lock);
        if (!camera_->hasProcAmp) {
            return nullptr;
        }
        return std::make_shared<SimPropertyControl>(camera_, true);
    }

    std::optional<std::uint32_t> TopologyNodeCount() override {
        std::lock_guard guard(camera_->lock);
        // No value means the filter has no topology at all; a topology without nodes gives 0
        // instead.
        if (!camera_->hasTopology) {
            return std::nullopt;
        }
        return static_cast<std::uint32_t>(camera_->nodes.size());
    }

    ResultCode NodeType(std::uint32_t node, Guid& type) override {
        std::lock_guard guard(camera_->lock);
        if (node >= camera_->nodes.size()) {
            return kResultInvalidArgument;
        }
        if (camera_->nodes[node].typeResult != kResultOk) {
            return camera_->nodes[node].typeResult;
        }
        type = camera_->nodes[node].type;
        return kResultOk;
    }

    std::shared_ptr<NodeControl> CreateNodeControl(std::uint32_t node) override {
        std::lock_guard guard(camera_->lock);
        // Only a bad index or the node's own switch prevents creation. A node without an extension
        // unit still gets a control, whose Property then answers kResultNotFound.
        if (node >= camera_->nodes.size() || camera_->nodes[node].createFails) {
            return nullptr;
        }
        return std::make_shared<SimNodeControl>(camera_, node);
    }

  private:
    std::shared_ptr<SimCamera> camera_;
};

class SimVideoInputDevice : public VideoInputDevice {
  public:
    explicit SimVideoInputDevice(std::shared_ptr<SimCamera> camera) : camera_(std::move(camera)) {}

    bool BindProperties() override {
        std::lock_guard guard(camera_->lock);
        return !camera_->bindPropertiesFails;
    }

    std::optional<std::wstring> ReadProperty(const std::wstring& name) override {
        std::lock_guard guard(camera_->lock);
        // Names must match exactly, including case; any name other than these two has no value.
        if (name == L"DevicePath") {
            return camera_->devicePath;
        }
        if (name == L"FriendlyName") {
            return camera_->friendlyName;
        }
        return std::nullopt;
    }

    std::shared_ptr<CaptureFilter> BindFilter() override {
        std::lock_guard guard(camera_->lock);
        if (camera_->bindFilterFails) {
            return nullptr;
        }
        return std::make_shared<SimCaptureFilter>(camera_);
    }

  private:
    std::shared_ptr<SimCamera> camera_;
};

}  // namespace

std::shared_ptr<SimCamera> SimCamera::Make(const std::wstring& instanceId, const Guid& containerId,
                                           const std::wstring& friendlyName) {
    auto camera = std::make_shared<SimCamera>();
    camera->instanceId = instanceId;
    camera->containerId = containerId;
    camera->friendlyName = friendlyName;
    std::wstring path = L"\\\\?\\";
    for (wchar_t c : instanceId) {
        path += c == L'\\' ? L'#' : static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    }
    // Appended after the loop so that its own backslash is not replaced.
    path += L"#{e5323777-f976-4f5b-9b55-b94699c46e44}\\global";
    camera->devicePath = path;
    return camera;
}

std::optional<std::vector<SetupClassNode>> SimVideoCapture::PresentSetupClassNodes(
    const Guid& setupClass) {
    std::lock_guard guard(lock_);
    // Logged before the failure check, so failing queries appear in SetupClassQueries as well.
    setupClassQueries_.push_back(setupClass);
    if (setupClassFails_) {
        return std::nullopt;
    }
    std::vector<SetupClassNode> nodes;
    for (const auto& camera : cameras_) {
        std::lock_guard cameraGuard(camera->lock);
        // A null class matches every camera that has a setup class. A camera without one is left
        // out of every query.
        if (!camera->setupClass || (!setupClass.IsNull() && *camera->setupClass != setupClass)) {
            continue;
        }
        nodes.push_back({camera->containerId, camera->instanceId});
    }
    return nodes;
}

std::optional<std::vector<std::shared_ptr<VideoInputDevice>>> SimVideoCapture::VideoInputDevices() {
    std::lock_guard guard(lock_);
    // A failing enumerator gives no value, which callers can tell from an empty list, meaning no
    // camera is listed.
    if (enumeratorFails_) {
        return std::nullopt;
    }
    std::vector<std::shared_ptr<VideoInputDevice>> devices;
    for (const auto& camera : cameras_) {
        std::lock_guard cameraGuard(camera->lock);
        if (camera->listedAsVideoInput) {
            devices.push_back(std::make_shared<SimVideoInputDevice>(camera));
        }
    }
    return devices;
}

void SimVideoCapture::Reset() {
    std::lock_guard guard(lock_);
    // Drops only this object's share of the cameras; filters and controls still held elsewhere
    // keep theirs.
    cameras_.clear();
    setupClassQueries_.clear();
    setupClassFails_ = false;
    enumeratorFails_ = false;
}

void SimVideoCapture::AddCamera(std::shared_ptr<SimCamera> camera) {
    std::lock_guard guard(lock_);
    // The pointer must not be null, because the listings lock each camera without checking it.
    cameras_.push_back(std::move(camera));
}

void SimVideoCapture::RemoveCamera(const std::shared_ptr<SimCamera>& camera) {
    std::lock_guard guard(lock_);
    // Compares pointers, not contents. A camera added twice is removed completely, and one that is
    // not in the list changes nothing.
    std::erase(cameras_, camera);
}

void SimVideoCapture::SetSetupClassFails(bool fails) {
    std::lock_guard guard(lock_);
    setupClassFails_ = fails;
}

void SimVideoCapture::SetEnumeratorFails(bool fails) {
    std::lock_guard guard(lock_);
    enumeratorFails_ = fails;
}

std::vector<Guid> SimVideoCapture::SetupClassQueries() {
    std::lock_guard guard(lock_);
    return setupClassQueries_;
}

SimVideoCapture& VideoCaptureSimulator() {
    // Never destroyed: a thread may still use it while the process ends.
    static auto* simulator = new SimVideoCapture();
    return *simulator;
}

}  // namespace zelkor::platform::sim
