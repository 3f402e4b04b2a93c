// Fast calibration: the fixed timeline, the kind 2 run on its status bits with the boost restore,
// refusals, a refused write and a device the agent cannot reach.

#include <gtest/gtest.h>

#include "command/Response.h"
#include "device/DeviceTestSupport.h"
#include "firmware/Firmware.h"
#include "support/AudioSim.h"
#include "support/ConfigDeviceSim.h"

namespace zelkor::test {
namespace {
namespace calibration_test {

using device::command::Response;

// Gives the device a release firmware record of a recent version instead of probing one.
class RecentFirmware : public DeviceServices {
  public:
    // The tests that run a calibration to its end need a version that supports it; 9.9.9 stands in
    // for one, whatever the simulator would report.
    void ProbeFirmwareVersion(Device& device) override {
        device.SetFirmwareRecord(
            device::firmware::MakeFirmware(device.GetProductKind(), {9, 9, 9}, 0));
    }
};

const char* const kUnderway = "Fast calibrate operation underway.";
const char* const kFinished = "Fast calibrate operation finished.";

class CalibrationTest : public AudioSimTest {
  public:
    // Without `recentFirmware` the device gets no services object, so the override above does not
    // apply. The connection is added before Initialize, and the simulator must outlive the
    // returned device.
    std::shared_ptr<Device> UsbDevice(ConfigDeviceSim& sim, bool recentFirmware = true) {
        auto device = std::make_shared<Device>(recentFirmware ? std::make_unique<RecentFirmware>()
                                                              : nullptr);
        device->AddConnection(sim.Connect());
        device->Initialize(1);
        return device;
    }
    // The requests made of the device since `from`, as "get|set category function payload".
    static std::vector<std::string> RequestsSince(const ConfigDeviceSim& sim, std::size_t from) {
        // `from` is the request count noted just before the tested call, which leaves out the
        // traffic of device start-up. Numbers are printed in decimal: a write of 1 to category 5,
        // function 10 reads "set 5 10 1", and function 0x47 shows as 71.
        std::vector<std::string> out;
        const auto all = sim.Requests();
        for (std::size_t i = from; i < all.size(); ++i) {
            std::string line = all[i].set ? "set " : "get ";
            line += std::to_string(all[i].category) + " " + std::to_string(all[i].function);
            for (auto byte : all[i].payload) {
                line += " " + std::to_string(byte);
            }
            out.push_back(line);
        }
        return out;
    }

