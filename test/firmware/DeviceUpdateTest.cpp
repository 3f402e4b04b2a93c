// The device's firmware update over a simulated firmware-load device on the USB simulator and over
// mock documents: path choice, completion, refusals, the reset wait and the resumption.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Utilities/Time.h"
#include "command/ConfigurationAgent.h"
#include "device/Device.h"
#include "file/TransferAgent.h"
#include "firmware/FirmwareTestSupport.h"
#include "firmware/LoadAgent.h"
#include "network/FileConnection.h"
#include "platform/sim/UsbSimulator.h"
#include "support/BlockTransferDevice.h"
#include "support/ConfigDeviceSim.h"
#include "support/FileTransferDevice.h"
#include "support/FirmwareLoadDevice.h"
#include "support/SimulatedCamera.h"
#include "support/TempDir.h"
#include "support/Threads.h"
#include "support/UdpPeer.h"
#include "support/Wait.h"
#include "network/UdpDevice.h"
#include "Utilities/UDPSocket.h"

namespace {
namespace device_update_test {

using zelkor::Bytes;
using zelkor::Device;
using zelkor::MakeSharedBytes;
using zelkor::SharedBytes;
using zelkor::device::firmware::LoadEvent;
using zelkor::test::FirmwareLoadDevice;
namespace timing = zelkor::utilities::timing;

using zelkor::test::JoinedThread;
using zelkor::test::StoppedWhenReleased;
using zelkor::test::WaitedFor;
using zelkor::test::WaitUntil;

// A new device with `connection` as its first connection, initialised as a kbr6.
std::shared_ptr<Device> InitializedOver(
    const std::shared_ptr<zelkor::network::physical::UsbConnection<zelkor::Guid>>& connection) {
    auto device = std::make_shared<Device>();
    device->AddConnection(connection);
    device->Initialize(1);
    return device;
}

// Every load and connection event the device publishes. What the device's callbacks write into is
// shared with them: a thread of the device that publishes after the recorder went (a restart's end
// announcing "reconnected" once the case has ended) writes into what it still holds.
class DeviceEvents {
  public:
    explicit DeviceEvents(Device& device) : state_(std::make_shared<State>()) {
        device.LoadEvents().Subscribe([state = state_](void*, const auto& args) {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->load.push_back(args.payload);
        });
        device.ConnectionEvents().Subscribe([state = state_](void*, const auto& args) {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->connection.push_back(args.payload.status);
        });
    }
    std::vector<LoadEvent> Load() const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->load;
    }
    std::vector<int> Connection() const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->connection;
    }
    bool Saw(const std::string& phase) const {
        for (const auto& e : Load()) {
            if (e.phase == phase) {
                return true;
            }
        }
        return false;
    }
    std::vector<std::string> Phases() const {
        std::vector<std::string> phases;
        for (const auto& e : Load()) {
            phases.push_back(e.phase);
        }
        return phases;
    }
    std::vector<int> Progress(const std::string& phase) const {
        std::vector<int> progress;
        for (const auto& e : Load()) {
            if (e.phase == phase) {
                progress.push_back(e.progress);
            }
        }
        return progress;
    }
    LoadEvent Last() const {
        const auto events = Load();
        return events.empty() ? LoadEvent{} : events.back();
    }

  private:
    struct State {
        std::mutex mutex;
        std::vector<LoadEvent> load;
        std::vector<int> connection;
    };
    std::shared_ptr<State> state_;
};

// Stops `device` (its threads joined) as the scope ends, however it ends.
zelkor::test::AtScopeEnd Stopped(const std::shared_ptr<Device>& device) {
    return zelkor::test::AtScopeEnd([device] { device->Stop(); });
}

// A firmware-version report of the layout of kinds 0, 2 and 5.
Bytes VersionReport(std::uint8_t major, std::uint8_t minor, std::uint32_t build,
                    std::uint8_t b7 = 0xEE) {
    return {major,
            minor,
            static_cast<std::uint8_t>(build >> 24),
            static_cast<std::uint8_t>(build >> 16),
            static_cast<std::uint8_t>(build >> 8),
            static_cast<std::uint8_t>(build),
            0,
            b7};
}

// Runs the initialisation steps that make the firmware record and the load agent.
void Prepare(Device& device) {
    device.DetectProductKind();
    device.ProbeFirmwareVersion();
    device.SetUpConfigurationAgent();
    device.CreateLoadAgent();
}

std::shared_ptr<Device> UsbDevice(const FirmwareLoadDevice& firmware) {
    auto device = StoppedWhenReleased(std::make_shared<Device>());
    device->AddConnection(firmware.Connect());
    Prepare(*device);
    return device;
}

// The device is back from its restart, as its manager hands its return over: a source of it arrives.
void Return(Device& device, const FirmwareLoadDevice& firmware) {
    EXPECT_TRUE(device.HandOver(firmware.Connect(), Device::SourceChange::kArrived, 1));
}

std::shared_ptr<Device> MockDevice(const zelkor::test::TempDir& dir, const std::string& name,
                                   const std::string& document) {
    auto device = StoppedWhenReleased(std::make_shared<Device>());
    device->AddConnection(std::make_shared<zelkor::network::physical::FileConnection>(
        zelkor::test::Wide(dir.Write(name, document))));
    Prepare(*device);
    return device;
}

std::string MockDocument(const std::string& type, const std::string& version) {
    return R"({"type":")" + type + R"(","buildType":"release","serialNumber":"S1","state":{"firmwareVersion":")" +
           version + R"("}})";
}

class DeviceUpdateTest : public ::testing::Test {
  protected:
    void SetUp() override { zelkor::platform::sim::Reset(); }
    void TearDown() override { zelkor::platform::sim::Reset(); }

    timing::ScopedScale scale_{0.01};
};

// ---- Version probing ---------------------------------------------------------------------------

TEST_F(DeviceUpdateTest, UsbVersionReportsGiveVersionAndBuildType) {
    struct Case {
        const char* what;
        std::uint16_t productId;
        Bytes report;
        int kind;
        std::uint32_t major, minor, build;
        int buildType;
    };
    const Case cases[] = {
        {"kbr7 release by byte 7 = 6", 0x0003, VersionReport(1, 2, 70000, 6), 2, 1, 2, 70000, 0},
        {"kbr7 development", 0x0003, VersionReport(0, 10, 192787, 1), 2, 0, 10, 192787, 1},
        {"kbr7 manufacturing", 0x0003, VersionReport(0, 9, 5, 3), 2, 0, 9, 5, 2},
        {"kbr7 unknown byte 7", 0x0003, VersionReport(0, 9, 5, 9), 2, 0, 9, 5, 3},
        {"manufacturing id", 0x8003, VersionReport(2, 0, 1, 0x55), 2, 2, 0, 1, 2},
        {"kbr5 byte 7 = 3", 0x0002, VersionReport(1, 4, 67187, 3), 0, 1, 4, 67187, 2},
        {"hub byte 7 = 1", 0x0004, VersionReport(0, 4, 11952212, 1), 5, 0, 4, 11952212, 1},
        {"kbr6 release", 0x0001, {0, 3, 7, 0, 9, 0, 0, 'R'}, 1, 3, 7, 9, 0},
        {"kbr6 above 99", 0x0001, {0, 101, 7, 0, 9, 0, 0, 'R'}, 1, 101, 7, 9, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        zelkor::platform::sim::Reset();
        FirmwareLoadDevice firmware(1, 0x5E9B, c.productId);
        firmware.SetVersionReport(c.report);
        auto device = UsbDevice(firmware);
        const auto record = device->FirmwareRecord();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->productKind, c.kind);
        EXPECT_EQ(record->major, c.major);
        EXPECT_EQ(record->minor, c.minor);
        EXPECT_EQ(record->build, c.build);
        EXPECT_EQ(record->buildType, c.buildType);
        EXPECT_EQ(device->FirmwareVersionText(), std::to_string(c.major) + "." +
                                                     std::to_string(c.minor) + "." +
                                                     std::to_string(c.build));
        EXPECT_TRUE(firmware.Requests().empty());  // probing sends no firmware-load request
    }
}

