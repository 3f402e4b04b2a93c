// One operation at a time on a device: nothing writes the device's configuration while a firmware
// update holds it, and a firmware update, a fast calibration and a configuration reset never
// overlap. A request refused for either reason is answered at once with the holder's reason, and
// nothing of it reaches the device.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <ostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "DeviceTestSupport.h"
#include "command/Response.h"
#include "support/AudioSim.h"
#include "support/ConfigDeviceSim.h"
#include "support/Threads.h"

namespace zelkor::test {
namespace {
namespace claims_test {

using device::command::Response;

const std::string kUpdateText =
    "A firmware update is in progress. Configuration properties cannot be set until it completes.";
const std::string kFileUpdateText =
    "A firmware update is in progress. File access will be blocked until it completes.";
const std::string kCalibrationText =
    "A fast calibration is in progress. Cannot proceed before it completes.";
const std::string kResetText =
    "A configuration reset is in progress. Cannot proceed before it completes.";
const std::string kAnotherUpdateText =
    "Another firmware update is in progress. Cannot proceed before the previous one completes.";
const std::string kAnotherTransferText =
    "Another file transfer is in progress. Cannot proceed before the previous one completes.";
const std::string kTransferBusyText = "Another file transfer is in progress. Retry later";

// A release firmware record of a recent version instead of a probed one; everything else real.
class RecentRelease : public DeviceServices {
  public:
    void ProbeFirmwareVersion(Device& device) override {
        device.SetFirmwareRecord(
            device::firmware::MakeFirmware(device.GetProductKind(), {9, 9, 9}, 0));
    }
};

// The requests that write something (sets), of all the device was sent.
std::size_t Sets(const ConfigDeviceSim& sim) {
    std::size_t sets = 0;
    for (const auto& request : sim.Requests()) {
        sets += request.set ? 1 : 0;
    }
    return sets;
}

class ClaimsTest : public AudioSimTest {
  protected:
    std::shared_ptr<Device> Kbr5(ConfigDeviceSim& sim) {
        auto device = std::make_shared<Device>(std::make_unique<RecentRelease>());
        device->AddConnection(sim.Connect());
        device->Initialize(1);
        return StoppedWhenReleased(std::move(device));
    }
};

// Every request that writes the device's configuration, as a caller makes it.
struct Writer {
    const char* name;
    std::function<void(Device&, Device::ResponseCallback)> call;
    bool announces;  // refused with a "failure" playback event as well
};

const Writer kWriters[] = {
    {"resetAudioSettings", [](Device& d, auto cb) { d.ResetAudioSettings(cb); }, false},
    {"postConfigResetSettingsCleanUp",
     [](Device& d, auto cb) { d.PostConfigResetSettingsCleanUp(cb); }, false},
    {"set reset_configuration",
     [](Device& d, auto cb) { d.SetPropertyValue("reset_configuration", 1, cb); }, false},
    {"fast calibration", [](Device& d, auto cb) { d.FastCalibrate(cb); }, true},
    {"test tone", [](Device& d, auto cb) { d.PlayTestToneWithCallback(cb); }, true},
};

// Every writer asked of `device` is refused inside its call with the update's 419, and, with
// `heard`, announces it as a playback failure when it reports through events.
void ExpectEveryWriterRefusedAsDuringAnUpdate(Device& device, const PlaybackTimeline* heard = nullptr) {
    for (const Writer& writer : kWriters) {
        SCOPED_TRACE(writer.name);
        Answered outcome;
        writer.call(device, outcome.Callback());
        // Answered inside the call.
        ASSERT_EQ(outcome.Count(), 1u);
        EXPECT_EQ(outcome.Get()->code, 419);
        EXPECT_EQ(outcome.Get()->message, kUpdateText);
        if (heard != nullptr) {
            EXPECT_EQ(heard->Has("failure 0 error " + kUpdateText), writer.announces);
        }
    }
}

TEST_F(ClaimsTest, WhileAnUpdateHoldsTheDeviceNothingWritesItsConfiguration) {
    timing::ScopedScale fast(0.01);
    ConfigDeviceSim sim({0x5E9B, 0x0002, 1, L"K5", true, false});
    auto device = Kbr5(sim);
    PlaybackTimeline heard(*device);
    const std::uint64_t update = device->BeginFirmwareUpdate();
    ASSERT_NE(update, 0u);
    const std::size_t sent = sim.Requests().size();
    ExpectEveryWriterRefusedAsDuringAnUpdate(*device, &heard);
    EXPECT_EQ(sim.Requests().size(), sent);
    EXPECT_FALSE(heard.Has("status FastTrainInProgress"));
    EXPECT_TRUE(WaitUntil([&] { return !device->IsTaskQueueBusy(); }));

    // The same requests pass once the update is over.
    device->ReleaseFirmwareUpdate(update);
    const std::size_t sets = Sets(sim);
    Answered reset;
    device->ResetAudioSettings(reset.Callback());
    ASSERT_EQ(reset.Count(), 1u);
    EXPECT_EQ(reset.Get()->code, 200);
    EXPECT_EQ(Sets(sim) - sets, 6u);
}

TEST_F(ClaimsTest, AnUpdateThatBeginsDuringAConfigurationResetStopsItsWrites) {
    // The reset's pauses at their real length: the update begins after its first write.
    timing::ScopedScale real(1.0);
    ConfigDeviceSim sim({0x5E9B, 0x0002, 1, L"K5", true, false});
    auto device = Kbr5(sim);
    const std::size_t base = Sets(sim);
    Answered reset;
    // Joined however the test ends (the reset ends by itself).
    std::jthread resetting([&] { device->ResetAudioSettings(reset.Callback()); });
    ASSERT_TRUE(WaitUntil([&] { return Sets(sim) == base + 1; }));
    device->SetUpdatingFirmware(true);  // a reset of the device, which holds it as an update does
    resetting.join();
    ASSERT_EQ(reset.Count(), 1u);
    const auto results = nlohmann::json::parse(reset.Get()->valueText);
    ASSERT_EQ(results.size(), 6u);
    EXPECT_EQ(results[0]["code"], 200);
    for (std::size_t i = 1; i < results.size(); ++i) {
        EXPECT_EQ(results[i]["code"], 419) << results[i].dump();
        EXPECT_EQ(results[i]["message"], kUpdateText) << results[i].dump();
    }
    EXPECT_EQ(Sets(sim), base + 1);
    device->SetUpdatingFirmware(false);
}

TEST_F(ClaimsTest, AFirmwareUpdateACalibrationAndAConfigurationResetNeverOverlap) {
    ConfigDeviceSim sim({0x5E9B, 0x0002, 1, L"K5", true, false});
    auto device = Kbr5(sim);
    const std::size_t base = Sets(sim);

    // What each holder gives the requests asked while it holds the device.
    struct Holder {
        const char* name;
        double scale;  // of the holder's pauses: it holds the device well beyond the requests
        std::function<std::jthread(Device&, Answered&)> start;  // joined however the case ends
        std::function<bool(const ConfigDeviceSim&)> started;
        std::uint16_t code;
        std::string reason;
    };
    const Holder holders[] = {
        {"a fast calibration", 0.1,
         [](Device& d, Answered& o) {
             d.FastCalibrate(o.Callback());
             return std::jthread();
         },
         [](const ConfigDeviceSim&) { return true; }, 431, kCalibrationText},
        {"a configuration reset", 1.0,
         [](Device& d, Answered& o) {
             return std::jthread([&d, &o] { d.ResetAudioSettings(o.Callback()); });
         },
         [base](const ConfigDeviceSim& s) { return Sets(s) > base + 1; }, 426, kResetText},
    };
    for (const Holder& holder : holders) {
        SCOPED_TRACE(holder.name);
        timing::ScopedScale scale(holder.scale);
        PlaybackTimeline heard(*device);
        Answered held;
        std::jthread running = holder.start(*device, held);
        ASSERT_TRUE(WaitUntil([&] { return holder.started(sim); }));

        // A firmware load asked meanwhile is refused at once with the holder's reason.
        EXPECT_EQ(device->BeginFirmwareUpdate(), 0u);
        EXPECT_FALSE(device->IsUpdatingFirmware());
        std::vector<std::string> loads;
        auto token = device->LoadEvents().Subscribe([&loads](void*, const auto& a) {
            loads.push_back(a.payload.phase + " " + a.payload.message);
        });
        device->LoadFirmware(std::make_shared<Bytes>(300, 7), true, true, true);
        device->LoadEvents().Unsubscribe(token);
        EXPECT_EQ(loads, (std::vector<std::string>{"failure " + holder.reason}));

        for (const Writer& writer : kWriters) {
            if (std::string(writer.name) == "test tone") {
                continue;  // no configuration write: it only shares the calibration's task queue
            }
            SCOPED_TRACE(writer.name);
            Answered outcome;
            writer.call(*device, outcome.Callback());
            ASSERT_EQ(outcome.Count(), 1u);
            const auto answer = outcome.Get();
            if (std::string(writer.name) == "fast calibration" && holder.code == 431) {
                EXPECT_EQ(answer->code, 431);  // a second calibration: the device's task is busy
                continue;
            }
            EXPECT_EQ(answer->code, holder.code);
            EXPECT_EQ(answer->message, holder.reason);
        }

        // The holder goes on to its own end, and then the device is free again.
        ASSERT_TRUE(WaitUntil([&] { return held.Count() == 1; }));
        if (running.joinable()) {
            running.join();
        }
        EXPECT_EQ(held.Get()->code, 200);
        // The calibration ran to its end; the one refused during the reset heard the reason.
        EXPECT_TRUE(heard.Has(holder.code == 431 ? "complete 100 Fast calibrate operation finished."
                                                 : "failure 0 error " + kResetText));
        ASSERT_TRUE(WaitUntil([&] { return !device->IsTaskQueueBusy(); }));
        const std::uint64_t update = device->BeginFirmwareUpdate();
        EXPECT_NE(update, 0u);
        device->ReleaseFirmwareUpdate(update);
    }
    // The calibration wrote "fast_calibration" once and the reset its six properties: the refused
    // requests sent nothing.
    EXPECT_EQ(Sets(sim) - base, 7u);
}

TEST_F(ClaimsTest, AFileTaskAskedBeforeAnUpdateRunsWhenItsTurnComesAndTheUpdateIsRefused) {
    TempDir dir;
    MockFile file(dir, "kbr5.json", Document("kbr5"));
    auto device = std::make_shared<Device>();
    device->AddConnection(file.Connect());
    device->Initialize(1);
    // The file queue is busy with an earlier task until the update has been asked for.
    std::promise<void> go;
    std::shared_future<void> gate = go.get_future().share();
    device->FileQueue().Post([gate] { gate.wait(); });
    struct Case {
        const char* name;
        std::function<void(Device&, Device::ResponseCallback)> call;
    };
    const Case cases[] = {
        {"write",
         [](Device& d, auto cb) {
             d.WriteFile("Data", "IotCredentials", R"({"accessKey":"k","deviceId":"d"})", cb);
         }},
        {"delete", [](Device& d, auto cb) { d.DeleteFile("Data", "IotCredentials", cb); }},
    };
    std::vector<std::unique_ptr<Answered>> outcomes;
    for (const Case& c : cases) {
        outcomes.push_back(std::make_unique<Answered>());
        c.call(*device, outcomes.back()->Callback());
        EXPECT_EQ(outcomes.back()->Count(), 0u) << c.name;  // queued
    }
    // The requests asked first hold the device: the update is refused at once and says why.
    std::string refusal;
    EXPECT_EQ(device->BeginFirmwareUpdate(&refusal), 0u);
    EXPECT_EQ(refusal, kAnotherTransferText);
    EXPECT_FALSE(device->IsUpdatingFirmware());
    go.set_value();
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_TRUE(WaitUntil([&] { return outcomes[i]->Count() == 1; }));
        EXPECT_EQ(outcomes[i]->Get()->code, 200);
    }
    // Once they are answered the device is free again.
    const std::uint64_t update = device->BeginFirmwareUpdate();
    EXPECT_NE(update, 0u);
    device->ReleaseFirmwareUpdate(update);
}

// A status block whose byte 8 holds `bits` (never an all-zero block).
Device::StatusBlock ResetBits(std::uint8_t bits) {
    Device::StatusBlock block{};
    block[0] = 0x01;
    block[8] = bits;
    return block;
}

// Ends a factory reset of the device itself, as its status block tells it: the clean-up of the
// reset runs on the calling thread. Answers how many writes reached the device meanwhile.
std::size_t EndFactoryReset(Device& device, const ConfigDeviceSim& sim) {
    device.OnDeviceStatus(ResetBits(0x00));
    device.OnDeviceStatus(ResetBits(0x80));
    const std::size_t before = Sets(sim);
    device.OnDeviceStatus(ResetBits(0x00));
    return Sets(sim) - before;
}

TEST_F(ClaimsTest, TheCleanUpOfTheDevicesOwnFactoryResetIsWrittenWhileACalibrationOrAResetRuns) {
    ConfigDeviceSim sim({0x5E9B, 0x0002, 1, L"K5", true, false});
    auto device = Kbr5(sim);
    std::size_t alone = 0;
    {
        timing::ScopedScale fast(0.01);
        alone = EndFactoryReset(*device, sim);
    }
    ASSERT_GT(alone, 0u);

    // What holds the device when its factory reset ends: the device reset its configuration
    // itself, and its clean-up is written all the same (it was refused and lost).
    struct Holder {
        const char* name;
        double scale;
        std::function<std::jthread(Device&, Answered&)> start;  // joined however the case ends
        std::size_t started;  // writes of the holder's that show it holds the device
    };
    const Holder holders[] = {
        {"a fast calibration", 0.1,
         [](Device& d, Answered& o) {
             d.FastCalibrate(o.Callback());
             return std::jthread();
         },
         1},
        {"a configuration reset", 1.0,
         [](Device& d, Answered& o) {
             return std::jthread([&d, &o] { d.ResetAudioSettings(o.Callback()); });
         },
         2},
    };
    for (const Holder& holder : holders) {
        SCOPED_TRACE(holder.name);
        timing::ScopedScale scale(holder.scale);
        Answered held;
        const std::size_t start = Sets(sim);
        std::jthread running = holder.start(*device, held);
        ASSERT_TRUE(WaitUntil([&] { return Sets(sim) - start >= holder.started; }));
        EXPECT_EQ(held.Count(), 0u);  // it still holds the device
        EXPECT_GE(EndFactoryReset(*device, sim), alone);
        ASSERT_TRUE(WaitUntil([&] { return held.Count() == 1; }));
        if (running.joinable()) {
            running.join();
        }
        EXPECT_EQ(held.Get()->code, 200);
        ASSERT_TRUE(WaitUntil([&] { return !device->IsTaskQueueBusy(); }));
    }

    // While a firmware update holds the device nothing is written, the clean-up included.
    const std::uint64_t update = device->BeginFirmwareUpdate();
    ASSERT_NE(update, 0u);
    EXPECT_EQ(EndFactoryReset(*device, sim), 0u);
    device->ReleaseFirmwareUpdate(update);
}

// A release firmware record of a recent version whose restart (the reset wait) waits for a gate.
class GatedRestart : public RecentRelease {
  public:
    explicit GatedRestart(std::shared_future<void> gate) : gate_(std::move(gate)) {}
    void Reset(const std::shared_ptr<Device>& device, const std::shared_ptr<RestartRequest>& restart) override {
        gate_.wait();
        device->Reset(restart);
    }