    // A fixture member, so the scale is in place before a test body starts and lasts until the
    // fixture is destroyed.
    timing::ScopedScale fast_{0.01};
};

TEST_F(CalibrationTest, FixedTimelineWithItsStatusEvents) {
    ConfigDeviceSim sim({0x5E9B, 0x0002, 1, L"K5", true, false});  // kbr5
    auto device = UsbDevice(sim);
    // Created before the calibration starts, so that the very first status event is recorded too.
    PlaybackTimeline timeline(*device);
    Answered result;
    const std::size_t before = sim.Requests().size();
    device->FastCalibrate(result.Callback());
    ASSERT_NE(result.Wait(), nullptr);
    EXPECT_EQ(result.Get()->code, 200);
    std::vector<std::string> expected{"status FastTrainInProgress"};
    // Eighteen steps that fit i * 100 / 17 rounded down, for i from 0 to 17: i = 9 gives 52.9 and
    // so 52. The value 100 is reported as progress first and then once more by the completion
    // event.
    for (int p : {0, 5, 11, 17, 23, 29, 35, 41, 47, 52, 58, 64, 70, 76, 82, 88, 94, 100}) {
        expected.push_back("fast-calibrate " + std::to_string(p) + " " + kUnderway);
    }
    expected.push_back(std::string("complete 100 ") + kFinished);
    expected.push_back("status LocationCalibrationFinished");
    EXPECT_EQ(timeline.Lines(), expected);
    const auto requests = RequestsSince(sim, before);
    // Counted instead of comparing the whole list, since other requests to the device may be mixed
    // in. The start command must be sent exactly once.
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "set 5 10 1"), 1);
}

// The refusal comes after the run has announced itself, so the closing status event must still
// follow the failure. The expected event is built from the answer's own message, which ties the
// two texts together.
TEST_F(CalibrationTest, RefusedWriteEndsWithTheDevicesAnswer) {
    ConfigDeviceSim sim({0x5E9B, 0x0002, 1, L"K5", true, false});
    auto device = UsbDevice(sim, false);  // firmware 0.0.0 has no fast calibration
    PlaybackTimeline timeline(*device);
    Answered result;
    device->FastCalibrate(result.Callback());
    ASSERT_NE(result.Wait(), nullptr);
    EXPECT_EQ(result.Get()->statusName, "ErrorUnsupportedCommand");
    const std::string message = result.Get()->message;
    EXPECT_NE(message.find("does not support"), std::string::npos);
    EXPECT_EQ(timeline.Lines(), (std::vector<std::string>{"status FastTrainInProgress",
                                                          "failure 0 error " + message,
                                                          "status LocationCalibrationFinished"}));
}

TEST_F(CalibrationTest, DeviceWithoutAChannelEndsWithATransportError) {
    auto device = std::make_shared<Device>();  // nothing connected: no configuration agent
    PlaybackTimeline timeline(*device);
    Answered result;
    device->FastCalibrate(result.Callback());
    ASSERT_NE(result.Wait(), nullptr);
    EXPECT_EQ(result.Get()->statusName, "ErrorTransport");
    // The answer can arrive ahead of the closing event, so the lines are copied only once that
    // event is there.
    ASSERT_TRUE(timeline.WaitFor("status LocationCalibrationFinished"));
    const auto lines = timeline.Lines();
    ASSERT_EQ(lines.size(), 3u);
    // A prefix test: the wording of the transport error is left open.
    EXPECT_EQ(lines[1].rfind("failure 0 error ", 0), 0u);
    // The task answers before it returns: the queue is idle once it has.
    EXPECT_TRUE(WaitUntil([&] { return !device->IsTaskQueueBusy(); }));
}

TEST_F(CalibrationTest, RefusalsOfTheCameraAndOfABusyDevice) {
    {
        TempDir dir;
        MockFile file(dir, "rk47.json", Document("rk47"));
        auto camera = std::make_shared<Device>();
        camera->AddConnection(file.Connect());
        camera->Initialize(1);
        PlaybackTimeline timeline(*camera);
        Answered result;
        camera->FastCalibrate(result.Callback());
        // Read without waiting: a refusal must be answered before FastCalibrate returns. It also
        // produces no status events, only the one failure line.
        ASSERT_NE(result.Get(), nullptr);
        EXPECT_EQ(result.Get()->code, 418);
        EXPECT_EQ(result.Get()->message, "This device does not support audio calibration.");
        EXPECT_EQ(timeline.Lines(),
                  (std::vector<std::string>{
                      "failure 0 error This device does not support audio calibration."}));
    }
    ConfigDeviceSim sim({0x5E9B, 0x0002, 1, L"K5", true, false});
    auto device = UsbDevice(sim);
    Answered first;
    device->FastCalibrate(first.Callback());
    // Attached after the first run has started, so progress of that run may land among these
    // lines; the busy failures are therefore counted below and not compared as a list.
    PlaybackTimeline timeline(*device);
    Answered second;
    device->FastCalibrate(second.Callback());
    ASSERT_NE(second.Get(), nullptr);
    EXPECT_EQ(second.Get()->code, 431);
    Answered playback;
    device->PlayTestToneWithCallback(playback.Callback());
    ASSERT_NE(playback.Get(), nullptr);
    EXPECT_EQ(playback.Get()->code, 431);
    const std::string busy = "failure 0 error An audio playback event is already underway.";
    const auto lines = timeline.Lines();
    // One failure for the second calibration and one for the test tone, which is refused on the
    // same grounds.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), busy), 2);
    // The two refusals must not disturb the run in progress, which still ends with 200.
    ASSERT_NE(first.Wait(), nullptr);
    EXPECT_EQ(first.Get()->code, 200);
}

// A kbr7 whose status block carries `bits` in byte 12 and whose dynamic boost reads `boost`.
class Kind2Test : public CalibrationTest {
  public:
    // Both values are set before the device connects, so its first reads already find them. The
    // simulator is kept in a member and so outlasts the device pointer held by the test body.
    std::shared_ptr<Device> Kbr7(std::uint8_t bits, std::uint8_t boost) {
        Bytes block(16, 0);
        block[12] = bits;
        sim_ = std::make_unique<ConfigDeviceSim>(
            ConfigDeviceSim::Options{0x5E9B, 0x0003, 2, L"K7", true, false});
        sim_->SetValue(0x80, 0x00, block);
        // Category 8, function 71 in the request lines below.
        sim_->SetValue(0x08, 0x47, {boost});
        auto device = UsbDevice(*sim_);
        // The poller has read the block.
        EXPECT_TRUE(WaitUntil([&] { return device->GetStatusBlock()[12] == bits; }));
        return device;
    }
    std::unique_ptr<ConfigDeviceSim> sim_;  // made after the fixture reset the simulator
};

TEST_F(Kind2Test, BitsClearAtTheFirstCheckGiveOneProgressEvent) {
    auto device = Kbr7(0x00, 1);
    PlaybackTimeline timeline(*device);
    Answered result;
    // Noted after the set-up, so reads of the boost made while connecting do not count.
    const std::size_t before = sim_->Requests().size();
    device->FastCalibrate(result.Callback());
    ASSERT_NE(result.Wait(), nullptr);
    EXPECT_EQ(result.Get()->code, 200);
    EXPECT_EQ(timeline.Lines(),
              (std::vector<std::string>{std::string("fast-calibrate 2 ") + kUnderway,
                                        std::string("complete 100 ") + kFinished}));
    // The boost read 1 before the run and is written back afterwards.
    auto requests = RequestsSince(*sim_, before);
    // (The status poller and other readers go on meanwhile; only the two properties count.)
    requests.erase(std::remove_if(requests.begin(), requests.end(),
                                  [](const std::string& r) {
                                      // Keeps reads of the boost and all writes to category 8, so
                                      // an unexpected write there would still fail the comparison.
                                      return r.rfind("get 8 71", 0) != 0 &&
                                             r.rfind("set 8 ", 0) != 0;
                                  }),
                   requests.end());
    // The order matters: the boost is read before the start command (8 10), because only the
    // earlier value tells what to write back.
    EXPECT_EQ(requests, (std::vector<std::string>{"get 8 71", "set 8 10 1", "set 8 71 1"}));
}

// Bit 7 of byte 12 is never cleared here, so the run has to end by its own limit, and it still
// reports completion. A boost that read 0 must not be switched on afterwards.
TEST_F(Kind2Test, StuckBitsGiveFortyFiveProgressEventsAndNoRestoreAfterBoostOff) {
    auto device = Kbr7(0x80, 0);
    PlaybackTimeline timeline(*device);
    Answered result;
    const std::size_t before = sim_->Requests().size();
    device->FastCalibrate(result.Callback());
    ASSERT_NE(result.Wait(), nullptr);
    const auto lines = timeline.Lines();
    // 45 progress events and one completion. Steps of 100 / 45 rounded down fit both ends: the
    // first gives 2, the forty-fifth 100.
    ASSERT_EQ(lines.size(), 46u);
    EXPECT_EQ(lines[0], std::string("fast-calibrate 2 ") + kUnderway);
    EXPECT_EQ(lines[44], std::string("fast-calibrate 100 ") + kUnderway);
    EXPECT_EQ(lines[45], std::string("complete 100 ") + kFinished);
    const auto requests = RequestsSince(*sim_, before);
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "set 8 71 1"), 0);
}

}  // namespace calibration_test
}  // namespace
}  // namespace zelkor::test
