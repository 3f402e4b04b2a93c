// Test-tone playback through the device: completion, cancel, refusals, the missing endpoint with
// its clean-up text, two devices at once, and a playback device that stops by itself.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include <miniaudio.h>

#include "audio/Agent.h"
#include "command/Response.h"
#include "device/DeviceTestSupport.h"
#include "support/AudioSim.h"
#include "support/ConfigDeviceSim.h"

namespace zelkor::test {
namespace {
namespace playback_test {

namespace sim = platform::sim;
using device::audio::PlaybackEvent;
using device::command::Response;
using Clock = std::chrono::steady_clock;

// The last response a callback received.
struct Answer {
    std::mutex mutex;
    std::shared_ptr<Response> response;
    int calls = 0;
    Device::ResponseCallback Callback() {
        return [this](std::shared_ptr<Response> r) {
            std::lock_guard<std::mutex> lock(mutex);
            response = std::move(r);
            ++calls;
        };
    }
    std::shared_ptr<Response> Get() {
        std::lock_guard<std::mutex> lock(mutex);
        return response;
    }
    bool Wait() {
        return WaitUntil([this] { return Get() != nullptr; }, std::chrono::seconds(30));
    }
};

class PlaybackTest : public AudioSimTest {
  public:
    // A device on a mock file of that type, initialised (a mock audio agent for audio products).
    std::shared_ptr<Device> MockDevice(const std::string& type) {
        MockFile file(dir_, type + std::to_string(++files_) + ".json", Document(type));
        auto device = std::make_shared<Device>();
        device->AddConnection(file.Connect());
        device->Initialize(1);
        return device;
    }

    // Cancels until the playback ends as "canceled" (a cancel before the playback waits is not
    // heard).
    static void CancelUntilEnded(Device& device, const PlaybackLog& log) {
        WaitUntil([&] {
            device.CancelPlayback();
            const auto events = log.Events();
            return !events.empty() && events.back().status == "canceled";
        });
    }

