// The status poll of a running device: what it costs in threads, which agent it follows, and
// that it never holds up a component refresh running elsewhere.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "DeviceTestSupport.h"
#include "command/ConfigurationAgent.h"
#include "firmware/Firmware.h"
#include "support/Threads.h"

namespace zelkor::test {
namespace {

using Log = RecordingServices::Log;

constexpr int kRelease = 0;
constexpr int kManufacturing = 2;

// A kbr7 on the bundled document (it has a status block to poll), initialised.
std::shared_ptr<Device> Kbr7(const TempDir& dir, int buildType = kRelease) {
    const auto path = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() /
                      "mock-devices" / "kbr7.json";
    std::ifstream in(path);
    std::stringstream document;
    document << in.rdbuf();
    auto device = std::make_shared<Device>(std::make_unique<RecentFirmware>(buildType));
    device->AddConnection(
        MockFile(dir, "kbr7-" + std::to_string(buildType) + ".json", document.str()).Connect());
    return device;
}

// Waits up to 20 s of real time, whatever the time scale, for the next handled status block.
bool NextBlock(Device& device) {
    return device.WaitForNextStatusBlock(std::chrono::duration_cast<timing::Duration>(
        std::chrono::duration<double>(20.0 / timing::GetScale())));
}

// The threads a device of this build adds once initialised and polled at least once (when it is
// polled at all).
std::size_t ThreadsOfADevice(const TempDir& dir, int buildType) {
    const bool polled = buildType != kManufacturing;
    const std::size_t before = ThreadCount();
    auto device = Kbr7(dir, buildType);
    device->Initialize(1);
    EXPECT_EQ(device->IsStatusPollingStarted(), polled) << buildType;
    if (polled) {
        EXPECT_TRUE(NextBlock(*device)) << buildType;
    }
    const std::size_t threads = ThreadCount() - before;
    device.reset();
    EXPECT_TRUE(WaitForThreadCount(before, std::chrono::milliseconds(10000))) << buildType;
    return threads;
}

// The poll runs on the configuration agent's own thread: a polled kbr7 costs no more threads
// than one that is not polled (a manufacturing build).
TEST(StatusPoll, APolledDeviceHasNoThreadForItsPoll) {
    timing::ScopedScale fast(0.01);
    TempDir dir;
    const std::size_t unpolled = ThreadsOfADevice(dir, kManufacturing);
    const std::size_t polled = ThreadsOfADevice(dir, kRelease);
    EXPECT_EQ(polled, unpolled);
}

// Each Initialize builds a new agent; the poll goes on, on the new agent's thread, and the
// previous agent goes with its thread.
TEST(StatusPoll, ThePollFollowsEachNewAgent) {
    timing::ScopedScale fast(0.01);
    TempDir dir;
    auto device = Kbr7(dir);
    device->Initialize(1);
    ASSERT_TRUE(NextBlock(*device));
    const std::size_t threads = ThreadCount();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::weak_ptr<device::configuration::Agent> previous = device->ConfigurationAgent();
        device->Initialize(1);
        EXPECT_TRUE(device->IsStatusPollingStarted());
        EXPECT_TRUE(WaitUntil([&] { return previous.expired(); }));
        EXPECT_TRUE(NextBlock(*device));
        EXPECT_TRUE(WaitForThreadCount(threads, std::chrono::milliseconds(10000)));
    }
    device->StopStatusPolling();
    EXPECT_FALSE(device->IsStatusPollingStarted());
    // Stopped: no block comes any more.
    EXPECT_FALSE(device->WaitForNextStatusBlock(std::chrono::milliseconds(5000)));
}

// A component refresh on another thread holds the refresh serialisation while it waits for the
// agent's answers; a poll that comes due for its own refresh meanwhile runs on that agent's
// thread and must not wait for the serialisation, or neither would ever end.
TEST(StatusPoll, ARefreshRunningElsewhereDoesNotHoldThePollUp) {
    timing::ScopedScale fast(0.01);
    // What the refresher uses is its own share, never a local of the test: should the refresher
    // and the poll wait for each other for good, the test lets the refresher go unjoined.
    struct Shared {
        TempDir dir;
        std::shared_ptr<Device> device;
        std::atomic<bool> stop{false};
        std::atomic<int> refreshes{0};
    };
    auto shared = std::make_shared<Shared>();
    shared->device = Kbr7(shared->dir);
    // The refresher runs from before the first poll, whose refresh is due at once.
    std::thread refresher([shared] {
        while (!shared->stop.load()) {
            try {
                shared->device->RefreshComponents(true, true);
                ++shared->refreshes;
            } catch (int) {
                std::this_thread::yield();  // no agent yet
            }
        }
    });
    shared->device->Initialize(1);
    const bool polled = NextBlock(*shared->device);
    const int before = shared->refreshes.load();
    const bool refreshed = WaitUntil([&] { return shared->refreshes.load() > before + 5; });
    shared->stop.store(true);
    if (!polled || !refreshed) {
        // Deadlocked: the refresher and the poll wait for each other for good. The refresher
        // goes unjoined with its share, which lives as long as the refresher does, so that the
        // failure is reported instead of hanging the test.
        refresher.detach();
        FAIL() << "poll " << polled << ", refreshes " << refreshed;
    }
    refresher.join();
}

// The first poll refreshes the components (a refresh is due from the start). A device that cannot
// be read at that moment is no device whose components left: the poll announces nothing and the
// list stays, also once the device answers again.
TEST(StatusPoll, AFirstPollThatCannotReadAnnouncesNoComponent) {
    timing::ScopedScale fast(0.01);
    TempDir dir;
    std::mutex mutex;
    std::vector<std::wstring> events;
    // A manufacturing build is not polled by Initialize: the test starts the poll itself. Then
    // the commands of a release build, which read the bars too.
    auto device = Kbr7(dir, kManufacturing);
    device->Initialize(1);
    ASSERT_FALSE(device->IsStatusPollingStarted());
    device->SetFirmwareRecord(device::firmware::MakeFirmware(2, {9, 9, 9}, kRelease));
    device->SetUpConfigurationAgent();
    device->ReadComponents();
    auto serials = [&device] {
        std::vector<std::wstring> list;
        for (const auto& entry : device->GetComponents()) {
            list.push_back(entry.serial);
        }
        return list;
    };
    const auto listed = serials();
    ASSERT_EQ(listed.size(), 2u);  // itself and its bar
    const std::wstring id = device->GetDeviceId();
    device->ConnectionEvents().Subscribe([&](void*, const auto& args) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(std::to_wstring(args.payload.status) + L" " + args.payload.deviceId);
    });