// A kbr5 without a firmware-version channel is a manufacturing build when it answers the
// configuration request for "firmware_version", a release build when it does not.
TEST_F(DeviceUpdateTest, ConfigurationProbeDecidesManufacturing) {
    for (const bool answers : {true, false}) {
        SCOPED_TRACE(answers ? "answers" : "silent");
        zelkor::platform::sim::Reset();
        zelkor::test::ConfigDeviceSim::Options options;
        options.productId = 0x0002;
        zelkor::test::ConfigDeviceSim sim(options);
        if (answers) {
            sim.SetValue(4, 1, {1, 2, 3});
        } else {
            sim.SetSilent(4, 1);
        }
        auto device = std::make_shared<Device>();
        device->AddConnection(sim.Connect());
        device->DetectProductKind();
        device->ProbeFirmwareVersion();
        EXPECT_EQ(device->FirmwareRecord()->buildType, answers ? 2 : 0);
        const auto requests = sim.Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].category, 4);
        EXPECT_EQ(requests[0].function, 1);
        EXPECT_FALSE(requests[0].set);
        EXPECT_TRUE(requests[0].payload.empty());
    }
}

// An rk47 on USB: its version comes from the camera's information files, which the load agent's
// camera channel reads too; a file that cannot be read ends the probe with the generic failure.
TEST_F(DeviceUpdateTest, CameraVersionComesFromItsInformationFiles) {
    zelkor::test::SimulatedCamera camera(64);
    const std::size_t sizes[] = {45, 111, 9, 213, 68, 171};
    for (std::uint8_t file = 42; file <= 47; ++file) {
        Bytes content(sizes[file - 42], static_cast<std::uint8_t>(file));
        if (file == 43) {
            content[96] = 9;
            content[97] = 1;
            content[98] = 78;
        }
        camera.ServeFile(file, content);
    }
    auto device = std::make_shared<Device>();
    auto connection = std::make_shared<zelkor::network::physical::UsbConnection<zelkor::Guid>>(
        zelkor::test::SimulatedCamera::Container(), 0x5E9B, 0x0011, L"SN", 3);
    device->AddConnection(connection);
    Prepare(*device);
    EXPECT_EQ(device->FirmwareRecord()->productKind, 3);
    EXPECT_EQ(device->FirmwareVersionText(), "9.1.78");
    EXPECT_EQ(device->FirmwareRecord()->buildType, 0);
    EXPECT_EQ(device->FirmwareLoadAgent()->ChannelKinds(), (std::vector<std::string>{"uvc"}));

    camera.ServeFile(45, Bytes(300, 1));  // larger than its record
    EXPECT_THROW(device->ProbeFirmwareVersion(), int);
}

TEST_F(DeviceUpdateTest, GenericCameraIsNotProbed) {
    FirmwareLoadDevice firmware(1, 0x1234, 0x0003);
    auto device = UsbDevice(firmware);
    const auto record = device->FirmwareRecord();
    EXPECT_EQ(record->productKind, 4);
    EXPECT_EQ(device->FirmwareVersionText(), "0.0.0");
    EXPECT_EQ(record->buildType, 0);
    EXPECT_TRUE(firmware.Requests().empty());
}

TEST_F(DeviceUpdateTest, MockDocumentsGiveTheirVersionsAndTheLoadAgentItsChannel) {
    zelkor::test::TempDir dir;
    struct Case {
        const char* type;
        const char* version;
    };
    for (const auto& c : {Case{"kbr5", "1.4.67187"}, Case{"kbr7", "1.1.206439"},
                          Case{"rk47", "9.1.78"}, Case{"kbr6", "3.2.9"}}) {
        SCOPED_TRACE(c.type);
        auto device = MockDevice(dir, std::string(c.type) + ".json", MockDocument(c.type, c.version));
        EXPECT_EQ(device->FirmwareVersionText(), c.version);
        EXPECT_EQ(device->FirmwareLoadAgent()->ChannelKinds(), (std::vector<std::string>{"mock"}));
    }
}

// A document set aside for a moment (a restart of it by another program) while its device reads
// its firmware: the device either fails the read or takes its whole firmware, never a record
// whose build type came from the missing document and version from the one back.
TEST_F(DeviceUpdateTest, AMockDocumentAwayForAMomentGivesAWholeFirmwareRecordOrNone) {
    zelkor::test::TempDir dir;
    auto device = MockDevice(dir, "kbr7.json", MockDocument("kbr7", "1.2.0"));
    const std::filesystem::path place = dir.Path() / "kbr7.json";
    const std::filesystem::path aside = dir.Path() / "kbr7.json.power-cycle";
    std::atomic<bool> done{false};
    std::atomic<int> toggles{0};
    JoinedThread toggler([&] {
        while (!done.load()) {
            std::filesystem::rename(place, aside);
            std::filesystem::rename(aside, place);
            toggles.fetch_add(1);
        }
    }, [&] { done.store(true); });
    int probes = 0;
    int failed = 0;
    // Enough probes that many meet the document away (each toggle takes a few microseconds).
    const auto deadline = timing::Clock::now() + std::chrono::seconds(20);
    while ((probes < 3000 || toggles.load() < 3000 || failed < 20) && timing::Clock::now() < deadline) {
        ++probes;
        device->SetFirmwareRecord(zelkor::device::firmware::MakeFirmware(device->GetProductKind(), {1, 2, 0}, 0));
        try {
            device->ProbeFirmwareVersion();
        } catch (const std::exception&) {
            ++failed;
        }
        const auto record = device->FirmwareRecord();
        ASSERT_EQ(record->buildType, 0) << "after " << probes << " probes, " << failed << " of them failed";
        ASSERT_EQ(device->FirmwareVersionText(), "1.2.0") << "after " << probes << " probes";
    }
    done.store(true);
    EXPECT_GT(failed, 0);  // some did meet it away
}

TEST_F(DeviceUpdateTest, LoadAgentTakesOnlyTheFirmwareChannelOfAUsbDevice) {
    FirmwareLoadDevice firmware(1, 0x5E9B, 0x0003);
    firmware.SetVersionReport(VersionReport(0, 10, 1, 0));
    auto device = UsbDevice(firmware);
    EXPECT_EQ(device->FirmwareLoadAgent()->ChannelKinds(), (std::vector<std::string>{"hid"}));
}

