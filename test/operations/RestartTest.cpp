// A restart belongs to the call that asked for it: its claim, its answer and its end are its own,
// also when it is asked at the very instant the device returns from the restart before, on a
// machine busy with other threads; the reset wait of a USB bar is as much its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/DeviceServices.h"
#include "network/Connection.h"
#include "support/TempDir.h"
#include "firmware/FirmwareTestSupport.h"
#include "operations/Sources.h"
#include "support/AudioSim.h"
#include "support/FirmwareLoadDevice.h"
#include "support/Threads.h"

namespace zelkor::test::operations {
namespace {
namespace restart_test {

using device::command::Response;

class RestartTest : public AudioSimTest {};

// Threads that keep the machine's cores busy for as long as they live.
class BusyThreads {
  public:
    explicit BusyThreads(int count) {
        for (int i = 0; i < count; ++i) {
            threads_.emplace_back([this] {
                std::uint64_t spin = 0;
                while (!stop_.load(std::memory_order_relaxed)) {
                    ++spin;
                }
                sink_.fetch_add(spin, std::memory_order_relaxed);
            });
        }
    }
    ~BusyThreads() {
        stop_.store(true);
        for (auto& thread : threads_) {
            thread.join();
        }
    }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> sink_{0};
    std::vector<std::thread> threads_;
};

// The restarts one device was asked for, each with the answers it got.
struct Asked {
    std::mutex mutex;
    std::vector<std::vector<int>> answers;
    std::vector<std::string> messages;

