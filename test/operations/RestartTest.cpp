// A restart belongs to the call that asked for it: its claim, its answer and its end are its own,
// also when it is asked at the very instant the device returns from the restart before, on a
// machine busy with other threads; the reset wait of a USB bar is as much its own.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace restart_test
}  // namespace
}  // namespace zelkor::test::operations
