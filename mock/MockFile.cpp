// The local-file mock channel: the device document is a JSON file in a watched directory.

#include <fcntl.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "Utilities/Text.h"
#include "Utilities/Time.h"
#include "Utilities/WeakRegistry.h"
#include "mock/MockDocument.h"
#include "network/DocumentAside.h"
#include "network/FileChannel.h"
#include "network/FolderEntries.h"
#include "protocol/MockChannelFacades.h"

namespace zelkor::protocol::channel {

using nlohmann::json;

// What the channels of one file path share: the lock that serialises their exchanges. (The parsed
// document they share is the file channel's DocumentStore.)
class MockFileState {
  public:
    static std::shared_ptr<MockFileState> For(const std::wstring& path) {
        // Paths whose channels are all gone are forgotten as the table grows. Never destroyed:
        // a thread may still use it while the process ends.
        static auto* registry = new utilities::WeakRegistry<std::wstring, MockFileState>();
        return registry->Acquire(path, [] { return std::make_shared<MockFileState>(); });
    }

    // Takes the lock, waiting while another thread holds it; with `stop`, gives up the wait (false)
    // once `stop` answers true, asked at least every 20 ms.
    bool Lock(const std::function<bool()>& stop = {}) {
        const auto self = std::this_thread::get_id();
        std::unique_lock lock(mutex_);
        if (owner_ == self) {
            ++depth_;
            return true;
        }
        while (depth_ != 0) {
            if (!stop) {
                released_.wait(lock);
            } else if (stop()) {
                return false;
            } else {
                released_.wait_for(lock, std::chrono::milliseconds(20));
            }
        }
        owner_ = self;
        depth_ = 1;
        return true;
    }

    // True when the calling thread let go of its last Lock.
    bool Unlock() {
        std::lock_guard lock(mutex_);
        if (owner_ != std::this_thread::get_id() || depth_ == 0) {
            return false;
        }
        if (--depth_ == 0) {
            owner_ = std::thread::id();
            // Every waiter: one that gives up its wait must not take the wake-up of another.
            released_.notify_all();
            return true;
        }
        return false;
    }

    // Whether what is wrong with the file's content of `stamp` is still to be said: true for the
    // first of its channels that asks after the content changed, false for every later one.
    bool FirstToSayFault(const network::transport::FileStamp& stamp) {
        std::lock_guard lock(mutex_);
        if (faultSaid_ == stamp) {
            return false;
        }
        faultSaid_ = stamp;
        return true;
    }

