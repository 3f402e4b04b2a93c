/*
 * Finds cameras through their device nodes and exposes their capture controls as channels.
 * GetUvcChannelList takes the nodes of a setup class, GetCameraDevicePath turns each instance id
 * into a device path, and FindCaptureFilter looks for the video input device with that path and
 * binds its control interfaces. Those move into a UvcChannel, which owns them from then on. The
 * channel's range, value and flag methods forward to one set of helpers shared by both interfaces,
 * while extension unit requests go through FindNode to a topology node.
 */
#include "network/UvcChannel.h"

#include <utility>

namespace zelkor::network::transport {
namespace {

using platform::PropertyControl;
using platform::ResultCode;

// Outputs are written only after the interface has answered, so a false return leaves them
// untouched; a null output is skipped. `reserved` must be null, otherwise the call is refused.
bool GetRange(PropertyControl* control, std::int32_t property, std::int64_t* minimum,
              std::int64_t* maximum, std::int64_t* step, std::int64_t* defaultValue,
              const void* reserved) {
    if (reserved != nullptr || control == nullptr) {
        return false;
    }
    std::int32_t min = 0, max = 0, stp = 0, def = 0, caps = 0;
    if (control->GetRange(property, min, max, stp, def, caps) != platform::kResultOk) {
        return false;
    }
    if (minimum != nullptr) {
        *minimum = min;
    }
    if (maximum != nullptr) {
        *maximum = max;
    }
    if (step != nullptr) {
        *step = stp;
    }
    if (defaultValue != nullptr) {
        *defaultValue = def;
    }
    return true;
}

bool IsSupported(PropertyControl* control, std::int32_t property) {
    if (control == nullptr) {
        return false;
    }
    std::int32_t min = 0, max = 0, step = 0, def = 0, caps = 0;
    // Only "not found" counts as unsupported: a property whose query fails for another reason is
    // still reported as supported.
    return control->GetRange(property, min, max, step, def, caps) != platform::kResultNotFound;
}

bool GetValue(PropertyControl* control, std::int32_t property, std::int64_t& value,
              std::int64_t* flags) {
    value = 0;
    if (control == nullptr) {
        return false;
    }
    std::int32_t min = 0, max = 0, step = 0, def = 0, caps = 0;
    // The range is asked for first and its numbers are thrown away: a property without a range is
    // not read, and `value` stays 0.
    if (control->GetRange(property, min, max, step, def, caps) != platform::kResultOk) {
        return false;
    }
    std::int32_t current = 0, currentFlags = 0;
    const ResultCode result = control->Get(property, current, currentFlags);
    if (flags != nullptr) {
        *flags = currentFlags;
    }
    value = current;
    return result == platform::kResultOk;
}

bool SetValue(PropertyControl* control, std::int32_t property, std::int32_t value,
              std::int32_t flags) {
    if (control == nullptr) {
        return false;
    }
    // Flags 0 mean "keep the current ones": Get writes them into the local parameter, and the
    // value it reads is discarded.
    if (flags == 0) {
        std::int32_t current = 0;
        if (control->Get(property, current, flags) != platform::kResultOk) {
            return false;
        }
    }
    return control->Set(property, value, flags) == platform::kResultOk;
}

// Counterpart of SetValue: it keeps the current value and replaces the flags, with 0 passed on as
// it is.
bool SetFlags(PropertyControl* control, std::int32_t property, std::int32_t flags) {
    if (control == nullptr) {
        return false;
    }
    std::int32_t current = 0, currentFlags = 0;
    if (control->Get(property, current, currentFlags) != platform::kResultOk) {
        return false;
    }
    return control->Set(property, current, flags) == platform::kResultOk;
}

// Reads the up to four hexadecimal digits after the first `key` of `text`; 0 without key or digit.
std::int32_t ParseHexId(const std::wstring& text, const wchar_t* key) {
    const auto at = text.find(key);
    if (at == std::wstring::npos) {
        return 0;
    }
    std::int32_t id = 0;
    // The 4 is the length of the keys in use, "VID_" and "PID_"; a key of another length would
    // start at the wrong place. At most four digits are read, so the result fits in 16 bits.
    for (std::size_t i = at + 4; i < text.size() && i < at + 8; ++i) {
        const wchar_t c = text[i];
        std::int32_t digit = 0;
        if (c >= L'0' && c <= L'9') {
            digit = c - L'0';
        } else if (c >= L'a' && c <= L'f') {
            digit = c - L'a' + 10;
        } else if (c >= L'A' && c <= L'F') {
            digit = c - L'A' + 10;
        } else {
            break;
        }
        // "12AB" gives 1, 18, 298 and then 4779, which is 0x12AB.
        id = id * 16 + digit;
    }
    return id;
}

// The text before the first "#{" (the interface-class suffix of a device path).
std::wstring CutInterfaceSuffix(const std::wstring& path) {
    const auto at = path.find(L"#{");
    return at == std::wstring::npos ? path : path.substr(0, at);
}

}  // namespace

// The base is initialised before the members, so it reads the friendly name before the move
// empties it. `info` is taken by value, so the moves do not touch a caller's object.
UvcChannel::UvcChannel(CaptureFilterInfo info, std::int32_t vendorId, std::int32_t productId)
    : Channel(info.friendlyName, kChannelUvc),
      friendlyName_(std::move(info.friendlyName)),
      cameraControl_(std::move(info.cameraControl)),
      procAmp_(std::move(info.procAmp)),
      nodes_(std::move(info.nodes)),
      vendorId_(vendorId),
      productId_(productId) {}

// The body runs before the members are destroyed, so the order of release is set here and not by
// the order of declaration.
UvcChannel::~UvcChannel() {
    // The control interfaces first, then the nodes' controls, as they were bound.
    cameraControl_.reset();
    procAmp_.reset();
    for (auto& node : nodes_) {
        node.control.reset();
    }
}

// `cameraControl_` may be null, as a channel is created when any one of the two interfaces or a
// node exists; the helper then answers false.
bool UvcChannel::GetCameraControlRange(std::int32_t property, std::int64_t* minimum,
                                       std::int64_t* maximum, std::int64_t* step,
                                       std::int64_t* defaultValue, const void* reserved) {
    return GetRange(cameraControl_.get(), property, minimum, maximum, step, defaultValue, reserved);
}

bool UvcChannel::GetProcAmpRange(std::int32_t property, std::int64_t* minimum,
                                 std::int64_t* maximum, std::int64_t* step,
                                 std::int64_t* defaultValue, const void* reserved) {
    return GetRange(procAmp_.get(), property, minimum, maximum, step, defaultValue, reserved);
}

bool UvcChannel::IsCameraControlSupported(std::int32_t property) {
    return IsSupported(cameraControl_.get(), property);
}

bool UvcChannel::IsProcAmpSupported(std::int32_t property) {
    return IsSupported(procAmp_.get(), property);
}

bool UvcChannel::GetCameraControl(std::int32_t property, std::int64_t& value, std::int64_t* flags) {
    return GetValue(cameraControl_.get(), property, value, flags);
}

bool UvcChannel::GetProcAmp(std::int32_t property, std::int64_t& value, std::int64_t* flags) {
    return GetValue(procAmp_.get(), property, value, flags);
}

bool UvcChannel::SetCameraControl(std::int32_t property, std::int32_t value, std::int32_t flags) {
    return SetValue(cameraControl_.get(), property, value, flags);
}

bool UvcChannel::SetProcAmp(std::int32_t property, std::int32_t value, std::int32_t flags) {
    return SetValue(procAmp_.get(), property, value, flags);
}

bool UvcChannel::SetCameraControlFlags(std::int32_t property, std::int32_t flags) {
    return SetFlags(cameraControl_.get(), property, flags);
}

bool UvcChannel::SetProcAmpFlags(std::int32_t property, std::int32_t flags) {
    return SetFlags(procAmp_.get(), property, flags);
}

bool UvcChannel::ResetCameraControl(std::int32_t property) {
    if (!cameraControl_) {
        return false;
    }
    std::int32_t min = 0, max = 0, step = 0, def = 0, caps = 0;
    if (cameraControl_->GetRange(property, min, max, step, def, caps) != platform::kResultOk) {
        return false;
    }
    return cameraControl_->Set(property, def, caps) == platform::kResultOk;
}

// The high byte of wIndex names the unit, so 0x0300 looks for unit 3. Nodes without a control are
// passed over. The pointer leads into `nodes_` and holds while that vector is unchanged.
ExtensionUnitNode* UvcChannel::FindNode(std::uint16_t wIndex) {
    const std::uint32_t unit = wIndex >> 8;
    for (auto& node : nodes_) {
        if (node.unitId == unit && node.control) {
            return &node;
        }
    }
    return nullptr;
}

bool UvcChannel::ExtensionUnitTransfer(const UvcControlRequest& request) {
    ExtensionUnitNode* node = FindNode(request.wIndex);
    if (node == nullptr || (request.data == nullptr && request.wLength > 0)) {
        return false;
    }
    // Works on a copy, so the id and flags of one request do not stay in the node's template for
    // the next.
    platform::NodeProperty property = node->propertyTemplate;
    // The high byte of wValue is the control selector: 0x0200 gives 2.
    property.id = request.wValue >> 8;
    property.flags =
        platform::kNodePropertyTopology |
        (request.bmRequestType == UvcControlRequest::kRequestTypeSet ? platform::kNodePropertySet
                                                                     : platform::kNodePropertyGet);
    std::uint32_t returned = 0;
    return node->control->Property(property, request.data, request.wLength, returned) ==
           platform::kResultOk;
}

std::int32_t UvcChannel::QueryControlLength(const UvcControlRequest& request) {
    ExtensionUnitNode* node = FindNode(request.wIndex);
    if (node == nullptr) {
        return 0;
    }
    platform::NodeProperty property = node->propertyTemplate;
    property.id = request.wValue >> 8;
    property.flags = platform::kNodePropertyTopology | platform::kNodePropertyGet;
    std::uint32_t returned = 0;
    // A length query answers "buffer too small" with the length needed: the count is the answer
    // whatever the call returned.
    node->control->Property(property, nullptr, 0, returned);
    // Stays 0 when the call wrote no count, the same answer as for an unknown unit.
    return static_cast<std::int32_t>(returned);
}

bool DevicePathsEqual(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) {
        return false;
    }
    // Folds only A to Z, independent of the locale; all other characters must match exactly.
    const auto lower = [](wchar_t c) { return (c >= L'A' && c <= L'Z') ? c - L'A' + L'a' : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

std::optional<CameraDevicePath> GetCameraDevicePath(const platform::SetupClassNode& node) {
    if (!node.instanceId || node.instanceId->empty()) {
        return std::nullopt;
    }
    // The prefix goes in before the loop, so its own backslashes are kept. USB\VID_12AB&PID_0001\7
    // becomes \\?\USB#VID_12AB&PID_0001#7, the form FindCaptureFilter compares with a capture
    // device's path once its suffix is cut.
    std::wstring path = L"\\\\?\\";
    for (wchar_t c : *node.instanceId) {
        path += c == L'\\' ? L'#' : c;
    }
    path = CutInterfaceSuffix(path);
    CameraDevicePath result;
    result.vendorId = ParseHexId(path, L"VID_");
    result.productId = ParseHexId(path, L"PID_");
    result.path = std::move(path);
    return result;
}

// Adds at most one record and returns 0, or -1 when `records` is empty at the end. Pass an empty
// vector, as the result looks at the whole vector and not at what was added.
std::int32_t FindCaptureFilter(const std::wstring& path, std::vector<CaptureFilterInfo>& records) {
    auto devices = platform::GetVideoCapture().VideoInputDevices();
    if (devices) {
        for (const auto& device : *devices) {
            if (!device || !device->BindProperties()) {
                continue;
            }
            // A device whose filter cannot be bound or whose path is missing is skipped before the
            // comparison, so the search goes on past it.
            auto filter = device->BindFilter();
            if (!filter) {
                continue;
            }
            const auto devicePath = device->ReadProperty(L"DevicePath");
            if (!devicePath || devicePath->empty()) {
                continue;
            }
            if (!DevicePathsEqual(CutInterfaceSuffix(*devicePath), path)) {
                continue;
            }
            CaptureFilterInfo info;
            info.friendlyName = device->ReadProperty(L"FriendlyName").value_or(std::wstring());
            info.cameraControl = filter->CameraControl();
            info.procAmp = filter->ProcAmp();
            if (const auto count = filter->TopologyNodeCount()) {
                for (std::uint32_t n = 0; n < *count; ++n) {
                    Guid type;
                    // Extension units appear as device-specific nodes; other types, and nodes
                    // whose type cannot be read, are left out.
                    if (filter->NodeType(n, type) != platform::kResultOk ||
                        type != platform::kNodeTypeDeviceSpecific) {
                        continue;
                    }
                    auto control = filter->CreateNodeControl(n);
                    if (!control) {
                        continue;
                    }
                    ExtensionUnitNode node;
                    node.propertyTemplate.nodeId = n;
                    node.control = std::move(control);
                    info.nodes.push_back(std::move(node));
                }
            }
            // A matching device without any usable control yields no record and so no channel.
            if (info.cameraControl || info.procAmp || !info.nodes.empty()) {
                records.push_back(std::move(info));
            }
            // The first matching device ends the search.
            break;
        }
    }
    return records.empty() ? -1 : 0;
}

void GetUvcChannelList(std::vector<std::shared_ptr<Channel>>& result, const Guid& setupClass,
                       const Guid& containerId) {
    const auto nodes = platform::GetVideoCapture().PresentSetupClassNodes(setupClass);
    if (!nodes) {
        return;
    }
    for (const auto& node : *nodes) {
        // A null `containerId` accepts each node; otherwise a node that has no container id is
        // dropped as well.
        if (!containerId.IsNull() && (!node.containerId || *node.containerId != containerId)) {
            continue;
        }
        const auto device = GetCameraDevicePath(node);
        if (!device) {
            continue;
        }
        std::vector<CaptureFilterInfo> records;
        FindCaptureFilter(device->path, records);
        if (!records.empty()) {
            result.push_back(std::make_shared<UvcChannel>(std::move(records.front()),
                                                          device->vendorId, device->productId));
        }
    }
}

std::vector<std::shared_ptr<Channel>> GetContainerUvcChannelList(const Guid& containerId) {
    std::vector<std::shared_ptr<Channel>> result;
    GetUvcChannelList(result, platform::kSetupClassCamera, containerId);
    GetUvcChannelList(result, platform::kSetupClassImage, containerId);
    return result;
}

std::vector<UvcCameraInfo> GetAllUvcChannels() {
    std::vector<UvcCameraInfo> cameras;
    {
        // The inner scope releases the channels, and with them the bound controls, before the list
        // is returned.
        std::vector<std::shared_ptr<Channel>> channels;
        GetUvcChannelList(channels, platform::kSetupClassCamera, Guid{});
        GetUvcChannelList(channels, platform::kSetupClassImage, Guid{});
        for (const auto& channel : channels) {
            // The cast is unchecked and holds because GetUvcChannelList puts nothing but
            // UvcChannel objects into this list.
            const auto* uvc = static_cast<const UvcChannel*>(channel.get());
            cameras.push_back({uvc->VendorId(), uvc->ProductId(), uvc->FriendlyName()});
        }
    }
    return cameras;
}

}  // namespace zelkor::network::transport
