// The document core of a mock device: the device document, the defaults built from its identity,
// and the operations the mock channels run on them.

#include "mock/MockDocument.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "mock/DefaultDocuments.h"
#include "mock/DynamicProperties.h"

namespace zelkor::mock {

using nlohmann::json;

struct MockDocument::Documents {
    // The device document: `own` when it was changed (or set), else `shared`, else null.
    std::shared_ptr<const json> shared;
    std::unique_ptr<json> own;
    json defaults;  // null until built (or set)

    Documents() = default;
    Documents(const Documents& other)
        : shared(other.shared),
          own(other.own ? std::make_unique<json>(*other.own) : nullptr),
          defaults(other.defaults) {}
    Documents& operator=(const Documents& other) {
        shared = other.shared;
        own = other.own ? std::make_unique<json>(*other.own) : nullptr;
        defaults = other.defaults;
        return *this;
    }

    const json& Read() const {
        static const json kNull;
        return own ? *own : shared ? *shared : kNull;
    }
    json& Write() {
        if (!own) {
            own = std::make_unique<json>(shared ? *shared : json());
        }
        return *own;
    }
};

MockDocument::MockDocument() : documents_(std::make_unique<Documents>()) {}
MockDocument::~MockDocument() = default;
MockDocument::MockDocument(const MockDocument& other) : documents_(std::make_unique<Documents>(*other.documents_)) {}
MockDocument& MockDocument::operator=(const MockDocument& other) {
    if (this != &other) {
        *documents_ = *other.documents_;
    }
    return *this;
}
MockDocument::MockDocument(MockDocument&&) noexcept = default;
MockDocument& MockDocument::operator=(MockDocument&&) noexcept = default;

json& MockDocument::Device() { return documents_->Write(); }
const json& MockDocument::Device() const { return documents_->Read(); }
void MockDocument::SetDevice(json document) {
    documents_->shared.reset();
    documents_->own = std::make_unique<json>(std::move(document));
}
void MockDocument::Share(std::shared_ptr<const json> document) {
    documents_->shared = std::move(document);
    documents_->own.reset();
}
bool MockDocument::Changed() const { return documents_->own != nullptr; }
bool MockDocument::AddsIdentity() const {
    if (!documents_->own) {
        return false;
    }
    static const json kNull;
    const json& before = documents_->shared ? *documents_->shared : kNull;
    return std::any_of(IdentityPaths().begin(), IdentityPaths().end(), [&](const KeyPath& path) {
        return FindMockValue(path, *documents_->own) != nullptr && FindMockValue(path, before) == nullptr;
    });
}
void MockDocument::DropChanges() { documents_->own.reset(); }
std::shared_ptr<const json> MockDocument::ShareChanges() {
    if (documents_->own) {
        documents_->shared = std::make_shared<const json>(std::move(*documents_->own));
        documents_->own.reset();
    }
    return documents_->shared;
}
void MockDocument::SetDefaults(json defaults) { documents_->defaults = std::move(defaults); }
void MockDocument::ForgetDefaults() { documents_->defaults = json(); }
const json& MockDocument::Defaults() const { return documents_->defaults; }

namespace {

// The kind of a JSON value in words, for a message to a user.
const char* KindInWords(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return "null";
        case json::value_t::object: return "an object";
        case json::value_t::array: return "a list";
        case json::value_t::string: return "a text";
        case json::value_t::boolean: return "a boolean";
        default: return "a number";
    }
}

// The member `name` of `object`; null when it has none (or is no object).
const json* MemberOf(const json* object, const char* name) {
    if (object == nullptr || !object->is_object()) {
        return nullptr;
    }
    const auto found = object->find(name);
    return found != object->end() ? &*found : nullptr;
}

// The first member of `device` that its defaults are built around and that has another kind than
// the one the build takes, in the order the build reads them, said as "\"NAME\" is a number, not
// a text"; empty when there is none.
std::string WrongKindOfDefaultsMember(const json& device) {
    const json* state = MemberOf(&device, "state");
    const auto wrong = [](const std::string& name, const json& value, const char* takes) {
        return name + " is " + KindInWords(value) + ", not " + takes;
    };
    const auto quoted = [](const char* name) { return "\"" + std::string(name) + "\""; };
    const auto inState = [](const char* name) { return "\"state\".\"" + std::string(name) + "\""; };
    for (const char* name : {"type", "buildType"}) {
        if (const json* value = MemberOf(&device, name); value != nullptr && !value->is_string()) {
            return wrong(quoted(name), *value, "a text");
        }
    }
    if (const json* value = MemberOf(state, "firmwareVersion");
        value != nullptr && !value->is_null() && !value->is_string()) {
        return wrong(inState("firmwareVersion"), *value, "a text");
    }
    for (const char* name : {"QMX_SystemHub_count", "QMX_AudioBar_count", "QMX_MicPod_count"}) {
        if (const json* value = MemberOf(&device, name);
            value != nullptr && !value->is_number() && !value->is_boolean()) {
            return wrong(quoted(name), *value, "a number");
        }
    }
    // The identity: the first of these that the document holds.
    const std::pair<const json*, std::string> identities[] = {
        {MemberOf(&device, "serialNumber"), quoted("serialNumber")},
        {MemberOf(&device, "boxAddress"), quoted("boxAddress")},
        {MemberOf(state, "boxAddress"), inState("boxAddress")},
    };
    for (const auto& [value, name] : identities) {
        if (value != nullptr) {
            if (!value->is_string()) {
                return wrong(name, *value, "a text");
            }
            break;
        }
    }
    // The texts that the defaults keep as the document holds them.
    if (const json* type = MemberOf(&device, "type"); type != nullptr && *type == "generic-uvc") {
        if (const json* value = MemberOf(&device, "friendlyName"); value != nullptr && !value->is_string()) {
            return wrong(quoted("friendlyName"), *value, "a text");
        }
    }
    for (const char* name : {"iotBlock", "barAddressPrimary", "barAddressSecondary", "boxAddress"}) {
        if (const json* value = MemberOf(state, name); value != nullptr && !value->is_string()) {
            return wrong(inState(name), *value, "a text");
        }
    }
    return {};
}

}  // namespace