// A kbr8 from firmware 1.2 on restarts by "devadmin_reset" in place of the reset request.
TEST_F(DeviceUpdateTest, ResetOverrideFollowsTheKbr8Version) {
    struct Case {
        std::uint8_t major, minor;
        bool overridden;
    };
    for (const auto& c : {Case{1, 1, false}, Case{1, 2, true}, Case{2, 0, true}, Case{0, 5, false}}) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
        zelkor::platform::sim::Reset();
        FirmwareLoadDevice firmware(1, 0x5E9B, 0x0003);
        firmware.SetVersionReport(VersionReport(c.major, c.minor, 0, 0));
        auto device = UsbDevice(firmware);
        device->FirmwareLoadAgent()->ResetDevice(0);
        EXPECT_EQ(firmware.Resets(), c.overridden ? 0 : 1);
        if (!c.overridden) {
            EXPECT_TRUE(firmware.WaitForReturn());
        }
    }
}

// ---- Update entry and completion ---------------------------------------------------------------

SharedBytes Kbr7Image(std::size_t size = 300) {
    return zelkor::test::Image(2, size);
}

TEST_F(DeviceUpdateTest, Kbr7PathFollowsTheFirmwareVersion) {
    struct Case {
        std::uint8_t major, minor;
        std::uint32_t build;
        bool zfwup;
    };
    const Case cases[] = {{0, 10, 192787, false}, {0, 10, 192788, true}, {0, 11, 0, true},
                          {1, 0, 0, true},        {0, 9, 200000, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + "." +
                     std::to_string(c.build));
        zelkor::platform::sim::Reset();
        FirmwareLoadDevice firmware(1, 0x5E9B, 0x0003);
        firmware.SetVersionReport(VersionReport(c.major, c.minor, c.build, 0));
        auto device = UsbDevice(firmware);
        DeviceEvents events(*device);

        device->LoadFirmware(Kbr7Image(), false, true, true);

        EXPECT_FALSE(device->IsUpdatingFirmware());
        if (c.zfwup) {
            // The package upload finds no file transfer agent on this device.
            EXPECT_EQ(events.Phases(), (std::vector<std::string>{"starting", "failure"}));
            EXPECT_EQ(events.Last().message, "Firmware file transfer failure.");
            EXPECT_TRUE(firmware.Requests().empty());
        } else {
            EXPECT_TRUE(events.Saw("loading blocks"));
            EXPECT_EQ(events.Last().phase, "complete");
            EXPECT_EQ(events.Last().progress, 100);
            EXPECT_EQ(events.Last().message,
                      "Firmware payload delivered successfully. Restart the device in order to "
                      "boot from the new image.");
            EXPECT_EQ(firmware.Resets(), 0);
        }
    }
}

TEST_F(DeviceUpdateTest, MockKbr8AlwaysTakesTheBlockPath) {
    zelkor::test::TempDir dir;
    auto device = MockDevice(dir, "kbr8.json", MockDocument("kbr8", "2.0.0"));
    DeviceEvents events(*device);
    device->LoadFirmware(Kbr7Image(), false, true, true);
    EXPECT_TRUE(events.Saw("loading blocks"));
    EXPECT_TRUE(events.Saw("copying blocks to primary memory"));
    EXPECT_EQ(events.Last().phase, "complete");
    EXPECT_FALSE(device->IsUpdatingFirmware());
}

// With a reset the update ends when the device comes back; a second update meanwhile is refused
// and leaves the first as it was.
TEST_F(DeviceUpdateTest, ResetUpdateEndsOnTheReturnAndRefusesASecondOne) {
    FirmwareLoadDevice firmware(1, 0x5E9B, 0x0003);
    firmware.SetVersionReport(VersionReport(0, 10, 5, 0));
    auto device = UsbDevice(firmware);
    DeviceEvents events(*device);

    // The device on USB is back only once the test says so: its reset wait counts until then.
    JoinedThread update([&] { device->LoadFirmware(Kbr7Image(70000), true, true, true); },
                        [&] { device->Stop(); });
    ASSERT_TRUE(WaitedFor("a \"Resetting\" count of the reset wait",
                          [&] { return events.Saw("Resetting"); }));
    EXPECT_TRUE(device->IsUpdatingFirmware());
    EXPECT_EQ(firmware.Resets(), 1);

    device->LoadFirmware(Kbr7Image(), true, true, true);
    EXPECT_EQ(events.Last().phase, "failure");
    EXPECT_EQ(events.Last().message,
              "Another firmware update is in progress. Cannot proceed before the previous one "
              "completes.");
    EXPECT_TRUE(device->IsUpdatingFirmware());

    Return(*device, firmware);
    update.join();
    EXPECT_FALSE(device->IsUpdatingFirmware());
    EXPECT_EQ(events.Progress("complete"), (std::vector<int>{100}));
    // The load and copy progress, then "resetting" and the count rising by one towards 99.
    const auto resetting = events.Progress("Resetting");
    ASSERT_FALSE(resetting.empty());
    const auto first = events.Progress("resetting");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(resetting.front(), first.front() + 1);
    for (std::size_t i = 1; i < resetting.size(); ++i) {
        EXPECT_EQ(resetting[i], std::min(resetting[i - 1] + 1, 99));
    }
    EXPECT_NE(std::find(events.Connection().begin(), events.Connection().end(), 2),
              events.Connection().end());
}

TEST_F(DeviceUpdateTest, ChannelFailureKeepsTheUpdateFlag) {
    FirmwareLoadDevice firmware(1, 0x5E9B, 0x0003);
    firmware.SetVersionReport(VersionReport(0, 10, 5, 0));
    auto device = UsbDevice(firmware);
    DeviceEvents events(*device);
    firmware.Refuse(FirmwareLoadDevice::kErase);

    device->LoadFirmware(Kbr7Image(), true, true, true);

    EXPECT_EQ(events.Last().phase, "failure");
    EXPECT_EQ(events.Last().channelFailure, 1);
    EXPECT_TRUE(device->IsUpdatingFirmware());
}

TEST_F(DeviceUpdateTest, CriticalSectionFailureEndsWithFirmwareLoadFailure) {
    FirmwareLoadDevice firmware(1, 0x5E9B, 0x0003);
    firmware.SetVersionReport(VersionReport(0, 10, 5, 0));
    auto device = UsbDevice(firmware);
    DeviceEvents events(*device);
    firmware.Script(FirmwareLoadDevice::kCopy, {0});
    timing::ScopedScale faster(0.001);

    device->LoadFirmware(Kbr7Image(), true, true, true);

    EXPECT_EQ(events.Last().phase, "failure");
    EXPECT_EQ(events.Last().message, "Firmware load failure.");
    EXPECT_FALSE(device->IsUpdatingFirmware());
    EXPECT_EQ(firmware.Resets(), 0);
}

TEST_F(DeviceUpdateTest, UnsupportedDevicesEndTheUpdateWithAFailure) {
    zelkor::test::TempDir dir;
    auto camera = MockDevice(dir, "uvc.json", MockDocument("generic-uvc", "0.0.0"));
    auto bare = std::make_shared<Device>();
    bare->CreateLoadAgent();  // an agent without any channel
    for (const auto& device : {camera, bare}) {
        DeviceEvents events(*device);
        device->LoadFirmware(Kbr7Image(), true, true, true);
        EXPECT_EQ(events.Phases(), (std::vector<std::string>{"failure"}));
        EXPECT_EQ(events.Last().message, "Firmware update is not supported on this device.");
        EXPECT_FALSE(device->IsUpdatingFirmware());
    }
}

// ---- One update's events, refusals and cancel -------------------------------------------------

