// The local-file mock channel: the device document is a JSON file in a watched directory.

#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Utilities/Text.h"
#include "Utilities/Time.h"
#include "mock/DefaultDocuments.h"
#include "mock/DynamicProperties.h"
#include "network/FileChannel.h"
#include "protocol/MockChannelFacades.h"

namespace zelkor::protocol::channel {

using nlohmann::json;

// What the channels of one file path share: the lock that serialises their exchanges and the
// parsed copy of the file.
class MockFileState {
  public:
    static std::shared_ptr<MockFileState> For(const std::wstring& path) {
        static std::mutex registryLock;
        static std::map<std::wstring, std::weak_ptr<MockFileState>> registry;
        std::lock_guard lock(registryLock);
        auto& entry = registry[path];
        auto state = entry.lock();
        if (!state) {
            state = std::make_shared<MockFileState>();
            entry = state;
        }
        // Forget paths whose channels are all gone.
        for (auto it = registry.begin(); it != registry.end();) {
            it = it->second.expired() ? registry.erase(it) : std::next(it);
        }
        return state;
    }

    void Lock() {
        const auto self = std::this_thread::get_id();
        std::unique_lock lock(mutex_);
        if (owner_ == self) {
            ++depth_;
            return;
        }
        released_.wait(lock, [this] { return depth_ == 0; });
        owner_ = self;
        depth_ = 1;
    }

    void Unlock() {
        std::lock_guard lock(mutex_);
        if (owner_ != std::this_thread::get_id() || depth_ == 0) {
            return;
        }
        if (--depth_ == 0) {
            owner_ = std::thread::id();
            released_.notify_one();
        }
    }

    // The identity of the file's current content: size, modification time and inode.
    struct Stamp {
        bool valid = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        std::int64_t modified = 0;
        bool operator==(const Stamp&) const = default;
    };

    static Stamp StampOf(const std::string& path) {
        struct stat info {};
        Stamp stamp;
        if (::stat(path.c_str(), &info) != 0) {
            return stamp;
        }
        stamp.valid = true;
        stamp.device = info.st_dev;
        stamp.inode = info.st_ino;
        stamp.size = info.st_size;
        stamp.modified = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
        return stamp;
    }

    bool Cached(const Stamp& stamp, json& document) {
        std::lock_guard lock(cacheLock_);
        if (!stamp.valid || !(stamp == cachedStamp_)) {
            return false;
        }
        document = cached_;
        return true;
    }

    void Store(const Stamp& stamp, const json& document) {
        std::lock_guard lock(cacheLock_);
        cachedStamp_ = stamp;
        cached_ = document;
    }

  private:
    std::mutex mutex_;
    std::condition_variable released_;
    std::thread::id owner_;
    int depth_ = 0;