bool MockDocument::MakeDefaults() {
    if (!documents_->defaults.is_null()) {
        return true;
    }
    try {
        return BuildDefaults();
    } catch (const json::type_error& error) {
        // The JSON layer names no member: the document's user is told which one to fix.
        const std::string wrong = WrongKindOfDefaultsMember(documents_->Read());
        throw UnusableDocument(wrong.empty() ? std::string("its defaults cannot be built: ") + error.what() : wrong);
    }
}

bool MockDocument::BuildDefaults() {
    const json& device = documents_->Read();
    const auto text = [&](const json& object, const char* name, const char* fallback) {
        return object.is_object() && object.contains(name) ? object[name].get<std::string>() : std::string(fallback);
    };
    const std::string type = text(device, "type", "kbr6");
    const std::string buildType = text(device, "buildType", "development");
    const json& state = device.is_object() && device.contains("state") ? device["state"] : json();
    const bool stateObject = state.is_object();
    std::string firmwareVersion;
    if (stateObject && state.contains("firmwareVersion") && !state["firmwareVersion"].is_null()) {
        firmwareVersion = state["firmwareVersion"].get<std::string>();
    }

    json defaults = json::object();
    const auto copy = [&](const json& from, const char* name, json& to) {
        if (from.is_object() && from.contains(name)) {
            to[name] = from[name];
        }
    };
    copy(device, "serialNumber", defaults);
    copy(device, "boxAddress", defaults);
    if (stateObject) {
        for (const char* member : {"boxAddress", "barAddressPrimary", "barAddressSecondary", "iotBlock"}) {
            if (state.contains(member)) {
                defaults["state"][member] = state[member];
            }
        }
    }
    if (device.is_object()) {
        for (const char* count : {"QMX_SystemHub_count", "QMX_AudioBar_count", "QMX_MicPod_count"}) {
            if (device.contains(count)) {
                defaults[count] = device[count].get<int>();
            }
        }
    }
    if (type == "generic-uvc") {
        // A camera is known by its ids and name: its defaults keep them.
        copy(device, "friendlyName", defaults);
        if (stateObject) {
            for (const char* member : {"vid", "pid"}) {
                if (state.contains(member)) {
                    defaults["state"][member] = state[member];
                }
            }
        }
    }
    const bool result = MakeDefaultMockDevice(type, defaults, buildType, firmwareVersion);
    documents_->defaults = std::move(defaults);
    return result;
}

bool MockDocument::IsDynamicProperty(const std::string& name) const {
    return mock::IsDynamicProperty(name, documents_->Read());
}