    // The poll runs on the agent's queue. The queue is held until the first poll is due, with a
    // task waiting behind the hold that posts a marker: the due poll is queued before that task
    // runs, so the marker runs after the poll.
    auto agent = device->ConfigurationAgent();
    auto& queue = agent->Queue();
    std::promise<void> hold;
    std::shared_future<void> held = hold.get_future().share();
    std::atomic<bool> holding{false};
    struct Release {
        std::promise<void>& promise;
        bool done = false;
        void operator()() {
            if (!done) {
                done = true;
                promise.set_value();
            }
        }
        ~Release() { (*this)(); }
    } release{hold};
    queue.Post([held, &holding] {
        holding.store(true);
        held.wait();
    });
    ASSERT_TRUE(WaitUntil([&holding] { return holding.load(); }));
    device->StartStatusPolling();
    const auto due = timing::Deadline(std::chrono::milliseconds(Device::kStatusPollPeriodMs));
    auto polled = std::make_shared<std::promise<void>>();
    queue.Post([&queue, polled] { queue.Post([polled] { polled->set_value(); }); });
    // The device cannot be read when the poll comes.
    const auto path = dir.Path() / ("kbr7-" + std::to_string(kManufacturing) + ".json");
    const auto aside = dir.Path() / "aside";
    std::filesystem::rename(path, aside);
    ASSERT_TRUE(WaitUntil([due] { return timing::Clock::now() >= due; }));
    release();
    ASSERT_EQ(polled->get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);

    std::filesystem::rename(aside, path);
    EXPECT_TRUE(NextBlock(*device));
    device->StopStatusPolling();
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(events, std::vector<std::wstring>{});
    }
    EXPECT_EQ(serials(), listed);
    EXPECT_EQ(device->GetDeviceId(), id);
}

}  // namespace
}  // namespace zelkor::test