// Every event of an update carries the update's operation; a second update and a reset asked
// meanwhile are refused at once with events of their own operations.
TEST_F(DeviceUpdateTest, RefusalsCarryTheirOwnOperationAndTheUpdateKeepsItsEvents) {
    FirmwareLoadDevice firmware(1, 0x5E9B, 0x0003);
    firmware.SetVersionReport(VersionReport(0, 10, 5, 0));
    auto device = UsbDevice(firmware);
    DeviceEvents events(*device);

    const std::uint64_t operation = device->BeginFirmwareUpdate();
    ASSERT_NE(operation, 0u);
    EXPECT_TRUE(device->IsUpdatingFirmware());
    EXPECT_EQ(device->BeginFirmwareUpdate(), 0u);  // claimed, not yet running
    JoinedThread update(
        [&] { device->RunFirmwareUpdate(operation, Kbr7Image(70000), true, true, true); },
        [&] { device->Stop(); });
    ASSERT_TRUE(WaitedFor("a \"Resetting\" count of the reset wait",
                          [&] { return events.Saw("Resetting"); }));

    EXPECT_EQ(device->BeginFirmwareUpdate(), 0u);
    device->LoadFirmware(Kbr7Image(), true, true, true);
    device->Reset();
    std::vector<LoadEvent> refusals;
    for (const auto& e : events.Load()) {
        if (e.operation != operation) {
            refusals.push_back(e);
        }
    }
    ASSERT_EQ(refusals.size(), 2u);
    EXPECT_EQ(refusals[0].message,
              "Another firmware update is in progress. Cannot proceed before the previous one "
              "completes.");
    EXPECT_EQ(refusals[1].message,
              "A firmware update is in progress. Device cannot be reset until it completes.");
    EXPECT_NE(refusals[0].operation, 0u);
    EXPECT_NE(refusals[0].operation, refusals[1].operation);
    EXPECT_TRUE(device->IsUpdatingFirmware());

    Return(*device, firmware);
    update.join();
    const auto all = events.Load();
    ASSERT_EQ(all.back().phase, "complete");
    EXPECT_EQ(all.back().operation, operation);
    std::size_t own = 0;
    for (const auto& e : all) {
        own += e.operation == operation ? 1 : 0;
    }
    EXPECT_EQ(own, all.size() - 2);
    EXPECT_FALSE(device->IsUpdatingFirmware());
    // The claim has ended with the update: the next one runs.
    const std::uint64_t next = device->BeginFirmwareUpdate();
    EXPECT_NE(next, 0u);
    EXPECT_NE(next, operation);
    device->ReleaseFirmwareUpdate(next);
    EXPECT_FALSE(device->IsUpdatingFirmware());
}

// A cancel asked before the load reached the device is kept by the image recognition: nothing is
// sent, and the load ends as cancelled.
TEST_F(DeviceUpdateTest, ACancelAskedBeforeTheLoadIsKeptByTheRecognition) {
    FirmwareLoadDevice firmware(1, 0x5E9B, 0x0003);
    firmware.SetVersionReport(VersionReport(0, 10, 5, 0));
    auto device = UsbDevice(firmware);
    const auto agent = device->FirmwareLoadAgent();
    zelkor::test::EventLog log(*agent);
    agent->SetIdle();
    ASSERT_TRUE(agent->RequestCancel());

    const auto result = agent->LoadFirmware(Kbr7Image(), true, true);

    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "Firmware update canceled by external actor.");
    EXPECT_TRUE(firmware.Requests().empty());
    EXPECT_EQ(firmware.Resets(), 0);
    EXPECT_EQ(log.Phases(), std::vector<std::string>{"failure"});
}

// A cancel at any moment before the copy to primary memory ends the update with one "failure"
// that says it was cancelled; from the copy on it is refused and the update completes.
TEST_F(DeviceUpdateTest, ACancelStopsTheUpdateAtAnyMomentBeforeItsPointOfNoReturn) {
    struct Case {
        const char* moment;  // "claimed": before the update runs; otherwise the phase it hears
        bool stops;
    };
    const Case cases[] = {{"claimed", true},
                          {"starting", true},
                          {"loading blocks", true},
                          {"copying blocks to primary memory", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.moment);
        zelkor::platform::sim::Reset();
        FirmwareLoadDevice firmware(1, 0x5E9B, 0x0003);
        firmware.SetVersionReport(VersionReport(0, 10, 5, 0));
        auto device = UsbDevice(firmware);
        const std::uint64_t operation = device->BeginFirmwareUpdate();
        ASSERT_NE(operation, 0u);
        std::atomic<int> accepted{-1};
        std::mutex mutex;
        std::vector<LoadEvent> events;
        device->LoadEvents().Subscribe([&](void*, const auto& args) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                events.push_back(args.payload);
            }
            if (args.payload.phase == c.moment && accepted.load() < 0) {
                accepted.store(device->CancelFirmwareUpdate(operation) ? 1 : 0);
            }
        });
        if (std::string(c.moment) == "claimed") {
            accepted.store(device->CancelFirmwareUpdate(operation) ? 1 : 0);
        }

        device->RunFirmwareUpdate(operation, Kbr7Image(200000), false, true, true);

        EXPECT_EQ(accepted.load(), c.stops ? 1 : 0);
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<LoadEvent> finals;
        for (const auto& e : events) {
            EXPECT_EQ(e.operation, operation) << e.phase;
            if (e.phase == "failure" || e.phase == "complete") {
                finals.push_back(e);
            }
        }
        ASSERT_EQ(finals.size(), 1u);
        EXPECT_EQ(events.back().phase, finals[0].phase);
        const auto requests = firmware.Requests();
        const bool copied = std::any_of(requests.begin(), requests.end(),
                                        [](const Bytes& r) { return r[0] == 1 && r[1] == 2; });
        if (c.stops) {
            EXPECT_EQ(finals[0].phase, "failure");
            EXPECT_EQ(finals[0].message, "Firmware update canceled by external actor.");
            EXPECT_FALSE(copied);
        } else {
            EXPECT_EQ(finals[0].phase, "complete");
            EXPECT_TRUE(copied);
        }
        EXPECT_FALSE(device->IsUpdatingFirmware());
        EXPECT_FALSE(device->CancelFirmwareUpdate(operation));  // over: nothing to stop
    }
}

// ---- Package upload of the zfwup path ---------------------------------------------------------

// A kbr8 on firmware 1.0.0 with its file-transfer collection (and, when asked, a PJP collection).
struct UploadRig {
    explicit UploadRig(bool pjp)
        : firmware(1, 0x5E9B, 0x0003, files.HidResponder(),
                   pjp ? blocks.HidResponder() : zelkor::platform::sim::HidResponder{}) {
        firmware.SetVersionReport(VersionReport(1, 0, 0, 0));
        device = UsbDevice(firmware);
        device->AttachFileTransferChannels();
    }
    zelkor::test::FileTransferDevice files;
    zelkor::test::BlockTransferDevice blocks;
    FirmwareLoadDevice firmware;
    std::shared_ptr<Device> device;
};