bool MockDocument::IsDefaultDynamicProperty(const std::string& name) {
    return MakeDefaults() && mock::IsDynamicProperty(name, documents_->defaults);
}

std::vector<std::uint8_t> MockDocument::EvaluateMockProperty(const std::string& name) {
    return mock::EvaluateMockProperty(name, documents_->Write());
}

std::string MockDocument::GetString(const KeyPath& path) const { return GetMockString(path, documents_->Read()); }

std::int32_t MockDocument::GetInt(const KeyPath& path) const { return GetMockInt(path, documents_->Read()); }

std::int64_t MockDocument::GetInt64(const KeyPath& path) const { return GetMockInt64(path, documents_->Read()); }

std::uint8_t MockDocument::Exists(const KeyPath& path) const { return MockPathExists(path, documents_->Read()); }

std::uint8_t MockDocument::ExistsInDefaults(const KeyPath& path) {
    return MakeDefaults() ? MockPathExists(path, documents_->defaults) : 0;
}

const std::vector<KeyPath>& MockDocument::IdentityPaths() {
    static const std::vector<KeyPath> paths{{"serialNumber"},
                                            {"boxAddress"},
                                            {"state", "boxAddress"},
                                            {"state", "barAddressPrimary"},
                                            {"state", "barAddressSecondary"},
                                            {"state", "iotBlock"}};
    return paths;
}

const std::vector<KeyPath>& MockDocument::RegistrationPaths() {
    static const std::vector<KeyPath> paths{
        {"credentials"}, {"state", "iotBlock"}, {"state", "deviceId"}, {"state", "accessKey"}};
    return paths;
}

namespace {

bool IsRoomSystem(const json& document) {
    const json* type = FindMockValue({"type"}, document);
    if (type == nullptr || !type->is_string()) {
        return false;
    }
    const auto& text = type->get_ref<const std::string&>();
    return text.find("QMX_") != std::string::npos || text.find("qmxsys") != std::string::npos;
}

constexpr const char* kPartPrefixes[] = {"QMXAudioBar", "QMXMicPod"};

// Calls `each` with the name of every member of `object` that begins with a part's prefix: a
// part's sub-document at the top of a document, its serial number in "state". Looks up the names
// in order, never through the other members.
template <class Each>
void ForEachPart(const json& object, Each&& each) {
    if (!object.is_object()) {
        return;
    }
    const auto& members = object.get_ref<const json::object_t&>();
    for (const std::string prefix : kPartPrefixes) {
        for (auto member = members.lower_bound(prefix);
             member != members.end() && member->first.compare(0, prefix.size(), prefix) == 0; ++member) {
            each(member->first);
        }
    }
}

// The members a reset keeps from a room system's document where it holds them (the defaults'
// stand where it does not): its counts, and its own board serial number and address.
const std::vector<KeyPath>& KeptWhereHeld() {
    static const std::vector<KeyPath> paths{{"QMX_SystemHub_count"},
                                            {"QMX_AudioBar_count"},
                                            {"QMX_MicPod_count"},
                                            {"state", "boardSerialNumber"},
                                            {"state", "macAddress"}};
    return paths;
}

// Puts `value` at `path` of `document`, which holds the containers on the way (a copy of the
// defaults holds "state").
void PutAt(json& document, const KeyPath& path, json value) {
    json* place = &document;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        place = &(*place)[path[i]];
    }
    (*place)[path.back()] = std::move(value);
}

