#pragma once

// What the device tests share: services that record the calls of the device, a log of every
// event a device publishes, mock device files, and a condition wait with a generous bound.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Utilities/Event.h"
#include "Utilities/Time.h"
#include "command/Response.h"
#include "device/Device.h"
#include "firmware/Firmware.h"
#include "network/FileConnection.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace zelkor::test {

namespace timing = utilities::timing;


// Records which of the firmware, file and audio operations the device called.
class RecordingServices : public DeviceServices {
  public:
    struct Log {
        std::mutex mutex;
        std::vector<std::string> calls;
        bool loading = false;
        void Add(const std::string& call) {
            std::lock_guard<std::mutex> lock(mutex);
            calls.push_back(call);
        }
        std::vector<std::string> Calls() {
            std::lock_guard<std::mutex> lock(mutex);
            return calls;
        }
        int Count(const std::string& call) {
            std::lock_guard<std::mutex> lock(mutex);
            return static_cast<int>(std::count(calls.begin(), calls.end(), call));
        }
    };

    explicit RecordingServices(std::shared_ptr<Log> log) : log_(std::move(log)) {}

    void ProbeFirmwareVersion(Device& device) override {
        log_->Add("probe");
        DeviceServices::ProbeFirmwareVersion(device);
    }
    void CreateLoadAgent(Device&) override { log_->Add("load-agent"); }
    void AttachFileTransferChannels(Device&) override { log_->Add("file-transfer"); }
    void CreateAudioAgent(Device&, std::uint8_t option) override {
        log_->Add("audio-agent " + std::to_string(option));
    }
    bool IsLoading(Device&) override {
        std::lock_guard<std::mutex> lock(log_->mutex);
        return log_->loading;
    }
    void MarkDeviceLost(Device&) override { log_->Add("device-lost"); }
    void CancelLoad(Device&) override { log_->Add("cancel"); }
    void RestoreSelectedMotif(Device&) override { log_->Add("motif"); }
    void ResumeUpdate(const std::shared_ptr<Device>&) override { log_->Add("resume"); }
    void Reset(const std::shared_ptr<Device>&, const std::shared_ptr<RestartRequest>&) override {
        log_->Add("reset-wait");
    }

  private:
    std::shared_ptr<Log> log_;
};

// A firmware record of a recent version of the given build type instead of a probed one.
class RecentFirmware : public RecordingServices {
  public:
    explicit RecentFirmware(int buildType)
        : RecordingServices(std::make_shared<Log>()), buildType_(buildType) {}
    void ProbeFirmwareVersion(Device& device) override {
        device.SetFirmwareRecord(
            device::firmware::MakeFirmware(device.GetProductKind(), {9, 9, 9}, buildType_));
    }

  private:
    int buildType_;
};

// Every event a device publishes, as one text line each, in order.
class EventLog {
  public:
    explicit EventLog(Device& device) {
        // The device id is left out: a simulated device draws its serial number, which the
        // device takes as its id once it can read it.
        device.ConnectionEvents().Subscribe([this](void*, const auto& args) {
            Add("connection " + std::to_string(args.payload.status) + " ");
        });
        device.StatusEvents().Subscribe([this](void*, const auto& args) {
            Add("status " + args.payload.name + " " + std::to_string(args.payload.value));
        });
        device.LoadEvents().Subscribe([this](void*, const auto& args) {
            Add("load " + args.payload.phase + " " + std::to_string(args.payload.progress) + " " +
                args.payload.message);
        });
    }

    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    bool WaitForCount(std::size_t count) const {
        return WaitUntil([&] { return Lines().size() >= count; });
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

  private:
    static std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }
    void Add(std::string line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(std::move(line));
    }

    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The playback and status events of a device, in order, one text line each: "STATUS PROGRESS
// MESSAGE" ("STATUS PROGRESS error MESSAGE" for an error) and "status NAME".
class PlaybackTimeline {
  public:
    explicit PlaybackTimeline(Device& device) {
        playback_ = Token(device.PlaybackEvents(), [this](void*, const auto& args) {
            const auto& e = args.payload;
            Add(e.status + " " + std::to_string(e.progress) + (e.error ? " error " : " ") +
                e.message);
        });
        status_ = Token(device.StatusEvents(),
                        [this](void*, const auto& args) { Add("status " + args.payload.name); });
    }
    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    bool Has(const std::string& line) const {
        const auto lines = Lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    bool WaitFor(const std::string& line) const {
        return WaitUntil([&] { return Has(line); });
    }

  private:
    void Add(std::string line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(std::move(line));
    }
    template <class T, class Handler>
    static std::unique_ptr<utilities::event::Subscription> Token(
        utilities::event::Publisher<T>& publisher, Handler handler) {
        return std::make_unique<utilities::event::Subscription>(publisher,
                                                                publisher.Subscribe(handler));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::unique_ptr<utilities::event::Subscription> playback_;
    std::unique_ptr<utilities::event::Subscription> status_;
};

// The answers a device operation gave through its callback.
class Answered {
  public:
    using Response = device::command::Response;
    Device::ResponseCallback Callback() {
        return [this](std::shared_ptr<Response> response) {
            std::lock_guard<std::mutex> lock(mutex_);
            answers_.push_back(std::move(response));
        };
    }
    std::size_t Count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return answers_.size();
    }
    // The first answer, or null.
    std::shared_ptr<Response> Get() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return answers_.empty() ? nullptr : answers_.front();
    }
    // The first answer once it came (20 s at most), or null.
    std::shared_ptr<Response> Wait() const {
        WaitUntil([this] { return Count() > 0; });
        return Get();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Response>> answers_;
};

// A mock device file with the given document in a temporary directory.
class MockFile {
  public:
    MockFile(const TempDir& dir, const std::string& name, const std::string& document)
        : path_(dir.Write(name, document)) {}
    std::shared_ptr<network::physical::FileConnection> Connect() const {
        return std::make_shared<network::physical::FileConnection>(Wide(path_));
    }

  private:
    std::filesystem::path path_;
};

inline std::string Document(const std::string& type, const std::string& buildType = "release") {
    return R"({"type":")" + type + R"(","buildType":")" + buildType + R"("})";
}

inline std::shared_ptr<Device> MakeDevice(std::shared_ptr<RecordingServices::Log> log) {
    return std::make_shared<Device>(std::make_unique<RecordingServices>(std::move(log)));
}

}  // namespace zelkor::test