TEST_F(DeviceUpdateTest, PackageGoesUpByPlainWriteThenTheCriticalSectionRuns) {
    UploadRig rig(false);
    DeviceEvents events(*rig.device);
    const auto image = Kbr7Image(1000);

    rig.device->LoadFirmware(image, false, true, true);

    EXPECT_EQ(rig.files.File(0x0900), *image);
    EXPECT_EQ(events.Load().front().phase, "starting");
    const auto upload = events.Progress("firmware file transfer");
    ASSERT_FALSE(upload.empty());
    EXPECT_TRUE(std::is_sorted(upload.begin(), upload.end()));
    EXPECT_LE(upload.back(), 60);
    EXPECT_TRUE(events.Saw("copying blocks to primary memory"));
    EXPECT_FALSE(events.Saw("loading blocks"));
    EXPECT_EQ(events.Last().phase, "complete");
    EXPECT_FALSE(rig.device->IsUpdatingFirmware());
    EXPECT_FALSE(rig.device->IsTransferInProgress());
}

// A QMX hub over UDP: the package goes up by block transfer on the file agent's PJP channel, then
// the hub's own updater runs (here it never reports progress, so the run fails).
TEST_F(DeviceUpdateTest, HubPackageGoesUpByBlockTransfer) {
    zelkor::test::BlockTransferDevice blocks;
    zelkor::test::UdpPeer peer(blocks.UdpResponder());
    auto socket = std::make_shared<zelkor::utilities::socket_library::UDPSocket>(
        false, "127.0.0.1", peer.Port(), false);
    zelkor::network::physical::UdpDeviceRecord record;
    record.vendorId = 0x5E9B;
    record.productId = 0x0004;
    auto device = std::make_shared<Device>();
    device->AddConnection(std::make_shared<zelkor::network::physical::UDPSocketDeviceConnection>(
        L"udp-device", "127.0.0.1", record,
        zelkor::network::transport::ChannelList{
            std::make_shared<zelkor::network::transport::UDPSocketChannel>(L"udp", socket)}));
    Prepare(*device);
    device->AttachFileTransferChannels();
    EXPECT_EQ(device->FirmwareLoadAgent()->ChannelKinds(), (std::vector<std::string>{"udp-pjp"}));
    // The hub's "firmware_version" answer carries no version bytes: no version.
    EXPECT_EQ(device->FirmwareVersionText(), "0.0.0");
    DeviceEvents events(*device);
    const auto image = zelkor::test::Image(5, 3000);
    // The updater is polled for 30 minutes: once the package is up (the first tagged request
    // after the block transfer), time runs a thousand times faster. The upload itself keeps a
    // scale at which its replies arrive in time on a busy machine.
    timing::ScopedScale upload(0.1);
    bool blocksSeen = false;  // read and written on the peer's thread only
    blocks.SetObserver([&blocksSeen](const zelkor::test::BlockTransferDevice::Request& request) {
        if (request.block) {
            blocksSeen = true;
        } else if (blocksSeen) {
            timing::SetScale(0.001);
        }
    });

    device->LoadFirmware(image, false, true, true);
    blocks.SetObserver(nullptr);

    EXPECT_EQ(blocks.Received(), *image);
    EXPECT_EQ(events.Load().front().phase, "starting");
    EXPECT_EQ(events.Progress("firmware file transfer").back(), 60);
    // The updater's run lies between 60 and 80.
    const auto enabling = events.Progress("Enabling");
    ASSERT_EQ(enabling.size(), 1u);
    EXPECT_EQ(enabling.front(), 60);
    EXPECT_EQ(events.Last().message, "Firmware load failure.");
    EXPECT_FALSE(device->IsUpdatingFirmware());
    EXPECT_FALSE(device->IsTransferInProgress());
}

TEST_F(DeviceUpdateTest, PackageUploadRefusalsAndFailures) {
    {
        SCOPED_TRACE("transfer in progress");
        UploadRig rig(false);
        DeviceEvents events(*rig.device);
        ASSERT_TRUE(rig.device->TryBeginFileTransfer());
        rig.device->LoadFirmware(Kbr7Image(), false, true, true);
        EXPECT_EQ(events.Phases(), (std::vector<std::string>{"failure"}));
        EXPECT_EQ(events.Last().message,
                  "Another file transfer is in progress. Cannot proceed before the previous one "
                  "completes.");
        EXPECT_FALSE(rig.device->IsUpdatingFirmware());
        EXPECT_TRUE(rig.device->IsTransferInProgress());  // still the other transfer's
    }
    {
        SCOPED_TRACE("not recognised");
        zelkor::platform::sim::Reset();
        UploadRig rig(false);
        DeviceEvents events(*rig.device);
        rig.device->LoadFirmware(zelkor::test::Image(0, 300), false, true, true);
        EXPECT_EQ(events.Phases(), (std::vector<std::string>{"failure"}));
        EXPECT_EQ(events.Last().message, "The provided binary file was not recognized.");
        EXPECT_FALSE(rig.device->IsTransferInProgress());
        EXPECT_FALSE(rig.device->IsUpdatingFirmware());
    }
    {
        SCOPED_TRACE("write rejected");
        zelkor::platform::sim::Reset();
        UploadRig rig(false);
        DeviceEvents events(*rig.device);
        rig.files.RejectWrite(1, 0x0100);
        rig.device->LoadFirmware(Kbr7Image(), false, true, true);
        EXPECT_EQ(events.Load().front().phase, "starting");
        EXPECT_EQ(events.Last().phase, "failure");
        EXPECT_EQ(events.Last().message, "Firmware file transfer failure.");
        EXPECT_FALSE(rig.device->IsTransferInProgress());
        EXPECT_FALSE(rig.device->IsUpdatingFirmware());
        EXPECT_TRUE(rig.firmware.Requests().empty());
    }
}

// An update ended for good (cleanUp) before its package went up stops the upload at its next
// block: the file agent's cancel was cleared when the transfer began.
TEST_F(DeviceUpdateTest, AnAbortAskedBeforeTheUploadStopsIt) {
    UploadRig rig(false);
    DeviceEvents events(*rig.device);
    const auto image = Kbr7Image(200000);
    const std::uint64_t operation = rig.device->BeginFirmwareUpdate();
    ASSERT_NE(operation, 0u);
    rig.device->AbortFirmwareUpdate();

    rig.device->RunFirmwareUpdate(operation, image, false, true, true);

    EXPECT_LT(rig.files.File(0x0900).size(), image->size());
    EXPECT_EQ(events.Last().phase, "failure");
    EXPECT_EQ(events.Last().message, "Firmware file transfer failure.");
    EXPECT_FALSE(events.Saw("copying blocks to primary memory"));
    EXPECT_TRUE(rig.firmware.Requests().empty());
    EXPECT_FALSE(rig.device->IsTransferInProgress());
    EXPECT_FALSE(rig.device->IsUpdatingFirmware());
}

// The cancel of an update reaches the file agent only while the update's own package goes up: a
// file transfer that was already running when the update was claimed goes on to its end.
TEST_F(DeviceUpdateTest, ACancelLeavesAnotherFileTransferAlone) {
    UploadRig rig(false);
    rig.files.SetPaced(true);
    const auto files = rig.device->FileAgent();
    ASSERT_TRUE(files);
    const auto data = std::make_shared<Bytes>(56 * 200, 0x11);
    JoinedThread transfer([&] {
        files->SetTransferContext(0x0300, data->size(), {0, 2, 96, 2});
        files->WriteFile(data);
    });
    ASSERT_TRUE(WaitedFor("the transfer's 21st request",
                          [&] { return rig.files.Requests().size() > 20; }));
    const std::uint64_t operation = rig.device->BeginFirmwareUpdate();
    ASSERT_NE(operation, 0u);
    EXPECT_TRUE(rig.device->CancelFirmwareUpdate(operation));
    transfer.join();
    rig.device->ReleaseFirmwareUpdate(operation);
    EXPECT_EQ(rig.files.File(0x0300), *data);
}