    timing::ScopedScale fast_{0.01};
    TempDir dir_;
    int files_ = 0;
};

TEST_F(PlaybackTest, PlaysTheWholeToneAtRealTimeAndReachesItsEnd) {
    auto device = MockDevice("kbr5");
    PlaybackLog log(device->PlaybackEvents());
    Answer answer;
    timing::ScopedScale realTime(1.0);
    const auto start = Clock::now();
    device->PlayTestToneWithCallback(answer.Callback());
    ASSERT_TRUE(answer.Wait());
    const auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(11900));
    EXPECT_LT(elapsed, std::chrono::seconds(20));
    ASSERT_EQ(log.Count(), 1u);
    const PlaybackEvent event = log.Events()[0];
    EXPECT_FALSE(event.error);
    EXPECT_EQ(event.status, "complete");
    EXPECT_EQ(event.message, "Reached end of playback.");
    EXPECT_EQ(answer.Get()->statusName, "Success");
    EXPECT_EQ(answer.Get()->code, 200);
    // The task answers before it returns: the queue is idle once it has.
    EXPECT_TRUE(WaitUntil([&] { return !device->IsTaskQueueBusy(); }));
}

TEST_F(PlaybackTest, CancelEndsThePlaybackAtOnceAndRepeatedCancelsDoNothing) {
    auto device = MockDevice("kbr6");
    PlaybackLog log(device->PlaybackEvents());
    device->CancelPlayback();  // nothing plays: nothing happens
    timing::ScopedScale realTime(1.0);
    const auto start = Clock::now();
    Answer answer;
    device->PlayTestToneWithCallback(answer.Callback());
    CancelUntilEnded(*device, log);
    ASSERT_TRUE(answer.Wait());
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    device->CancelPlayback();
    device->CancelPlayback();
    ASSERT_EQ(log.Count(), 1u);
    EXPECT_FALSE(log.Events()[0].error);
    EXPECT_EQ(log.Events()[0].status, "canceled");
    EXPECT_EQ(log.Events()[0].message, "Playback was canceled by an external actor.");
    EXPECT_EQ(answer.Get()->code, 200);
}

TEST_F(PlaybackTest, TwoDevicesPlayAtOnceWithTheirOwnResults) {
    auto first = MockDevice("kbr5");
    auto second = MockDevice("kbr7");
    PlaybackLog firstLog(first->PlaybackEvents());
    PlaybackLog secondLog(second->PlaybackEvents());
    timing::ScopedScale scale(0.2);  // a 2.4 s tone
    first->PlayTestTone();
    second->PlayTestTone();
    ASSERT_TRUE(WaitUntil([&] { return first->IsTaskQueueBusy() && second->IsTaskQueueBusy(); }));
    CancelUntilEnded(*first, firstLog);
    ASSERT_TRUE(secondLog.WaitForEnd());
    ASSERT_EQ(firstLog.Count(), 1u);
    ASSERT_EQ(secondLog.Count(), 1u);
    EXPECT_EQ(firstLog.Events()[0].status, "canceled");
    EXPECT_EQ(secondLog.Events()[0].status, "complete");
}

TEST_F(PlaybackTest, RefusalsPublishOneFailureAndAnswerAtOnce) {
    struct Case {
        const char* type;
        bool busy;
        const char* status;
        const char* message;
    };
    const Case cases[] = {
        {"rk47", false, "ErrorUnsupportedCommand", "This device does not support audio playback."},
        {"generic-uvc", false, "ErrorUnsupportedCommand",
         "This device does not support audio playback."},
        {"kbr5", true, "ErrorAudioPlaybackInProgress",
         "An audio playback event is already underway."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        auto device = MockDevice(c.type);
        PlaybackLog log(device->PlaybackEvents());
        timing::ScopedScale realTime(1.0);
        if (c.busy) {
            device->PlayTestTone();
        }
        Answer answer;
        device->PlayTestToneWithCallback(answer.Callback());
        ASSERT_NE(answer.Get(), nullptr);  // answered on the calling thread
        EXPECT_EQ(answer.Get()->statusName, c.status);
        EXPECT_EQ(answer.Get()->message, c.message);
        ASSERT_GE(log.Count(), 1u);
        EXPECT_TRUE(log.Events()[0].error);
        EXPECT_EQ(log.Events()[0].status, "failure");
        EXPECT_EQ(log.Events()[0].message, c.message);
        if (c.busy) {
            EXPECT_EQ(answer.Get()->code, 431);
            // A calibration is refused the same way while the playback runs.
            Answer calibration;
            device->FastCalibrate(calibration.Callback());
            ASSERT_NE(calibration.Get(), nullptr);
            EXPECT_EQ(calibration.Get()->code, 431);
            CancelUntilEnded(*device, log);
            EXPECT_EQ(log.Events().back().status, "canceled");
        } else {
            EXPECT_EQ(log.Count(), 1u);
            EXPECT_FALSE(device->IsTaskQueueBusy());
        }
    }
}

// Every event of a request carries the operation its call answered: a refusal its own, never
// the running playback's, and the agent's events the playback's.
TEST_F(PlaybackTest, EachRequestsEventsCarryItsOwnOperation) {
    auto device = MockDevice("kbr5");
    PlaybackLog log(device->PlaybackEvents());
    timing::ScopedScale realTime(1.0);
    const std::uint64_t tone = device->PlayTestTone();
    Answer calibration;
    const std::uint64_t refusedCalibration = device->FastCalibrate(calibration.Callback());
    Answer second;
    const std::uint64_t refusedTone = device->PlayTestToneWithCallback(second.Callback());
    ASSERT_EQ(log.Count(), 2u);  // the refusals, published inside the calls
    CancelUntilEnded(*device, log);
    ASSERT_TRUE(WaitUntil([&] { return !device->IsTaskQueueBusy(); }));
    const std::size_t before = log.Count();
    // A calibration asked afterwards runs (the mock's answer decides how it ends).
    Answer later;
    timing::ScopedScale fast(0.01);
    const std::uint64_t calibrationLater = device->FastCalibrate(later.Callback());
    ASSERT_TRUE(later.Wait());
    ASSERT_TRUE(WaitUntil([&] { return log.HasEnd() && log.Count() > before; }));

    const std::set<std::uint64_t> operations{tone, refusedCalibration, refusedTone,
                                             calibrationLater};
    EXPECT_EQ(operations.size(), 4u);
    EXPECT_EQ(operations.count(0), 0u);
    const auto events = log.Events();
    EXPECT_EQ(events[0].operation, refusedCalibration);
    EXPECT_EQ(events[1].operation, refusedTone);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(events[i].message, "An audio playback event is already underway.");
    }
    ASSERT_EQ(before, 3u);
    EXPECT_EQ(events[2].status, "canceled");
    EXPECT_EQ(events[2].operation, tone);
    for (std::size_t i = before; i < events.size(); ++i) {
        EXPECT_EQ(events[i].operation, calibrationLater) << events[i].status;
    }
}

// A cancel reaches the playback of its own request only: the cancels of a refused request, asked
// all through the running tone, leave it to play to its end, and the tone's own cancel ends it.
TEST_F(PlaybackTest, ACancelOfARefusedRequestLeavesTheRunningPlaybackAlone) {
    auto device = MockDevice("kbr5");
    PlaybackLog log(device->PlaybackEvents());
    timing::ScopedScale scale(0.1);  // a tone of 1.2 s
    Answer played;
    const std::uint64_t tone = device->PlayTestToneWithCallback(played.Callback());
    Answer refusal;
    const std::uint64_t refused = device->PlayTestToneWithCallback(refusal.Callback());
    ASSERT_TRUE(refusal.Wait());
    ASSERT_TRUE(WaitUntil([&] {
        device->CancelPlayback(refused);
        device->CancelPlayback(0);
        return played.Get() != nullptr;
    }));
    ASSERT_EQ(log.Count(), 2u);
    EXPECT_EQ(log.Events()[0].operation, refused);
    EXPECT_EQ(log.Events()[1].operation, tone);
    EXPECT_EQ(log.Events()[1].status, "complete");

    ASSERT_TRUE(WaitUntil([&] { return !device->IsTaskQueueBusy(); }));
    const std::uint64_t next = device->PlayTestTone();
    ASSERT_TRUE(WaitUntil([&] {
        device->CancelPlayback(next);
        return log.Count() == 3u;
    }));
    EXPECT_EQ(log.Events()[2].operation, next);
    EXPECT_EQ(log.Events()[2].status, "canceled");
}

// A kbr7 on USB whose container is 7.
class UsbPlaybackTest : public PlaybackTest {
  public:
    void SetUp() override {
        PlaybackTest::SetUp();
        sim_ = std::make_unique<ConfigDeviceSim>(
            ConfigDeviceSim::Options{0x5E9B, 0x0003, 7, L"SIM7", true, false});
    }
    std::shared_ptr<Device> UsbDevice() {
        auto device = std::make_shared<Device>();
        device->AddConnection(sim_->Connect());
        device->DetectProductKind();
        device->MakeAudioAgent(0);
        return device;
    }
    std::unique_ptr<ConfigDeviceSim> sim_;
};

TEST_F(UsbPlaybackTest, MissingEndpointAnswersWithTheCleanUpOutcomeAndNoEvent) {
    struct Case {
        std::vector<sim::RemovalOutcome> nodes;  // nodes named for the product
        const char* text;
        int reenumerations;
    };
    const Case cases[] = {
        {{}, " - (KBR media devnode removal message: media devnode not found.)", 0},
        {{sim::RemovalOutcome::kRemoved},
         " - (KBR media devnode removal message: media devnode removed - please try playing "
         "again.)",
         1},
        {{sim::RemovalOutcome::kRemoved, sim::RemovalOutcome::kNeedsReboot},
         " - (KBR media devnode removal message: reboot required.)", 0},
        {{sim::RemovalOutcome::kAccessDenied},
         " - (KBR media devnode removal message: access denied - admin mode required.)", 0},
        {{sim::RemovalOutcome::kFails}, " - (KBR media devnode removal message: remove failed.)",
         0},
    };
    for (const auto& c : cases) {
        sim::ResetAudio();
        int n = 0;
        for (const auto outcome : c.nodes) {
            sim::AddMediaNode({"HDAUDIO\\NODE" + std::to_string(++n), "Zelkor audio", "", true,
                               outcome});
        }
        auto device = UsbDevice();
        PlaybackLog log(device->PlaybackEvents());
        Answer answer;
        device->PlayTestToneWithCallback(answer.Callback());
        ASSERT_TRUE(answer.Wait());
        const auto response = answer.Get();
        EXPECT_EQ(response->statusName, "ErrorMediaDevice");
        EXPECT_EQ(response->code, 499);
        EXPECT_EQ(response->message, std::string("Media device not found.") + c.text);
        EXPECT_EQ(response->detail, "Command: play");
        EXPECT_EQ(sim::ReenumerationCount(), c.reenumerations);
        EXPECT_EQ(log.Count(), 0u);
    }
}

TEST_F(UsbPlaybackTest, PlaysOnTheEndpointOfItsContainer) {
    sim::AddAudioEndpoint({platform::AudioFlow::kRender,
                           sim::NullRecordEndpointId(platform::AudioFlow::kRender), ContainerId(7),
                           true, true});
    auto device = UsbDevice();
    ASSERT_TRUE(device->AudioAgent());
    EXPECT_FALSE(device->AudioAgent()->IsMock());
    PlaybackLog log(device->PlaybackEvents());
    Answer answer;
    device->PlayTestToneWithCallback(answer.Callback());
    ASSERT_TRUE(answer.Wait());
    EXPECT_EQ(answer.Get()->code, 200);
    ASSERT_EQ(log.Count(), 1u);
    EXPECT_EQ(log.Events()[0].status, "complete");
}

TEST_F(UsbPlaybackTest, FailingDirectoryCallCountsAsAMissingEndpoint) {
    sim::AddAudioEndpoint({platform::AudioFlow::kRender,
                           sim::NullRecordEndpointId(platform::AudioFlow::kRender), ContainerId(7),
                           true, true});
    sim::FailAudioCall(sim::AudioCall::kEndpointReadContainerId, platform::Error::kFailed);
    auto device = UsbDevice();
    PlaybackLog log(device->PlaybackEvents());
    Answer answer;
    device->PlayTestToneWithCallback(answer.Callback());
    ASSERT_TRUE(answer.Wait());
    EXPECT_EQ(answer.Get()->statusName, "ErrorMediaDevice");
    EXPECT_EQ(log.Count(), 0u);
}

// An agent whose playback device stops once it has played a little, as when the device is
// unplugged. The stop is made from outside; the library's stop callback of that stop is handed
// on once the stop call has returned, so that the playback releases a device at rest.
class StoppingAgent : public device::audio::Agent {
  public:
    StoppingAgent() : Agent(0) {}
    ~StoppingAgent() override { JoinStopper(); }
    // The stop is made on a thread of the test's own, which publishes the result once the stop
    // call has returned: Play may return while it still publishes, so the test joins it first.
    void JoinStopper() {
        if (stopper_.joinable()) {
            stopper_.join();
        }
    }
    void OnPlaybackData(ma_device* device, void* output, const void* input,
                        std::uint32_t frames) override {
        Agent::OnPlaybackData(device, output, input, frames);
        if (!started_.exchange(true)) {
            stopper_ = std::thread([this, device] {
                ma_device_stop(device);
                stopped_.store(true);
                Agent::OnPlaybackStopped(device);
            });
        }
    }
    void OnPlaybackStopped(ma_device* device) override {
        if (!started_.load() || stopped_.load()) {
            Agent::OnPlaybackStopped(device);
        }
    }