    Device::ResponseCallback Next() {
        std::lock_guard<std::mutex> lock(mutex);
        const std::size_t index = answers.size();
        answers.emplace_back();
        messages.emplace_back();
        return [this, index](std::shared_ptr<Response> response) {
            std::lock_guard<std::mutex> lock(mutex);
            answers[index].push_back(response ? response->code : -1);
            messages[index] = response ? response->message : "";
        };
    }
    std::size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return answers.size();
    }
    bool AllAnswered() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::all_of(answers.begin(), answers.end(), [](const auto& a) { return !a.empty(); });
    }
};

// Each restart of a mock bar is asked the instant the bar says it is back from the one before
// (from the handler of its "reconnected"), with three threads keeping the cores busy. Every one
// is its own: answered once, "success" once the bar is back from it, and the bar free then; none
// is answered for another or held by another's end.
TEST_F(RestartTest, ARestartAskedAsTheBarReturnsFromTheOneBeforeIsItsOwn) {
    constexpr std::size_t kRestarts = 6;
    const struct {
        const char* name;
        MakeSource make;
        double scale;
    } sources[] = {{"folder", MakeFolderSource, 0.05}, {"server", MakeServerSource, 0.1}};
    for (const auto& kind : sources) {
        SCOPED_TRACE(kind.name);
        const timing::ScopedScale scale{kind.scale};
        const auto documents = BundledDocuments({"kbr7"});
        auto source = kind.make(documents);
        const std::string id = IdOf(documents.at("kbr7"));
        ASSERT_TRUE(source->WaitForListed({id}));
        const auto device = source->Find(id);
        DeviceRecord record(*device);
        const BusyThreads busy(3);

        Asked asked;
        std::atomic<int> heldAtAnswer{0};
        std::mutex restarting;  // one ask at a time, from the test or a handler
        const auto restart = [&] {
            std::lock_guard<std::mutex> lock(restarting);
            if (asked.Count() >= kRestarts) {
                return;
            }
            const std::size_t index = asked.Count();
            auto answer = asked.Next();
            device->SetPropertyValue("devadmin_reset", 1, [&, answer, index](std::shared_ptr<Response> response) {
                // Answered once the bar takes requests again: anything that holds it then is the
                // next restart (asked from the handler of the return), never this one.
                const bool held = device->IsUpdatingFirmware();
                if (response && response->code == 200 && held && asked.Count() == index + 1) {
                    ++heldAtAnswer;
                }
                answer(std::move(response));
            });
        };
        auto token = device->ConnectionEvents().Subscribe([&](void*, const auto& args) {
            if (args.payload.status == device::connection::kReconnected) {
                restart();
            }
        });
        restart();
        // A restart is answered as its bar takes requests again, and "reconnected" goes out from
        // another thread at that moment: either may come first.
        const auto reconnections = [&] {
            const auto connection = record.Connection();
            return std::count(connection.begin(), connection.end(), device::connection::kReconnected);
        };
        const bool ended = WaitUntil(
            [&] {
                return asked.Count() == kRestarts && asked.AllAnswered() && IsFree(*device) &&
                       reconnections() >= static_cast<std::ptrdiff_t>(kRestarts);
            },
            std::chrono::seconds(120));
        device->ConnectionEvents().Unsubscribe(token);
        EXPECT_TRUE(ended);
        std::lock_guard<std::mutex> lock(asked.mutex);
        for (std::size_t i = 0; i < asked.answers.size(); ++i) {
            EXPECT_EQ(asked.answers[i], std::vector<int>{200}) << "restart " << i << ": " << asked.messages[i];
        }
        EXPECT_EQ(reconnections(), static_cast<std::ptrdiff_t>(kRestarts)) << testing::PrintToString(record.Connection());
        EXPECT_EQ(heldAtAnswer.load(), 0);
        EXPECT_EQ(record.Breaches(), std::vector<std::string>{});
    }
}

// The reset wait of a USB bar (a restart of its own, as its USB speed change makes it) asked the
// instant the bar is back from the one before: each one waits for its own return and ends with it,
// once, and the bar is free once the last is back.
TEST_F(RestartTest, AUsbBarsResetAskedAsItReturnsFromTheOneBeforeIsItsOwn) {
    constexpr int kResets = 5;
    const timing::ScopedScale scale{0.01};
    FirmwareLoadDevice firmware(1, 0x5E9B, 0x0003);
    firmware.SetVersionReport({0, 10, 0, 0, 0, 5, 0, 0});
    auto device = std::make_shared<Device>();
    device->AddConnection(firmware.Connect());
    device->DetectProductKind();
    device->ProbeFirmwareVersion();
    device->SetUpConfigurationAgent();
    device->CreateLoadAgent();
    DeviceRecord record(*device);
    const BusyThreads busy(3);

    std::mutex threadsLock;
    std::vector<std::thread> resets;
    const auto reset = [&] {
        std::lock_guard<std::mutex> lock(threadsLock);
        if (resets.size() < static_cast<std::size_t>(kResets)) {
            resets.emplace_back([device] { device->Reset(); });
        }
    };
    auto token = device->ConnectionEvents().Subscribe([&](void*, const auto& args) {
        if (args.payload.status == device::connection::kReconnected) {
            reset();
        }
    });
    // However the test ends (an ASSERT that returns early), no reset thread is left joinable: no
    // further one starts, the device stops (which ends the waits of those still running) and they
    // are joined.
    const zelkor::test::AtScopeEnd joined([&] {
        device->ConnectionEvents().Unsubscribe(token);
        device->Stop();
        std::vector<std::thread> left;
        {
            std::lock_guard<std::mutex> lock(threadsLock);
            left.swap(resets);
        }
        for (auto& thread : left) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    });
    reset();
    // The bar's return, as its manager hands it over: its new attachment arrives.
    for (int returned = 1; returned <= kResets; ++returned) {
        ASSERT_TRUE(firmware.WaitForReturn(returned)) << "reset " << returned;
        EXPECT_TRUE(device->HandOver(firmware.Connect(), Device::SourceChange::kArrived, 1)) << "reset " << returned;
    }
    {
        std::lock_guard<std::mutex> lock(threadsLock);
        for (auto& thread : resets) {
            thread.join();
        }
    }
    device->ConnectionEvents().Unsubscribe(token);
    EXPECT_EQ(firmware.Resets(), kResets);
    // One operation per reset, each ended once, "complete", by its own return.
    const auto loads = record.LoadsByOperation();
    EXPECT_EQ(loads.size(), static_cast<std::size_t>(kResets));
    for (const auto& [operation, events] : loads) {
        EXPECT_EQ(events.back().event.phase, "complete") << events.back().event.message;
    }
    EXPECT_EQ(record.Breaches(), std::vector<std::string>{});
    EXPECT_TRUE(IsFree(*device));
    device->Stop();
}

// The device's own services, with the step that makes its load agent held at a gate the test
// closes, and its restarts' waits held until the test lets them go.
class HeldServices : public DeviceServices {
  public:
    struct Gates {
        std::mutex mutex;
        std::condition_variable changed;
        bool agentsHeld = false;
        bool agentHeldNow = false;
        bool resetsHeld = true;
        void WaitWhile(bool Gates::*held) {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return !(this->*held); });
        }
        void Set(bool Gates::*flag, bool value) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                this->*flag = value;
            }
            changed.notify_all();
        }
        bool Get(bool Gates::*flag) {
            std::lock_guard<std::mutex> lock(mutex);
            return this->*flag;
        }
    };
    explicit HeldServices(std::shared_ptr<Gates> gates) : gates_(std::move(gates)) {}

    void CreateLoadAgent(Device& device) override {
        gates_->Set(&Gates::agentHeldNow, gates_->Get(&Gates::agentsHeld));
        gates_->WaitWhile(&Gates::agentsHeld);
        gates_->Set(&Gates::agentHeldNow, false);
        real_->CreateLoadAgent(device);
    }
    void Reset(const std::shared_ptr<Device>& device, const std::shared_ptr<RestartRequest>& restart) override {
        gates_->WaitWhile(&Gates::resetsHeld);
        real_->Reset(device, restart);
    }
    void ProbeFirmwareVersion(Device& device) override { real_->ProbeFirmwareVersion(device); }
    void AttachFileTransferChannels(Device& device) override { real_->AttachFileTransferChannels(device); }
    void CreateAudioAgent(Device& device, std::uint8_t option) override { real_->CreateAudioAgent(device, option); }
    void OnLoadEvent(Device& device, const device::firmware::LoadEvent& event) override {
        real_->OnLoadEvent(device, event);
    }
    void OnPlaybackEvent(Device& device, const device::audio::PlaybackEvent& event) override {
        real_->OnPlaybackEvent(device, event);
    }
    bool IsLoading(Device& device) override { return real_->IsLoading(device); }
    bool IsLoadingImage(Device& device) override { return real_->IsLoadingImage(device); }
    void MarkDeviceLost(Device& device) override { real_->MarkDeviceLost(device); }
    void CancelLoad(Device& device) override { real_->CancelLoad(device); }
    void RestoreSelectedMotif(Device& device) override { real_->RestoreSelectedMotif(device); }
    void ResumeUpdate(const std::shared_ptr<Device>& device) override { real_->ResumeUpdate(device); }

  private:
    std::shared_ptr<Gates> gates_;
    std::unique_ptr<DeviceServices> real_ = MakeDeviceServices();
};