// ---- Progress relays ---------------------------------------------------------------------------

TEST_F(DeviceUpdateTest, UploadAndZfwupProgressMapOntoOneScale) {
    zelkor::test::TempDir dir;
    auto device = MockDevice(dir, "hub.json", MockDocument("kbr7", "1.0.0"));
    DeviceEvents events(*device);
    for (const std::uint8_t p : {100, 50, 33, 0}) {
        device->OnUploadProgress(p);
    }
    EXPECT_EQ(events.Progress("firmware file transfer"), (std::vector<int>{60, 30, 19, 0}));

    for (const int p : {0, 50, 99, 100}) {
        device->RelayZfwupProgress(LoadEvent{0, p, "Enabling", "", L"", 0});
    }
    EXPECT_EQ(events.Progress("Enabling"), (std::vector<int>{60, 70, 79, 80}));
}

// ---- Reset wait, device reset ------------------------------------------------------------------

TEST_F(DeviceUpdateTest, ResettingCountsByProductKind) {
    zelkor::test::TempDir dir;
    struct Case {
        const char* type;
        long long intervalMs;
        bool rises;
    };
    for (const auto& c : {Case{"kbr7", 3000, true}, Case{"QMX_hub", 4000, true},
                          Case{"kbr5", 1000, false}}) {
        SCOPED_TRACE(c.type);
        auto device = MockDevice(dir, std::string(c.type) + ".json", MockDocument(c.type, "1.0.0"));
        DeviceEvents events(*device);
        // The reset wait's thread ends before the case does (none is left at the process's end).
        const auto stop = Stopped(device);
        const auto start = std::chrono::steady_clock::now();
        device->OnLoadEvent(LoadEvent{1, 50, "resetting", "", L"", 0});
        ASSERT_TRUE(WaitedFor("four \"Resetting\" counts",
                              [&] { return events.Progress("Resetting").size() >= 4; }));
        const auto elapsed = std::chrono::steady_clock::now() - start;
        // Four pauses of the kind's interval, on the test's time scale.
        EXPECT_GE(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count(),
                  4 * c.intervalMs * 10);
        const auto counts = events.Progress("Resetting");
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(counts[i], c.rises ? 51 + static_cast<int>(i) : 50);
        }
        // While resetting, the load agent's events are swallowed; a code-0 event only ends the
        // resetting state.
        const auto before = events.Load().size();
        device->OnLoadEvent(LoadEvent{1, 70, "resetting", "", L"", 0});
        EXPECT_TRUE(device->IsStatusPollingSuspended());
        device->OnLoadEvent(LoadEvent{0, 71, "copying", "", L"", 0});
        EXPECT_FALSE(device->IsStatusPollingSuspended());
        for (std::size_t i = before; i < events.Load().size(); ++i) {
            EXPECT_EQ(events.Load()[i].phase, "Resetting");
        }
        EXPECT_EQ(events.Connection().back(), 2);
        // Its document reports it back: the restart ends, and the count with it.
        device->OnPlaceReport(device->GetConnectionIds().front(), zelkor::Restart::End::kBack);
        // "reconnected" first, then the load's final event once the device is settled.
        EXPECT_TRUE(WaitedFor("the restart's \"reconnected\"",
                              [&] { return events.Connection().back() == 3; }));
        EXPECT_TRUE(WaitedFor("the load's \"complete\"",
                              [&] { return events.Last().phase == "complete"; }))
            << "last phase: " << events.Last().phase;
    }
}

// An operation ends with one final event, also when another operation's final event came after
// it (a restart's end given just after a load that began as it ended and failed at once).
TEST_F(DeviceUpdateTest, AnOperationsSecondFinalEventIsDroppedAlsoAfterAnotherOperationsEnd) {
    zelkor::test::TempDir dir;
    auto device = MockDevice(dir, "kbr7.json", MockDocument("kbr7", "1.0.0"));
    DeviceEvents events(*device);
    const auto stop = Stopped(device);
    const std::uint64_t load = device->BeginFirmwareUpdate();
    ASSERT_NE(load, 0u);
    device->OnLoadEvent(LoadEvent{0, 100, "failure", "first", L"", 0, load});
    device->OnLoadEvent(LoadEvent{0, 100, "failure", "another operation's", L"", 0, load + 1000});
    device->OnLoadEvent(LoadEvent{0, 100, "failure", "second", L"", 0, load});
    std::vector<std::string> messages;
    for (const auto& event : events.Load()) {
        messages.push_back(event.message);
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"first", "another operation's"}));
    device->ReleaseFirmwareUpdate(load);
}

TEST_F(DeviceUpdateTest, ResetIsRefusedDuringAnUpdate) {
    FirmwareLoadDevice firmware(1, 0x5E9B, 0x0003);
    firmware.SetVersionReport(VersionReport(0, 10, 5, 0));
    auto device = UsbDevice(firmware);
    DeviceEvents events(*device);
    device->SetUpdatingFirmware(true);
    device->Reset();
    EXPECT_EQ(events.Last().message,
              "A firmware update is in progress. Device cannot be reset until it completes.");
    EXPECT_EQ(firmware.Resets(), 0);
    EXPECT_TRUE(device->IsUpdatingFirmware());

    device->SetUpdatingFirmware(false);
    JoinedThread reset([&] { device->Reset(); }, [&] { device->Stop(); });
    ASSERT_TRUE(WaitedFor("the reset request at the device", [&] { return firmware.Resets() == 1; }));
    EXPECT_TRUE(device->IsUpdatingFirmware());
    Return(*device, firmware);
    reset.join();
    EXPECT_FALSE(device->IsUpdatingFirmware());
}

TEST_F(DeviceUpdateTest, DeviceThatNeverReturnsEndsTheResetWithAFailure) {
    FirmwareLoadDevice firmware(1, 0x5E9B, 0x0003);
    firmware.SetVersionReport(VersionReport(0, 10, 5, 0));
    auto device = UsbDevice(firmware);
    DeviceEvents events(*device);
    timing::ScopedScale faster(0.001);
    device->Reset();  // 5 minutes on the test's scale
    EXPECT_EQ(events.Last().phase, "failure");
    EXPECT_EQ(events.Last().message, "The device did not return after its reset.");
    EXPECT_FALSE(device->IsUpdatingFirmware());
    EXPECT_FALSE(device->IsStatusPollingSuspended());
}

// ---- Resumption ----------------------------------------------------------------------------------

TEST_F(DeviceUpdateTest, ResumptionRunsTheLoadOnce) {
    FirmwareLoadDevice firmware(1, 0x5E9B, 0x0003);
    firmware.SetVersionReport(VersionReport(0, 10, 5, 0));
    auto device = UsbDevice(firmware);
    DeviceEvents events(*device);
    device->StoreFirmwareImage(Kbr7Image());
    device->SetUpdatingFirmware(true);

    JoinedThread resume([&] { device->ResumeUpdate(); }, [&] { device->Stop(); });
    ASSERT_TRUE(WaitedFor("the reset request at the device", [&] { return firmware.Resets() == 1; }));
    Return(*device, firmware);
    resume.join();

    EXPECT_EQ(events.Progress("starting").size(), 1u);
    EXPECT_EQ(firmware.Resets(), 1);
    EXPECT_FALSE(device->IsUpdatingFirmware());
    EXPECT_EQ(device->StoredFirmwareImage(), nullptr);
}