  private:
    std::mutex mutex_;
    std::condition_variable released_;
    std::thread::id owner_;
    int depth_ = 0;
    network::transport::FileStamp faultSaid_;  // the content whose fault was said
};

struct File::Documents {
    mock::MockDocument document;
    std::string path;  // UTF-8
    // The document held is the file's content as last opened or written: the read that answers
    // a request may go on with it (Reopen).
    bool current = false;
    // The stamp of that content: a write made from it keeps the file when it changed since.
    network::transport::FileStamp stamp;
    // The document opened holds what an earlier read filled in and could not write then.
    bool unwritten = false;
    // The last Close dropped a seed's identity that another writer's beat to the document.
    bool overtaken = false;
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

bool File::LockUnless(const std::function<bool()>& stop) { return shared_->Lock(stop); }

void File::Unlock() {
    if (shared_->Unlock()) {
        // The exchange is over: a later read opens the document again.
        EndCarry();
    }
}

bool File::PowerCycle() {
    if (!file_) {
        ReportRestartEnd(RestartEnd::kNotReached);
        return false;
    }
    // The document waits under a name the directory monitor ignores, so the device is gone for
    // the wait; held by this process until it is back, so that a restart cut short (the process
    // killed) leaves it where the next monitor to look puts it back. Only the device's own
    // document goes aside: another product's or another id's that took its place since this
    // channel last read it is not this device's to restart.
    const std::string id = RestartDeviceId();
    const std::string given = RestartProduct();
    const std::string product = given.empty() ? file_->Identity()->Get().product : given;
    network::transport::SetAsideDocument aside;
    if (!aside.SetAside(documents_->path, [&product, &id](int fd) {
            return network::transport::HoldsTheDevice(network::transport::JudgeOpenFile(fd, product, id));
        })) {
        // Not restarted. The device is not there when its place holds no document of it, nor one
        // set aside by another restart (another program's, which has its device away for a while).
        std::error_code error;
        const bool absent =
            !network::transport::HoldsTheDevice(network::transport::JudgePlace(documents_->path, product, id)) &&
            !std::filesystem::exists(documents_->path + network::transport::kSetAsideSuffix, error);
        ReportRestartEnd(absent ? RestartEnd::kAbsent : RestartEnd::kNotReached);
        return false;
    }
    ReportRestartAway();
    // Cut short when the device is let go (its program ends): the document is back at once.
    const bool waited = RestartPause(std::chrono::seconds(5));
    // A document put in its place meanwhile (another device's, a program's) stays: the one that
    // waited is kept beside it rather than written over it.
    aside.PutBack();
    if (!waited) {
        ReportRestartEnd(RestartEnd::kStopped);
        return true;
    }
    // Whether the device is back comes from what is in its place now, whatever a folder monitor
    // saw of the document's way out and back: its own document (an edit of it, one that cannot
    // be read just now) means it is; nothing, another product's or another id's means it is not.
    ReportRestartEnd(network::transport::HoldsTheDevice(network::transport::JudgePlace(documents_->path, product, id))
                         ? RestartEnd::kBack
                         : RestartEnd::kGone);
    return true;
}

bool File::Open() {
    if (!file_) {
        SetFailure("The mock channel has no document file");
        return false;
    }
    const network::transport::DocumentRead read = file_->LoadDocument();
    if (!read.document) {
        documents_->current = false;
        SetFailure(read.failure);
        return false;
    }
    if (!read.document->is_object()) {
        documents_->current = false;
        SetFailure("The mock document \"" + documents_->path + "\" is not a JSON object");
        return false;
    }
    // A document of another device put in the place (another product's, another id's) is not
    // this device's: nothing of it is read or written for this device. (One that names no product
    // is no device at all: it answers as it can.)
    const auto& device = file_->Identity();
    const network::transport::DeviceIdentity now = network::transport::IdentityOf(*read.document);
    if (device->IsAnotherDevice(now)) {
        documents_->current = false;
        SetFailure("The mock document \"" + documents_->path + "\" now holds " + network::transport::Described(now) +
                   ", not the document of this device (" + network::transport::Described(device->Get()) + ")");
        return false;
    }
    documents_->document.Share(read.document);
    documents_->stamp = read.stamp;
    documents_->unwritten = read.unwritten;
    documents_->current = true;
    SetFailure({});
    return true;
}

bool File::Reopen() {
    return documents_->current || Open();
}

std::string File::DocumentNamed() const { return "The mock document \"" + documents_->path + "\""; }

void File::SayFault(const std::string& sentence) {
    // Once per content of the file, for every channel on it in this process: a document that
    // stays as it is is said once, however often its device's requests and polls meet it.
    if (shared_->FirstToSayFault(documents_->stamp)) {
        std::cout << sentence + "\n" << std::flush;
    }
}

bool File::Close(bool persist) {
    if (!persist) {
        // What was changed without persist is dropped, as a new Open would drop it.
        documents_->document.DropChanges();
        if (documents_->unwritten) {
            // What an earlier read filled in and could not write: this one writes it, when no
            // other writer holds the folder's lock.
            StoreFillIns();
        }
        return true;
    }
    if (!file_) {
        SetFailure("The mock channel has no document file");
        return false;
    }
    // What a read filled in by itself into a document that cannot take it (it would pass a bound
    // of a read) is kept for the readers of the unchanged file: the next read answers from it
    // rather than fill it in again, a copy of the whole document each time.
    const auto keepFillIns = [this] {
        if (FillingIn()) {
            file_->Store()->KeepUnwritten(documents_->stamp, documents_->document.ShareChanges());
        }
    };
    std::string text;
    try {
        text = network::transport::DocumentText(std::as_const(documents_->document).Device());
    } catch (const network::transport::DocumentTooLarge& error) {
        // Never more than a read takes, whatever the document holds.
        documents_->current = false;
        keepFillIns();
        SetFailure("The mock document \"" + documents_->path + "\" was not written: it would be " + error.what());
        return false;
    } catch (const network::transport::DocumentBeyondBounds& error) {
        documents_->current = false;
        keepFillIns();
        SetFailure("The mock document \"" + documents_->path + "\" was not written: a read takes no document that " +
                   error.what());
        return false;
    } catch (const std::exception& error) {
        documents_->current = false;
        const std::string failure = DocumentNamed() + " was not written: " + error.what();
        SetFailure(failure);
        if (!FaultsUnsaid()) {
            SayFault(failure);
        }
        return false;
    }
    // A read writes what it fills in when no other writer holds the folder's lock, but for a
    // seed's identity, drawn at its first read: that waits its turn as a change does, so that it
    // is in the document before the device is known by it.
    const bool drawsIdentity = documents_->document.AddsIdentity();
    const auto written = documents_->document.ShareChanges();
    std::string failure;
    if (!file_->StoreDocument(text, written, &documents_->stamp, &documents_->stamp, &failure,
                              FillingIn() && !drawsIdentity ? network::transport::WriteTurn::kIfFree
                                                            : network::transport::WriteTurn::kWait)) {
        documents_->current = false;
        if (FillingIn() && drawsIdentity && ChangedSinceOpened()) {
            // Another writer gave the seed its identity while this one waited for its turn: the
            // draw made here is dropped, with the defaults built around it, and the request is
            // made again from the document that holds the other one (ReadAgain).
            documents_->document.ForgetDefaults();
            documents_->overtaken = true;
            SetFailure(failure);
            return false;
        }
        if (FillingIn()) {
            // Every reader of the unchanged file in this process answers from it, and the next
            // write of the document here (a read, a set, a reset) writes it: drawn values are
            // never drawn again.
            file_->Store()->KeepUnwritten(documents_->stamp, written, true);
        }
        SetFailure(failure);
        return false;
    }
    documents_->unwritten = false;
    documents_->current = true;
    return true;
}

void File::StoreFillIns() {
    const auto& document = std::as_const(documents_->document).Device();
    std::string text;
    try {
        text = network::transport::DocumentText(document);
    } catch (const std::exception&) {
        return;  // kept as it is: a write would fail alike
    }
    if (file_->StoreDocument(text, documents_->document.ShareChanges(), &documents_->stamp, &documents_->stamp,
                             nullptr, network::transport::WriteTurn::kIfFree)) {
        documents_->unwritten = false;
    }
}

void File::KeepUnstored() {
    if (file_) {
        documents_->current = true;
    }
}

bool File::ReadAgain() { return std::exchange(documents_->overtaken, false); }

bool File::ChangedSinceOpened() const {
    const network::transport::DocumentRead now = file_->LoadDocument();
    return !(now.stamp == documents_->stamp) || now.stamp.digest != documents_->stamp.digest;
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
