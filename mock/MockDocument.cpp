// The document core of a mock device: the device document, the defaults built from its identity,
// and the operations the mock channels run on them.

#include "mock/MockDocument.h"

#include <algorithm>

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

bool MockDocument::MakeDefaults() {
    if (!documents_->defaults.is_null()) {
        return true;
    }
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
            json* place = &restored;
            for (std::size_t i = 0; i + 1 < path.size(); ++i) {
                place = &(*place)[path[i]];
            }
            (*place)[path.back()] = *kept;
        }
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