// ---- Disconnection during an update ------------------------------------------------------------

// A device lost while its load could still be cancelled gives the update up when it is back; one
// lost in the critical section resumes the update with the kept image.
TEST_F(DeviceUpdateTest, DisconnectionEndsOrResumesTheUpdate) {
    for (const bool cancellable : {true, false}) {
        SCOPED_TRACE(cancellable ? "cancellable" : "critical");
        zelkor::platform::sim::Reset();
        FirmwareLoadDevice firmware(1, 0x5E9B, 0x0002);
        firmware.SetVersionReport(VersionReport(1, 4, 2, 0));
        const auto connection = firmware.Connect();
        auto device = InitializedOver(connection);
        DeviceEvents events(*device);
        const auto stop = Stopped(device);  // the resumption's thread ends with the case
        const auto agent = device->FirmwareLoadAgent();
        ASSERT_TRUE(agent);
        if (cancellable) {
            agent->SetIdle();
        }
        device->StoreFirmwareImage(zelkor::test::Image(0, 300));
        device->SetUpdatingFirmware(true);

        device->RemoveConnection(connection);
        EXPECT_TRUE(agent->IsDeviceLost());
        EXPECT_EQ(agent->Progress(), 100.0);
        EXPECT_EQ(events.Last().message, "Device was disconnected during firmware load.");
        EXPECT_EQ(device->StoredFirmwareImage() == nullptr, cancellable);

        device->AddConnection(firmware.Connect());
        device->Initialize(1);
        if (cancellable) {
            EXPECT_FALSE(device->IsUpdatingFirmware());
            const auto requests = firmware.Requests();
            ASSERT_EQ(requests.size(), 2u);
            EXPECT_EQ(requests[0], (Bytes{1, 4, 0, 0, 0, 0, 0, 0}));
            EXPECT_EQ(requests[1], (Bytes{1, 5, 0, 0, 0, 0, 0, 0}));
        } else {
            ASSERT_TRUE(WaitedFor("the resumed load's reset request at the device",
                                  [&] { return firmware.Resets() == 1; }));
            Return(*device, firmware);
            // The return handler ends the update; the resumption then lets the image go.
            ASSERT_TRUE(WaitedFor("the end of the update and the image let go", [&] {
                return !device->IsUpdatingFirmware() && device->StoredFirmwareImage() == nullptr;
            }));
            EXPECT_EQ(events.Progress("starting").size(), 1u);
        }
    }
}

// A resumed update whose device restarted waits minutes for the device's return; stopping the
// device ends that wait and joins the update's thread, which lets go of the device, and no
// thread of the device starts afterwards.
TEST_F(DeviceUpdateTest, StopEndsAResumedUpdateWaitingForTheReturn) {
    // The return wait of 5 minutes lasts longer than the test may take at this scale.
    timing::ScopedScale slow(0.5);
    FirmwareLoadDevice firmware(1, 0x5E9B, 0x0002);
    firmware.SetVersionReport(VersionReport(1, 4, 2, 0));
    const auto connection = firmware.Connect();
    auto device = InitializedOver(connection);
    DeviceEvents events(*device);
    device->StoreFirmwareImage(zelkor::test::Image(0, 300));
    device->SetUpdatingFirmware(true);
    device->RemoveConnection(connection);  // lost in the critical section: resumed when back
    device->AddConnection(firmware.Connect());
    device->Initialize(1);
    // Without holding a share of the device (its count is checked): stopped however the test ends.
    const zelkor::test::AtScopeEnd stop([raw = device.get()] { raw->Stop(); });
    ASSERT_TRUE(WaitedFor("the resumed load's reset request at the device",
                          [&] { return firmware.Resets() == 1; }));
    ASSERT_GE(device.use_count(), 2);  // the resumption holds the device while it waits

    device->Stop();
    EXPECT_EQ(device.use_count(), 1);
    EXPECT_FALSE(device->IsUpdatingFirmware());
    device->OnLoadEvent(LoadEvent{1, 50, "resetting", "", L"", 0});  // would start a count
    EXPECT_EQ(device.use_count(), 1);
}

// ---- Motif -------------------------------------------------------------------------------------

// A kbr5 over the mock document `path` (written in `dir`) whose motif is "Dot", with its property
// list read.
std::shared_ptr<Device> Kbr5WithDotMotif(const zelkor::test::TempDir& dir, std::string& path) {
    path = dir.Write(
        "kbr5.json",
        R"({"type":"kbr5","buildType":"release","serialNumber":"S5","state":{"firmwareVersion":"1.4.2","selectedMotif":"Dot"}})");
    auto device = std::make_shared<Device>();
    device->AddConnection(
        std::make_shared<zelkor::network::physical::FileConnection>(zelkor::test::Wide(path)));
    Prepare(*device);
    device->ReadAllProperties();
    return device;
}

// A kbr5 bar's firmware record with the motif (no load agent: the motif's requests only).
class Kbr5Record : public zelkor::DeviceServices {
  public:
    void ProbeFirmwareVersion(Device& device) override {
        device.SetFirmwareRecord(
            zelkor::device::firmware::MakeFirmware(device.GetProductKind(), {1, 4, 2}, 0));
    }
};

// A kbr5 bar on USB whose motif is "Dot" (1), as the simulated device answers it.
std::shared_ptr<Device> UsbKbr5WithDotMotif(zelkor::test::ConfigDeviceSim& sim) {
    sim.SetValue(0x06, 0x01, {1});
    auto device = std::make_shared<Device>(std::make_unique<Kbr5Record>());
    device->AddConnection(sim.Connect());
    device->Initialize(1);
    return device;
}

// The motif values written to the simulated bar, in order.
std::vector<int> MotifWrites(const zelkor::test::ConfigDeviceSim& sim) {
    std::vector<int> writes;
    for (const auto& request : sim.Requests()) {
        if (request.set && request.category == 0x06 && request.function == 0x01 &&
            !request.payload.empty()) {
            writes.push_back(request.payload.back());
        }
    }
    return writes;
}

const zelkor::test::ConfigDeviceSim::Options kKbr5Sim{0x5E9B, 0x0002, 1, L"K5", true, false};

// A bar's motif is printed and set to "Classic" for a load, and written back afterwards. A
// simulated bar's is only printed: its document keeps it (one changed for the load would keep
// "Classic" when the program ends while the bar restarts).
TEST_F(DeviceUpdateTest, Kbr5MotifIsSavedAndRestored) {
    {
        SCOPED_TRACE("a bar");
        zelkor::test::ConfigDeviceSim sim(kKbr5Sim);
        auto device = UsbKbr5WithDotMotif(sim);
        testing::internal::CaptureStdout();
        device->SaveSelectedMotif();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Dot | 1\n");
        EXPECT_EQ(MotifWrites(sim), std::vector<int>{0});
        device->RestoreSelectedMotif();
        EXPECT_EQ(MotifWrites(sim), (std::vector<int>{0, 1}));
    }
    {
        SCOPED_TRACE("a mock");
        zelkor::test::TempDir dir;
        std::string path;
        auto device = Kbr5WithDotMotif(dir, path);
        // Dated an hour back: any write, however soon, gives it another time.
        std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) - std::chrono::hours(1));
        const auto before = std::filesystem::last_write_time(path);
        testing::internal::CaptureStdout();
        device->SaveSelectedMotif();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Dot | 1\n");
        device->RestoreSelectedMotif();
        EXPECT_EQ(nlohmann::json::parse(std::ifstream(path))["state"]["selectedMotif"], "Dot");
        EXPECT_EQ(std::filesystem::last_write_time(path), before);
    }
}

