// The status poll of a running device: what it costs in threads, which agent it follows, and
// that it never holds up a component refresh running elsewhere.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "DeviceTestSupport.h"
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

}  // namespace
}  // namespace zelkor::test
