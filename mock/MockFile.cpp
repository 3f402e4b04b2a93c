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
#include "mock/MockDocument.h"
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
    mock::MockDocument document;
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
    if (shared_->Cached(stamp, documents_->document.Device())) {
        return true;
    }
    try {
        auto text = file_->ReadDocument();
        json document = json::parse(text, nullptr, true, false);
        shared_->Store(stamp, document);
        documents_->document.Device().swap(document);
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
        text << documents_->document.Device().dump(2, ' ', false, json::error_handler_t::strict);
    } catch (const std::exception& error) {
        std::cout << error.what() << std::endl;
        return false;
    }
    if (!file_->WriteDocument(text)) {
        return false;
    }
    shared_->Store(MockFileState::StampOf(documents_->path), documents_->document.Device());
    return true;
}

bool File::MakeDefaults() { return documents_->document.MakeDefaults(); }

bool File::IsDynamicProperty(const std::string& name) { return documents_->document.IsDynamicProperty(name); }

bool File::IsDefaultDynamicProperty(const std::string& name) { return documents_->document.IsDefaultDynamicProperty(name); }

std::vector<std::uint8_t> File::EvaluateMockProperty(const std::string& name) {
    return documents_->document.EvaluateMockProperty(name);
}

std::string File::GetString(const KeyPath& path) { return documents_->document.GetString(path); }

std::int32_t File::GetInt(const KeyPath& path) { return documents_->document.GetInt(path); }

std::int64_t File::GetInt64(const KeyPath& path) { return documents_->document.GetInt64(path); }

std::uint8_t File::Exists(const KeyPath& path) { return documents_->document.Exists(path); }

std::uint8_t File::ExistsInDefaults(const KeyPath& path) { return documents_->document.ExistsInDefaults(path); }

std::vector<std::uint8_t> File::InputAudioStreamSubscribe(std::shared_ptr<std::vector<std::uint8_t>>) { return {}; }

std::vector<std::uint8_t> File::OutputAudioStreamSubscribe(std::uint32_t, OutputStreamSettings) { return {}; }

bool File::AudioStreamUnsubscribe(std::uint32_t) { return false; }

std::shared_ptr<std::vector<std::uint8_t>> File::AudioStreamFrames(std::uint32_t) { return nullptr; }

void File::RestoreDefaults() { documents_->document.RestoreDefaults(); }

void File::AddMissingDefaults() { documents_->document.AddMissingDefaults(); }

bool File::ResetToDefault(const KeyPath& path) { return documents_->document.ResetToDefault(path); }

bool File::SetString(const KeyPath& path, const std::string& value) { return documents_->document.SetString(path, value); }

bool File::SetInt(const KeyPath& path, std::int32_t value) { return documents_->document.SetInt(path, value); }

bool File::SetInt64(const KeyPath& path, std::int64_t value) { return documents_->document.SetInt64(path, value); }

bool File::ResetMatchingToDefaults(const KeyPath& path, const std::string& text) {
    return documents_->document.ResetMatchingToDefaults(path, text);
}

bool File::SetArrayElementString(const KeyPath& path, const std::string& arrayName, std::int32_t index,
                                 const KeyPath& innerPath, const std::string& value) {
    return documents_->document.SetArrayElementString(path, arrayName, index, innerPath, value);
}

}  // namespace zelkor::protocol::channel