  private:
    std::shared_future<void> gate_;
};

TEST_F(ClaimsTest, ARestartOfAMockDeviceHoldsItFromTheCallThatAsksForIt) {
    timing::ScopedScale fast(0.01);
    TempDir dir;
    MockFile file(dir, "kbr7.json", Document("kbr7"));
    std::promise<void> open;
    auto device = std::make_shared<Device>(std::make_unique<GatedRestart>(open.get_future().share()));
    device->AddConnection(file.Connect());
    device->Initialize(1);
    Answered restart;
    device->SetPropertyValue("devadmin_reset", 1, restart.Callback());
    // It is answered once its reset wait has asked the device; that wait has not begun on its
    // thread: what is asked now is refused all the same.
    EXPECT_EQ(restart.Count(), 0u);
    EXPECT_TRUE(device->IsUpdatingFirmware());
    ExpectEveryWriterRefusedAsDuringAnUpdate(*device);
    EXPECT_EQ(device->BeginFirmwareUpdate(), 0u);
    // Once the restart has ended (here without a load agent to reset the device with, so that it
    // is answered as not done), the device is free again.
    open.set_value();
    ASSERT_TRUE(WaitUntil([&] { return restart.Count() == 1; }));
    EXPECT_NE(restart.Get()->code, 200);
    ASSERT_TRUE(WaitUntil([&] { return !device->IsUpdatingFirmware(); }));
    const std::uint64_t update = device->BeginFirmwareUpdate();
    EXPECT_NE(update, 0u);
    device->ReleaseFirmwareUpdate(update);

    // Services that carry out no restart leave the device free once the reset wait has returned.
    auto other = std::make_shared<Device>(std::make_unique<RecentRelease>());
    other->AddConnection(file.Connect());
    other->Initialize(1);
    Answered asked;
    other->SetPropertyValue("devadmin_reset", 1, asked.Callback());
    ASSERT_TRUE(WaitUntil([&] { return asked.Count() == 1; }));
    EXPECT_NE(asked.Get()->code, 200);  // no restart took place
    ASSERT_TRUE(WaitUntil([&] { return !other->IsUpdatingFirmware(); }));
    const std::uint64_t later = other->BeginFirmwareUpdate();
    EXPECT_NE(later, 0u);
    other->ReleaseFirmwareUpdate(later);

    // A device whose source is gone is refused at once: nothing is announced, nothing suspended.
    {
        auto gone = std::make_shared<Device>(std::make_unique<RecentRelease>());
        const auto connection = file.Connect();
        gone->AddConnection(connection);
        gone->Initialize(1);
        gone->RemoveConnection(connection);
        EventLog events(*gone);
        Answered refused;
        gone->SetPropertyValue("devadmin_reset", 1, refused.Callback());
        ASSERT_EQ(refused.Count(), 1u);
        EXPECT_EQ(refused.Get()->code, 499);
        EXPECT_EQ(events.Lines(), std::vector<std::string>{});
        EXPECT_FALSE(gone->IsStatusPollingSuspended());
        EXPECT_FALSE(gone->IsUpdatingFirmware());
    }

    // A device that is stopping starts no reset wait: the restart is not reported done and holds
    // nothing.
    other->Stop();
    Answered stopping;
    other->SetPropertyValue("devadmin_reset", 1, stopping.Callback());
    ASSERT_EQ(stopping.Count(), 1u);
    EXPECT_NE(stopping.Get()->code, 200);
    EXPECT_FALSE(other->IsUpdatingFirmware());
}

// A restart of a mock device is answered from what its document did, also with no manager
// watching its folder: the document went aside and came back ("success"); services that carry out
// no restart leave it in place, and the device neither stays held nor stays resetting.
TEST_F(ClaimsTest, ARestartOfALoneMockDeviceIsAnsweredFromWhatItsDocumentDid) {
    timing::ScopedScale fast(0.05);
    TempDir dir;
    MockFile file(dir, "kbr7.json", R"({"type":"kbr7","buildType":"release","state":{"firmwareVersion":"1.2.0"}})");
    const std::filesystem::path document = dir.Path() / "kbr7.json";
    auto device = std::make_shared<Device>();
    device->AddConnection(file.Connect());
    device->Initialize(1);
    Answered restart;
    device->SetPropertyValue("devadmin_reset", 1, restart.Callback());
    EXPECT_TRUE(WaitUntil([&] { return std::filesystem::exists(document.string() + ".power-cycle"); }));
    ASSERT_NE(restart.Wait(), nullptr);
    EXPECT_EQ(restart.Get()->code, 200) << restart.Get()->message;
    EXPECT_TRUE(std::filesystem::exists(document));
    EXPECT_FALSE(std::filesystem::exists(document.string() + ".power-cycle"));
    device->Stop();

    auto other = std::make_shared<Device>(std::make_unique<RecentRelease>());
    other->AddConnection(file.Connect());
    other->Initialize(1);
    EventLog events(*other);
    Answered asked;
    other->SetPropertyValue("devadmin_reset", 1, asked.Callback());
    ASSERT_NE(asked.Wait(), nullptr);
    // Answered as the restart ended, in the same words as its final event.
    const std::string notReached = "The device was not restarted: its restart request did not reach it.";
    EXPECT_EQ(asked.Get()->code, 499);
    EXPECT_EQ(asked.Get()->message, notReached);
    EXPECT_TRUE(WaitUntil([&] {
        const auto lines = events.Lines();
        return std::find(lines.begin(), lines.end(), "load failure 100 " + notReached) != lines.end();
    })) << testing::PrintToString(events.Lines());
    EXPECT_TRUE(WaitUntil([&] { return !other->IsUpdatingFirmware(); }));
    EXPECT_FALSE(other->IsStatusPollingSuspended());
    EXPECT_FALSE(std::filesystem::exists(document.string() + ".power-cycle"));
}

// ---- One claim per device, taken at the call ----------------------------------------------------

// A release firmware record of a recent version whose restarts (the reset wait) wait for a gate
// that the test opens, and are counted.
class CountedRestart : public RecentRelease {
  public:
    struct State {
        std::promise<void> open;
        std::shared_future<void> gate = open.get_future().share();
        std::atomic<int> restarts{0};
    };
    explicit CountedRestart(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void Reset(const std::shared_ptr<Device>& device, const std::shared_ptr<RestartRequest>& restart) override {
        ++state_->restarts;
        state_->gate.wait();
        device->Reset(restart);
    }

  private:
    std::shared_ptr<State> state_;
};

// A mock kbr7 whose restarts wait for the test, with the restarts and connection events counted.
struct HeldDevice {
    explicit HeldDevice(const TempDir& dir)
        : file(dir, "kbr7.json", Document("kbr7")),
          restart(std::make_shared<CountedRestart::State>()) {
        device = std::make_shared<Device>(std::make_unique<CountedRestart>(restart));
        connection = file.Connect();
        device->AddConnection(connection);
        device->Initialize(1);
        token = device->ConnectionEvents().Subscribe(
            [this](void*, const auto& args) { resettings += args.payload.status == 2 ? 1 : 0; });
    }
    ~HeldDevice() {
        try {
            restart->open.set_value();
        } catch (const std::future_error&) {
        }
        device->ConnectionEvents().Unsubscribe(token);
        device->Stop();
    }
    MockFile file;
    std::shared_ptr<CountedRestart::State> restart;
    decltype(file.Connect()) connection;
    std::shared_ptr<Device> device;
    std::atomic<int> resettings{0};
    int token = 0;
};

// What a request is answered with: code and message; 200 when it was taken.
struct Outcome {
    std::uint16_t code = 0;
    std::string message;
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
    return out << outcome.code << " \"" << outcome.message << "\"";
}

const Outcome kTaken{200, ""};

// One kind of operation that holds the device once taken: how it is asked, and (once taken) how
// the test lets it end.
struct Operation {
    const char* name;
    // Asks for the operation at once; the outcome of the ask (200 when taken, whatever the
    // operation later answers), and `end`, which lets a taken operation end and waits for that.
    std::function<Outcome(HeldDevice&, std::function<void()>& end)> ask;
};

Outcome OutcomeOf(const Answered& answered) {
    const auto response = answered.Get();
    return response ? Outcome{response->code, response->message} : kTaken;
}

// Asks for a restart: a refused one is answered inside the call, a taken one by its reset wait,
// which waits for the test. With `gone`, the device then loses its connection, as a mock does
// while it restarts (its document is aside).
Outcome AskRestart(HeldDevice& held, std::function<void()>& end, bool gone) {
    auto answered = std::make_shared<Answered>();
    held.device->SetPropertyValue("devadmin_reset", 1, answered->Callback());
    if (answered->Count() != 0) {
        return OutcomeOf(*answered);
    }
    EXPECT_TRUE(WaitUntil([&] { return held.restart->restarts.load() == 1; }));
    if (gone) {
        held.device->RemoveConnection(held.connection);
    }
    end = [&held, answered] {
        held.restart->open.set_value();
        EXPECT_TRUE(WaitUntil([&] { return answered->Count() == 1; }));
        EXPECT_TRUE(WaitUntil([&] { return !held.device->IsUpdatingFirmware(); }));
    };
    return kTaken;
}

const Operation kOperations[] = {
    {"a firmware load",
     [](HeldDevice& held, std::function<void()>& end) {
         std::string refusal;
         const std::uint64_t update = held.device->BeginFirmwareUpdate(&refusal);
         if (update == 0) {
             return Outcome{100, refusal.empty() ? kAnotherUpdateText : refusal};
         }
         end = [&held, update] { held.device->ReleaseFirmwareUpdate(update); };
         return kTaken;
     }},
    {"a firmware load giving its motif back",
     [](HeldDevice& held, std::function<void()>& end) {
         std::string refusal;
         const std::uint64_t update = held.device->BeginFirmwareUpdate(&refusal);
         if (update == 0) {
             return Outcome{100, refusal.empty() ? kAnotherUpdateText : refusal};
         }
         // The load has ended (its update flag is down) and its motif is on its way back.
         held.device->SetUpdatingFirmware(false);
         end = [&held, update] { held.device->ReleaseFirmwareUpdate(update); };
         return kTaken;
     }},
    {"a restart",
     [](HeldDevice& held, std::function<void()>& end) { return AskRestart(held, end, false); }},
    {"a restart whose device went",
     [](HeldDevice& held, std::function<void()>& end) { return AskRestart(held, end, true); }},
    {"a fast calibration",
     [](HeldDevice& held, std::function<void()>& end) {
         if (auto refusal = held.device->TakeClaim(Device::Claim::kCalibration)) {
             return Outcome{refusal->code, refusal->message};
         }
         end = [&held] { held.device->ReleaseClaim(Device::Claim::kCalibration); };
         return kTaken;
     }},
    {"a configuration reset",
     [](HeldDevice& held, std::function<void()>& end) {
         // The reset runs on a thread of its own and holds the device until the test lets its
         // writes go on (the mock's document writes wait for the folder's writer lock).
         auto answered = std::make_shared<Answered>();
         auto hold = held.device->Take(Device::Claim::kConfigurationReset);
         if (!hold.Taken()) {
             return Outcome{hold.Refusal()->code, hold.Refusal()->message};
         }
         auto running = std::make_shared<std::promise<void>>();
         auto shared = std::make_shared<Device::HeldClaim>(std::move(hold));
         std::thread([device = held.device, answered, shared,
                      gate = running->get_future().share()] {
             gate.wait();
             device->ResetAudioSettings(answered->Callback(), std::move(*shared));
         }).detach();
         end = [answered, running] {
             running->set_value();
             EXPECT_TRUE(WaitUntil([&] { return answered->Count() == 1; }));
             EXPECT_EQ(answered->Get()->code, 200);
         };
         return kTaken;
     }},
    {"a file write",
     [](HeldDevice& held, std::function<void()>& end) {
         // Its turn on the file queue comes once the test opens the gate.
         auto gate = std::make_shared<std::promise<void>>();
         held.device->FileQueue().Post([turn = gate->get_future().share()] { turn.wait(); });
         auto answered = std::make_shared<Answered>();
         held.device->WriteFile("Data", "IotCredentials", R"({"accessKey":"k","deviceId":"d"})",
                                answered->Callback());
         if (answered->Count() == 1) {
             gate->set_value();
             return OutcomeOf(*answered);
         }
         end = [answered, gate] {
             gate->set_value();
             EXPECT_TRUE(WaitUntil([&] { return answered->Count() == 1; }));
             EXPECT_EQ(answered->Get()->code, 200);
         };
         return kTaken;
     }},
};

// What the operation asked (column) gets while the one taken first (row) holds the device: a load
// its load event's message (code 100 here), the others their code and message; 200 when taken.
std::map<std::pair<std::string, std::string>, Outcome> ExpectedOutcomes() {
    const Outcome update{419, kUpdateText};
    const Outcome updateFile{419, kFileUpdateText};
    std::map<std::string, std::map<std::string, Outcome>> rows{
        {"a firmware load",
         {{"a firmware load", {100, kAnotherUpdateText}},
          {"a restart", update},
          {"a fast calibration", update},
          {"a configuration reset", update},
          {"a file write", updateFile}}},
        {"a fast calibration",
         {{"a firmware load", {100, kCalibrationText}},
          {"a restart", {431, kCalibrationText}},
          {"a fast calibration", {431, kCalibrationText}},
          {"a configuration reset", {431, kCalibrationText}},
          {"a file write", kTaken}}},
        {"a configuration reset",
         {{"a firmware load", {100, kResetText}},
          {"a restart", {426, kResetText}},
          {"a fast calibration", {426, kResetText}},
          {"a configuration reset", {426, kResetText}},
          {"a file write", kTaken}}},
        {"a file write",
         {{"a firmware load", {100, kAnotherTransferText}},
          {"a restart", {409, kTransferBusyText}},
          {"a fast calibration", kTaken},
          {"a configuration reset", kTaken},
          {"a file write", kTaken}}},
    };
    // A restart holds the device as a load does, also while the device is away for it.
    rows["a firmware load giving its motif back"] = rows["a firmware load"];
    rows["a restart"] = rows["a firmware load"];
    rows["a restart whose device went"] = rows["a firmware load"];
    std::map<std::pair<std::string, std::string>, Outcome> expected;
    for (const auto& [holder, row] : rows) {
        for (const auto& [asked, outcome] : row) {
            expected[{holder, asked}] = outcome;
        }
    }
    return expected;
}

TEST_F(ClaimsTest, WhatHoldsTheDeviceRefusesEveryOtherOperationAtItsCallAndARefusedOneDoesNothing) {
    timing::ScopedScale fast(0.01);
    const auto expected = ExpectedOutcomes();
    for (const Operation& holder : kOperations) {
        for (const Operation& asked : kOperations) {
            if (std::string(asked.name) == "a firmware load giving its motif back" ||
                std::string(asked.name) == "a restart whose device went") {
                continue;  // the same request as a firmware load, a restart
            }
            SCOPED_TRACE(std::string(holder.name) + " holds the device, " + asked.name +
                         " is asked");
            TempDir dir;
            HeldDevice held(dir);
            std::function<void()> endHolder;
            ASSERT_EQ(holder.ask(held, endHolder), kTaken);
            const int restarts = held.restart->restarts.load();
            const int resettings = held.resettings.load();
            std::function<void()> endAsked;
            const Outcome outcome = asked.ask(held, endAsked);
            EXPECT_EQ(outcome, expected.at({holder.name, asked.name}));
            if (outcome.code != 200) {
                // Refused: no restart began, and nothing announced one.
                EXPECT_EQ(held.restart->restarts.load(), restarts);
                EXPECT_EQ(held.resettings.load(), resettings);
                EXPECT_FALSE(!std::string(holder.name).starts_with("a restart") &&
                             held.device->IsStatusPollingSuspended());
            }
            endHolder();
            if (endAsked) {
                endAsked();
            }
            // Once both ended, nothing holds the device.
            std::function<void()> endAgain;
            EXPECT_EQ(kOperations[0].ask(held, endAgain), kTaken);
            if (endAgain) {
                endAgain();
            }
        }
    }
}

// A device that says by its status that it restarts, and then that it is back, while it kept its
// connection: its restart is over at once, and a restart asked then is not refused.
TEST_F(ClaimsTest, ARestartTheStatusToldEndsWhenTheStatusSaysTheDeviceIsBack) {
    ConfigDeviceSim sim({0x5E9B, 0x0002, 1, L"K5", true, false});
    auto device = Kbr5(sim);
    for (const std::uint8_t bit : {std::uint8_t{0x10}, std::uint8_t{0x20}}) {
        SCOPED_TRACE(static_cast<int>(bit));
        device->OnDeviceStatus(ResetBits(0x00));
        device->OnDeviceStatus(ResetBits(bit));
        EXPECT_TRUE(device->Restarting());
        device->OnDeviceStatus(ResetBits(0x00));
        EXPECT_TRUE(WaitedFor("the restart's end", [&] { return !device->Restarting(); }));
    }
}

}  // namespace claims_test
}  // namespace
}  // namespace zelkor::test