    std::mutex cacheLock_;
    Stamp cachedStamp_;
    json cached_;
};

struct File::Documents {
    json device;
    json defaults;
    std::string path;  // UTF-8
};

File::File(std::shared_ptr<network::transport::FileChannel> channel)
    : Mock(channel), file_(std::move(channel)), documents_(std::make_unique<Documents>()) {
    if (file_) {
        shared_ = MockFileState::For(file_->Path());
        documents_->path = utilities::Utf16ToUtf8(file_->Path());
    } else {
        shared_ = std::make_shared<MockFileState>();
    }
}

File::~File() = default;

void File::Lock() { shared_->Lock(); }

void File::Unlock() { shared_->Unlock(); }

void File::PowerCycle() {
    if (!file_) {
        return;
    }
    const std::string& path = documents_->path;
    const std::string aside = path + ".power-cycle";
    // The document waits under a name the directory monitor ignores, so the device is gone for
    // the wait and an interruption keeps it on disk.
    if (std::rename(path.c_str(), aside.c_str()) != 0) {
        return;
    }
    utilities::timing::SleepFor(std::chrono::seconds(5));
    std::rename(aside.c_str(), path.c_str());
}

bool File::Open() {
    if (!file_) {
        return false;
    }
    const auto stamp = MockFileState::StampOf(documents_->path);
    if (shared_->Cached(stamp, documents_->device)) {
        return true;
    }
    try {
        auto text = file_->ReadDocument();
        json document = json::parse(text, nullptr, true, false);
        shared_->Store(stamp, document);
        documents_->device.swap(document);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool File::Close(bool persist) {
    if (!persist) {
        return true;
    }
    if (!file_) {
        return false;
    }
    std::stringstream text;
    try {
        text << documents_->device.dump(2, ' ', false, json::error_handler_t::strict);
    } catch (const std::exception& error) {
        std::cout << error.what() << std::endl;
        return false;
    }
    if (!file_->WriteDocument(text)) {
        return false;
    }
    shared_->Store(MockFileState::StampOf(documents_->path), documents_->device);
    return true;
}

bool File::MakeDefaults() {
    if (!documents_->defaults.is_null()) {
        return true;
    }
    const json& device = documents_->device;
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
    const bool result = mock::MakeDefaultMockDevice(type, defaults, buildType, firmwareVersion);
    documents_->defaults = std::move(defaults);
    return result;
}

bool File::IsDynamicProperty(const std::string& name) { return mock::IsDynamicProperty(name, documents_->device); }

bool File::IsDefaultDynamicProperty(const std::string& name) {
    return MakeDefaults() && mock::IsDynamicProperty(name, documents_->defaults);
}

std::vector<std::uint8_t> File::EvaluateMockProperty(const std::string& name) {
    return mock::EvaluateMockProperty(name, documents_->device);
}

std::string File::GetString(const KeyPath& path) { return mock::GetMockString(path, documents_->device); }

std::int32_t File::GetInt(const KeyPath& path) { return mock::GetMockInt(path, documents_->device); }

std::int64_t File::GetInt64(const KeyPath& path) { return mock::GetMockInt64(path, documents_->device); }

std::uint8_t File::Exists(const KeyPath& path) { return mock::MockPathExists(path, documents_->device); }

std::uint8_t File::ExistsInDefaults(const KeyPath& path) {
    return MakeDefaults() ? mock::MockPathExists(path, documents_->defaults) : 0;
}

std::vector<std::uint8_t> File::InputAudioStreamSubscribe(std::shared_ptr<std::vector<std::uint8_t>>) { return {}; }

std::vector<std::uint8_t> File::OutputAudioStreamSubscribe(std::uint32_t, OutputStreamSettings) { return {}; }

bool File::AudioStreamUnsubscribe(std::uint32_t) { return false; }

std::shared_ptr<std::vector<std::uint8_t>> File::AudioStreamFrames(std::uint32_t) { return nullptr; }

void File::RestoreDefaults() {
    if (MakeDefaults()) {
        documents_->device = documents_->defaults;
    }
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

void File::AddMissingDefaults() {
    if (MakeDefaults()) {
        AddMissing(documents_->device, documents_->defaults);
    }
}

bool File::ResetToDefault(const KeyPath& path) {
    return MakeDefaults() && mock::ResetPathToDefault(path, documents_->device, documents_->defaults);
}

bool File::SetString(const KeyPath& path, const std::string& value) {
    return mock::SetJsonValueAtPath(path, documents_->device, value);
}

bool File::SetInt(const KeyPath& path, std::int32_t value) {
    return mock::SetJsonValueAtPath(path, documents_->device, value);
}

bool File::SetInt64(const KeyPath& path, std::int64_t value) {
    return mock::SetJsonValueAtPath(path, documents_->device, value);
}

bool File::ResetMatchingToDefaults(const KeyPath& path, const std::string& text) {
    return MakeDefaults() && mock::ResetMatchingToDefaults(path, text, documents_->device, documents_->defaults);
}

bool File::SetArrayElementString(const KeyPath& path, const std::string& arrayName, std::int32_t index,
                                 const KeyPath& innerPath, const std::string& value) {
    return mock::SetJsonArrayElementAtPath(path, arrayName, index, innerPath, documents_->device, value);
}

}  // namespace zelkor::protocol::channel
