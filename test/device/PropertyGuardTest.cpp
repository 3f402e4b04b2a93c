// The guards of the property operations: answers given without contacting the device.

#include <gtest/gtest.h>

#include "DeviceTestSupport.h"
#include "support/ConfigDeviceSim.h"
#include "support/UsbSimFixture.h"

namespace zelkor::test {
namespace {

using Log = RecordingServices::Log;
using device::command::Response;

// Puts a simulated USB device into situations where a property operation is refused, and checks
// the code and message of each answer. The device is connected and initialised first, because the
// table's cases are meant to fail for their own reasons and not for want of a connection. The
// connection is removed only for the last step, which expects a refusal of its own.
class PropertyGuardTest : public UsbSimTest {};

TEST_F(PropertyGuardTest, RefusalsComeAtOnceWithoutARequest) {
    timing::ScopedScale fast(0.01);
    ConfigDeviceSim sim({0x5E9B, 0x0003, 1, L"SIM", true, false});
    auto device = MakeDevice(std::make_shared<Log>());
    auto connection = sim.Connect();
    device->AddConnection(connection);
    device->Initialize(1);
    // Counted after Initialize, so whatever initialisation sends is not held against the refusals;
    // the count must be the same after the last case.
    const auto sentBefore = sim.Requests().size();

    struct Case {
        const char* name;
        std::function<void(Device&, Device::ResponseCallback)> call;
        std::uint16_t code;
        std::string message;
    };
    const std::string update =
        "A firmware update is in progress. Configuration properties cannot be set until it "
        "completes.";
    const Case cases[] = {
        {"unknown name by text",
         [](Device& d, auto cb) { d.SetProperty("no_such_property", "1", cb); }, 417, ""},
        {"audio stream read", [](Device& d, auto cb) { d.GetProperty("audio_stream_frames", cb); },
         device::command::StatusCodeOf("ErrorUnsupportedCommand"), ""},
        {"read during an update",
         [](Device& d, auto cb) {
             // The flag is raised around this one call and lowered again, since all cases share
             // one device and a flag left set could change the answer of a later case.
             d.SetUpdatingFirmware(true);
             d.GetProperty("speaker_bass_level", cb);
             d.SetUpdatingFirmware(false);
         },
         419, update},
        {"write during an update",
         [](Device& d, auto cb) {
             d.SetUpdatingFirmware(true);
             d.SetPropertyValue("speaker_bass_level", 3, cb);
             d.SetUpdatingFirmware(false);
         },
         419, update},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::shared_ptr<Response>> answers;
        // Nothing waits between the call and the size check, so the answer has to arrive before
        // the call returns. A second answer would fail the check as well as a missing one.
        c.call(*device, [&answers](std::shared_ptr<Response> r) { answers.push_back(r); });
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0]->code, c.code);
        EXPECT_EQ(answers[0]->message, c.message);
    }
    EXPECT_EQ(sim.Requests().size(), sentBefore);

    // Without a connection.
    device->RemoveConnection(connection);
    std::vector<std::shared_ptr<Response>> answers;
    device->GetProperty("speaker_bass_level",
                        [&answers](std::shared_ptr<Response> r) { answers.push_back(r); });
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]->code, 499);
    EXPECT_EQ(answers[0]->message, "The current device has no active connection.");
}

}  // namespace
}  // namespace zelkor::test