// A room system's hardware in `restored` (a copy of the defaults) becomes the device document's:
// the parts, their serial numbers and list only from the device (the defaults' own are dropped),
// the rest where the device holds it, and the parts' presence bits of "deviceStatus".
void KeepHardware(const json& device, json& restored, const std::vector<KeyPath>& held) {
    std::vector<std::string> drawn;
    ForEachPart(restored, [&](const std::string& name) { drawn.push_back(name); });
    for (const std::string& name : drawn) {
        restored.erase(name);
    }
    restored.erase("hardwareComponents");
    if (json* state = restored.contains("state") ? &restored["state"] : nullptr; state != nullptr && state->is_object()) {
        drawn.clear();
        ForEachPart(*state, [&](const std::string& name) { drawn.push_back(name); });
        for (const std::string& name : drawn) {
            state->erase(name);
        }
    }
    for (const KeyPath& path : held) {
        if (const json* value = FindMockValue(path, device); value != nullptr) {
            PutAt(restored, path, *value);
        }
    }
    // Bits 0 to 5 of item 10: which bars and pods are plugged in.
    constexpr std::uint8_t kPresence = 0x3F;
    const json* status = FindMockValue({"state", "deviceStatus"}, device);
    if (status != nullptr && status->is_string() && FindMockValue({"state", "deviceStatus"}, restored) != nullptr) {
        try {
            const DeviceStatusBytes present = ParseDeviceStatusList(device);
            DeviceStatusBytes bytes = ParseDeviceStatusList(restored);
            bytes[10] = static_cast<std::uint8_t>((bytes[10] & ~kPresence) | (present[10] & kPresence));
            WriteDeviceStatusList(bytes, restored);
        } catch (const std::exception&) {
            // A status text that cannot be read keeps the defaults' bits.
        }
    }
}

}  // namespace

std::vector<KeyPath> MockDocument::HardwarePaths() const {
    const json& device = documents_->Read();
    std::vector<KeyPath> paths;
    if (!IsRoomSystem(device)) {
        return paths;
    }
    ForEachPart(device, [&](const std::string& name) { paths.push_back({name}); });
    if (device.contains("hardwareComponents")) {
        paths.push_back({"hardwareComponents"});
    }
    if (const json* state = FindMockValue({"state"}, device); state != nullptr) {
        ForEachPart(*state, [&](const std::string& name) { paths.push_back({"state", name}); });
    }
    for (const KeyPath& path : KeptWhereHeld()) {
        if (FindMockValue(path, device) != nullptr) {
            paths.push_back(path);
        }
    }
    return paths;
}

void MockDocument::RestoreDefaults() {
    if (!MakeDefaults()) {
        return;
    }
    // A reset restores the settings, not the device's IoT registration: its block, its id and
    // key, and the credentials a document may give, stay as they are. Each is a text, as the
    // device reads it; anything else in its place (a container that a client of a served
    // document may fill one request at a time) is no registration and is not carried over, so
    // that a reset costs what it restores.
    const json& device = documents_->Read();
    json restored = documents_->defaults;
    for (const KeyPath& path : RegistrationPaths()) {
        if (const json* kept = FindMockValue(path, device); kept != nullptr && kept->is_string()) {
            PutAt(restored, path, *kept);
        }
    }
    if (IsRoomSystem(restored)) {
        KeepHardware(device, restored, HardwarePaths());
    }
    documents_->own = std::make_unique<json>(std::move(restored));
}

namespace {

void AddMissing(json& device, const json& defaults) {
    if (!device.is_object()) {
        if (device.is_null()) {
            device = defaults;
        }
        return;
    }
    if (!defaults.is_object()) {
        return;
    }
    for (const auto& [name, value] : defaults.items()) {
        const auto member = device.find(name);
        if (member == device.end()) {
            device[name] = value;
        } else {
            AddMissing(*member, value);
        }
    }
}

}  // namespace

void MockDocument::AddMissingDefaults() {
    if (MakeDefaults()) {
        AddMissing(documents_->Write(), documents_->defaults);
    }
}

bool MockDocument::ResetToDefault(const KeyPath& path) {
    return MakeDefaults() && ResetPathToDefault(path, documents_->Write(), documents_->defaults);
}

bool MockDocument::SetString(const KeyPath& path, const std::string& value) {
    return SetJsonValueAtPath(path, documents_->Write(), value);
}

bool MockDocument::SetInt(const KeyPath& path, std::int32_t value) {
    return SetJsonValueAtPath(path, documents_->Write(), value);
}

bool MockDocument::SetInt64(const KeyPath& path, std::int64_t value) {
    return SetJsonValueAtPath(path, documents_->Write(), value);
}

bool MockDocument::ResetMatchingToDefaults(const KeyPath& path, const std::string& text) {
    return MakeDefaults() && mock::ResetMatchingToDefaults(path, text, documents_->Write(), documents_->defaults);
}

bool MockDocument::SetArrayElementString(const KeyPath& path, const std::string& arrayName, std::int32_t index,
                                         const KeyPath& innerPath, const std::string& value) {
    return SetJsonArrayElementAtPath(path, arrayName, index, innerPath, documents_->Write(), value);
}

}  // namespace zelkor::mock