// A bar's document renamed within its folder as its restart is asked: its monitor hands the
// renamed document over and then the departure of the old name, and the departure sets the bar's
// agents up again on the document that remains. A request that found the old name empty follows
// the bar to the new one only once those agents are in place: never through the agents of the
// name that went, which would say that its request did not reach the bar.
TEST_F(RestartTest, ARestartRequestFollowsItsRenamedDocumentOnceItsAgentsAreOnTheNewName) {
    const timing::ScopedScale scale{0.05};
    TempDir dir;
    const std::filesystem::path place = dir.Path() / "kbr7.json";
    std::ofstream(place) << R"({"type":"kbr7","buildType":"release","state":{"firmwareVersion":"1.2.0"}})";
    const auto gates = std::make_shared<HeldServices::Gates>();
    auto device = std::make_shared<Device>(std::make_unique<HeldServices>(gates));
    const zelkor::test::AtScopeEnd stopped([&] {
        gates->Set(&HeldServices::Gates::agentsHeld, false);
        gates->Set(&HeldServices::Gates::resetsHeld, false);
        device->Stop();
    });
    const auto before = std::make_shared<network::physical::FileConnection>(place.wstring());
    device->AddConnection(before);
    device->Initialize(1);
    DeviceRecord record(*device);

    Asked restart;
    device->SetPropertyValue("devadmin_reset", 1, restart.Next());
    const std::filesystem::path moved = dir.Path() / "kbr7-moved.json";
    std::filesystem::rename(place, moved);
    // The monitor's hand-over: the renamed document arrives, then the old name goes, whose
    // agents are still being set up again as the request is sent.
    ASSERT_TRUE(device->HandOver(std::make_shared<network::physical::FileConnection>(moved.wstring()),
                                 Device::SourceChange::kArrived, 1));
    gates->Set(&HeldServices::Gates::agentsHeld, true);
    std::thread departure([&] { device->HandOver(before, Device::SourceChange::kWent, 1); });
    const zelkor::test::AtScopeEnd joined([&] {
        gates->Set(&HeldServices::Gates::agentsHeld, false);
        departure.join();
    });
    ASSERT_TRUE(WaitUntil([&] { return gates->Get(&HeldServices::Gates::agentHeldNow); }));
    gates->Set(&HeldServices::Gates::resetsHeld, false);
    // The request found the old name empty; it is not answered while the agents are being moved.
    EXPECT_FALSE(WaitUntil([&] { return restart.AllAnswered(); }, std::chrono::milliseconds(500)))
        << restart.messages.front();
    gates->Set(&HeldServices::Gates::agentsHeld, false);
    ASSERT_TRUE(WaitUntil([&] { return restart.AllAnswered(); }));
    {
        std::lock_guard<std::mutex> lock(restart.mutex);
        EXPECT_EQ(restart.answers.front(), std::vector<int>{200}) << restart.messages.front();
    }
    const auto connection = record.Connection();
    EXPECT_EQ(std::count(connection.begin(), connection.end(), device::connection::kReconnected), 1)
        << testing::PrintToString(connection);
    EXPECT_TRUE(std::filesystem::exists(moved));
    EXPECT_FALSE(std::filesystem::exists(moved.string() + ".power-cycle"));
}

}  // namespace restart_test
}  // namespace
}  // namespace zelkor::test::operations