// The motif's requests go through the device's configuration agent of the moment. When the device
// is set up again meanwhile (a source of it added or gone), the agent it replaces drops what it
// still had queued: the motif's request then goes again, through the new agent.
TEST_F(DeviceUpdateTest, Kbr5MotifRequestsGoThroughTheAgentThatReplacedTheirs) {
    zelkor::test::ConfigDeviceSim sim(kKbr5Sim);
    auto device = UsbKbr5WithDotMotif(sim);
    testing::internal::CaptureStdout();
    device->SaveSelectedMotif();
    ASSERT_EQ(MotifWrites(sim), std::vector<int>{0});

    // A request of the test's holds the agent's thread, so that the motif's request waits in its
    // queue; the test's request holds the last share of the agent once the device let go of it.
    std::promise<void> entered;
    std::promise<void> go;
    std::shared_future<void> released = go.get_future().share();
    // However the test ends, the agent's thread is let go.
    std::once_flag letGo;
    const auto release = [&] { std::call_once(letGo, [&] { go.set_value(); }); };
    const zelkor::test::AtScopeEnd releasedAtTheEnd(release);
    {
        auto replaced = device->ConfigurationAgent();
        replaced->Submit("speaker_bass_level", {},
                         [&entered, released, keep = replaced](std::shared_ptr<zelkor::device::command::Response>) {
                             entered.set_value();
                             released.wait();
                         });
    }
    entered.get_future().wait();
    JoinedThread restore([&] { device->RestoreSelectedMotif(); }, [&] {
        release();
        device->Stop();
    });
    ASSERT_TRUE(WaitedFor("the motif's request queued behind the test's", [&] {
        return device->ConfigurationAgent()->Queue().PendingCount() == 1;
    }));
    device->SetUpConfigurationAgent();
    release();  // the replaced agent goes with the test's request, and drops the motif's
    restore.join();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(MotifWrites(sim), (std::vector<int>{0, 1}));
}

// An image that a kbr5 does not take ends its load at once, with nothing sent: its motif is not
// put aside for it (no read, no write, no pause).
// A claim kept past the run (its caller hears the end later) holds the device until that
// operation lets it go, whatever ran on the device meanwhile; no other operation ends it.
TEST_F(DeviceUpdateTest, AClaimKeptPastItsRunHoldsTheDeviceUntilItsOwnOperationLetsItGo) {
    zelkor::test::TempDir dir;
    std::string path;
    auto device = Kbr5WithDotMotif(dir, path);
    zelkor::test::SleepLog sleeps(0.01);
    const std::uint64_t load = device->BeginFirmwareUpdate();
    ASSERT_NE(load, 0u);
    testing::internal::CaptureStdout();
    device->RunFirmwareUpdate(load, zelkor::test::Image(0, 0), true, true, true, true);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(device->IsUpdatingFirmware());
    EXPECT_EQ(device->BeginFirmwareUpdate(), 0u);
    device->EndFirmwareUpdateClaim(load + 1000);  // another operation's end
    EXPECT_EQ(device->BeginFirmwareUpdate(), 0u);
    device->EndFirmwareUpdateClaim(load);
    const std::uint64_t next = device->BeginFirmwareUpdate();
    EXPECT_NE(next, 0u);
    device->ReleaseFirmwareUpdate(next);
}

TEST_F(DeviceUpdateTest, Kbr5ImageThatIsNotTakenEndsTheLoadBeforeTheMotifIsTouched) {
    for (const std::size_t size : {0u, 1u, 256u}) {
        SCOPED_TRACE(size);
        zelkor::test::TempDir dir;
        std::string path;
        auto device = Kbr5WithDotMotif(dir, path);
        // Dated an hour back: any write, however soon, gives it another time.
        std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) - std::chrono::hours(1));
        const auto before = std::filesystem::last_write_time(path);
        DeviceEvents events(*device);
        zelkor::test::SleepLog sleeps(0.01);
        testing::internal::CaptureStdout();
        device->LoadFirmware(zelkor::test::Image(0, size), true, true, true);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(events.Phases(), std::vector<std::string>{"failure"});
        EXPECT_EQ(events.Last().message, "The provided binary file was not recognized.");
        EXPECT_EQ(printed, "");
        EXPECT_EQ(sleeps.Count(2000), 0);
        EXPECT_EQ(std::filesystem::last_write_time(path), before);
        EXPECT_FALSE(device->IsUpdatingFirmware());
    }
}

// However the update of a kbr5 ends, its motif is back afterwards: after a restart, without one,
// after a cancel, and after the update was ended for good while the device stops (cleanUp, the
// environment's end).
TEST_F(DeviceUpdateTest, Kbr5MotifIsBackAfterTheUpdate) {
    struct Case {
        const char* what;
        bool reset;
        bool cancel;
        const char* last;
        bool abort = false;
    };
    const Case cases[] = {{"restarted", true, false, "complete"},
                          {"not restarted", false, false, "complete"},
                          {"cancelled", true, true, "failure"},
                          {"ended while the device stops", true, false, "failure", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        zelkor::test::TempDir dir;
        std::string path;
        auto device = Kbr5WithDotMotif(dir, path);
        DeviceEvents events(*device);
        // The device's threads (its restart's end among them) are done before the case ends.
        const auto stop = Stopped(device);
        // A mock's motif is left as it is while the update holds the device.
        device->LoadEvents().Subscribe([&, path](void*, const auto& args) {
            if (args.payload.phase == "loading blocks") {
                EXPECT_EQ(nlohmann::json::parse(std::ifstream(path))["state"]["selectedMotif"],
                          "Dot");
                if (c.cancel) {
                    EXPECT_TRUE(device->FirmwareLoadAgent()->RequestCancel());
                }
                if (c.abort) {
                    device->AbortFirmwareUpdate();
                    device->BeginStopping();
                }
            }
        });

        testing::internal::CaptureStdout();
        // The mock restarts by itself: the device is back once its document is, and the update
        // ends then. (Whether the reset wait counted "Resetting" before that depends on how soon
        // its thread ran: nothing to wait for.)
        device->LoadFirmware(zelkor::test::Image(0, 70000), c.reset, true, true);
        testing::internal::GetCapturedStdout();

        EXPECT_EQ(events.Last().phase, c.last);
        if (c.reset && !c.cancel && !c.abort) {
            EXPECT_TRUE(events.Saw("resetting"));
        }
        EXPECT_EQ(nlohmann::json::parse(std::ifstream(path))["state"]["selectedMotif"], "Dot");
        EXPECT_EQ(nlohmann::json::parse(std::ifstream(path))["state"]["firmwareVersion"], "1.4.2");
        EXPECT_FALSE(device->IsUpdatingFirmware());
    }
}

}  // namespace device_update_test
}  // namespace