  private:
    std::atomic<bool> started_{false};
    std::atomic<bool> stopped_{false};
    std::thread stopper_;
};

TEST_F(PlaybackTest, DeviceThatStopsByItselfEndsThePlaybackAsAFailure) {
    StoppingAgent agent;
    PlaybackLog log(agent);
    timing::ScopedScale realTime(1.0);
    const auto start = Clock::now();
    agent.Play();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    agent.JoinStopper();
    ASSERT_EQ(log.Count(), 1u);
    EXPECT_TRUE(log.Events()[0].error);
    EXPECT_EQ(log.Events()[0].status, "failure");
    EXPECT_EQ(log.Events()[0].message, "Playback device stopped unexpectedly.");
}

TEST_F(PlaybackTest, StopCallbackPublishesFromTheDeviceThreadBeforeReleaseReturns) {
    device::audio::Agent agent(0);
    PlaybackLog log(agent);
    agent.Play();  // returns after releasing the device
    ASSERT_EQ(log.Count(), 1u);
    EXPECT_NE(log.Threads()[0], std::this_thread::get_id());
    EXPECT_EQ(log.Events()[0].status, "complete");
    EXPECT_EQ(agent.StoredResult().message, "Reached end of playback.");
    agent.Cancel();  // nothing plays any more
}

}  // namespace playback_test
}  // namespace
}  // namespace zelkor::test
