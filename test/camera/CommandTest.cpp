// The camera property commands, created by name through the registry and run on a simulated
// camera (or on a scripted facade standing for a mock device).

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Utilities/Time.h"
#include "camera/CameraCommands.h"
#include "command/CommandRegistry.h"
#include "firmware/Firmware.h"
#include "network/Channel.h"
#include "protocol/CameraPacket.h"
#include "protocol/UvcChannelFacade.h"
#include "support/ScriptedFacade.h"
#include "support/SimulatedCamera.h"

namespace {

using zelkor::Bytes;
using zelkor::device::command::CommandRegistry;
using zelkor::device::command::RegisterCameraCommands;
using zelkor::device::command::Response;
using zelkor::device::command::UnsupportedCommandException;
using zelkor::device::firmware::Firmware;
using zelkor::device::firmware::MakeFirmware;
using zelkor::protocol::channel::Facade;
using zelkor::test::ScriptedFacade;
using zelkor::test::SimulatedCamera;
using BoundedValueException = zelkor::utilities::BoundedValueException<int>;
namespace sim = zelkor::platform::sim;
namespace timing = zelkor::utilities::timing;

// Runs the camera property commands against a simulated camera or a scripted facade and checks
// what they answer, what reaches the camera and what is refused. A command is made by name from a
// list of arguments; an empty value list makes it a read, a value makes it a write. Unsuitable
// firmware or values throw during creation, while a request that fails later gives a response with
// a code. Run covers the second way and Refusal the first. The camera's log, counters and recorded
// sets grow over a test, so the tests clear them or compare with an earlier count.
std::shared_ptr<Firmware> Rk47(std::uint32_t major = 10, std::uint32_t minor = 0,
                               std::uint32_t build = 0, int buildType = 0) {
    return MakeFirmware(3, {major, minor, build}, buildType);
}

// GoogleTest builds a new fixture object for each test, so the camera, the registry and the
// collected responses start afresh every time.
class CameraCommandTest : public ::testing::Test {
  protected:
    CameraCommandTest() { RegisterCameraCommands(registry_); }

    // Only builds the command; the caller decides whether to execute it. Without a facade it uses
    // the simulated camera's. The callback captures this and appends to responses_, so the command
    // must not answer after the fixture is gone.
    std::shared_ptr<zelkor::device::command::Command> Create(
        const std::string& name, std::vector<int> values,
        std::shared_ptr<Firmware> firmware = Rk47(), std::shared_ptr<Facade> facade = nullptr) {
        std::vector<std::any> arguments{std::move(firmware),
                                        facade ? facade : std::shared_ptr<Facade>(facade_),
                                        std::uint8_t{1},
                                        std::uint8_t{0},
                                        std::uint8_t{1},
                                        std::move(values)};
        return registry_.Create(name, arguments, [this](std::shared_ptr<Response> response) {
            responses_.push_back(std::move(response));
        });
    }

    // Creates and runs the command; the one response it gave.
    std::shared_ptr<Response> Run(const std::string& name, std::vector<int> values = {},
                                  std::shared_ptr<Facade> facade = nullptr) {
        // Cleared first, so that the count below belongs to this command alone and a second answer
        // from it is noticed.
        responses_.clear();
        auto command = Create(name, std::move(values), Rk47(), std::move(facade));
        command->Execute();
        EXPECT_EQ(responses_.size(), 1u);
        return responses_.empty() ? nullptr : responses_.back();
    }

    // The text of what creating the command throws; empty when it does not throw.
    std::string Refusal(const std::string& name, std::vector<int> values,
                        std::shared_ptr<Firmware> firmware = Rk47()) {
        // The prefix in the returned text tells which of the two exception types was thrown, since
        // the callers compare only strings. Any other exception passes through and fails the test.
        try {
            Create(name, std::move(values), std::move(firmware));
        } catch (const UnsupportedCommandException& e) {
            return std::string("unsupported: ") + e.what();
        } catch (const BoundedValueException& e) {
            return std::string("bounds: ") + e.what();
        }
        return "";
    }

    timing::ScopedScale fast_{0.001};
    // Must stay above facade_, which is initialized from it; members are built in the order of
    // their declaration.
    SimulatedCamera camera_;
    std::shared_ptr<Facade> facade_ = camera_.Facade("ucv-config");
    CommandRegistry registry_;
    std::vector<std::shared_ptr<Response>> responses_;
};

TEST_F(CameraCommandTest, RegistersTheFortyThreeProperties) {
    // The fixture registers nothing but the camera commands, so the size is exactly their number.
    EXPECT_EQ(registry_.Size(), 43u);
    EXPECT_TRUE(registry_.Contains("camera_serial_number"));
    EXPECT_TRUE(registry_.Contains("colour_level"));
}

TEST_F(CameraCommandTest, ReadsDecodeTheCameraValue) {
    // 300 is 0x012C; a read that kept only the low byte would give 44.
    camera_.Camera()->procAmp[0].value = 300;
    camera_.Camera()->procAmp[13].value = 1;
    // One property entry serves two commands: white_balance_auto reads the flags of entry 7, while
    // white_balance_value reads its value.
    camera_.Camera()->procAmp[7].flags = 2;
    camera_.Camera()->cameraControl[0].value = -100;
    camera_.Camera()->cameraControl[4].flags = 1;
    camera_.SetControl(0x10, 0x0D, {1});
    // 0xF6 is read as a signed byte, so blue_gain gives -10.
    camera_.SetControl(0x10, 0x0E, {0xF6});
    camera_.SetControl(0x14, 0x03, {5});
    // camera_in_use takes byte 0 and get_current_preset byte 1 of the same 16-byte control. The 9s
    // would show a read from a wrong position.
    camera_.SetControl(0x19, 0x0D, {1, 4, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9});
    // Three commands share this record: byte 0 is the retain time, byte 1 the area and byte 2 the
    // mode. Three different values make a mixed-up index visible.
    camera_.SetControl(0x19, 0x05, {3, 2, 1, 0, 0, 0, 0, 0});
    // The space, the tab and the zero bytes at the end must not appear in the text, which is
    // expected as ABC123.
    Bytes serial = {'A', 'B', 'C', '1', '2', '3', ' ', '\t', 0, 0};
    camera_.ServeFile(0x27, serial);

    // Where each read goes: a standard property of one interface (its value tells which), or one
    // GET_CUR of an extension-unit control of the given length.
    enum Via { kProcAmp, kCameraControl, kUnit, kSerialFile };
    struct Case {
        const char* name;
        int kind;
        std::int64_t value;
        std::string text;
        Via via;
        std::uint8_t unit = 0, selector = 0;
        std::size_t length = 0;
    };
    const Case cases[] = {
        {"camera_brightness", 1, 300, "", kProcAmp},  // the whole value, not its low byte
        {"anti_flicker", 1, 1, "FiftyHz", kProcAmp},
        {"white_balance_value", 1, 4500, "", kProcAmp},
        {"white_balance_auto", 1, 2, "Off", kProcAmp},
        {"exposure_compensation_auto", 1, 1, "On", kCameraControl},
        {"exposure_compensation_value", 2, -8, "", kCameraControl},
        {"pan_value", 2, -100, "", kCameraControl},
        {"zoom_value", 2, 100, "", kCameraControl},
        {"style", 1, 1, "Clarity", kUnit, 0x10, 0x0D, 1},
        {"blue_gain", 1, -10, "", kUnit, 0x10, 0x0E, 1},
        {"number_of_presets", 1, 5, "", kUnit, 0x14, 0x03, 1},
        {"camera_in_use", 1, 1, "in_use", kUnit, 0x19, 0x0D, 16},
        {"get_current_preset", 1, 4, "", kUnit, 0x19, 0x0D, 16},
        {"tracking_retain_seconds", 1, 3, "", kUnit, 0x19, 0x05, 8},
        {"tracking_area", 1, 2, "TopHalf", kUnit, 0x19, 0x05, 8},
        {"tracking_mode", 1, 1, "Mode2", kUnit, 0x19, 0x05, 8},
        {"camera_serial_number", 0, 0, "ABC123", kSerialFile},
    };
    auto& cam = *camera_.Camera();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        camera_.ClearLog();
        // The get counters are never reset, so the checks below use the difference to these
        // values.
        const int procAmpGets = cam.procAmpGets;
        const int cameraControlGets = cam.cameraControlGets;
        auto response = Run(c.name);
        ASSERT_NE(response, nullptr);
        EXPECT_EQ(response->code, 200);
        EXPECT_EQ(response->payloadKind, c.kind);
        // Payload kind 2 carries its number in value64 and the others in value. For the text kind
        // the number is expected to be 0.
        EXPECT_EQ(c.kind == 2 ? response->value64 : response->value, c.value);
        EXPECT_EQ(response->valueText, c.text);

        std::vector<SimulatedCamera::Event> log;  // the requests, without the command's pause
        for (auto& event : camera_.Log()) {
            if (!event.sleep) {
                log.push_back(std::move(event));
            }
        }
        switch (c.via) {
            case kProcAmp:
            case kCameraControl:
                // Standard properties do not go through the extension-unit log; only the get
                // counters show them. Exactly one counter may rise, and by one.
                EXPECT_TRUE(log.empty());
                EXPECT_EQ(cam.procAmpGets - procAmpGets, c.via == kProcAmp ? 1 : 0);
                EXPECT_EQ(cam.cameraControlGets - cameraControlGets,
                          c.via == kCameraControl ? 1 : 0);
                break;
            case kUnit:
                ASSERT_EQ(log.size(), 1u);
                EXPECT_FALSE(log[0].set);
                EXPECT_EQ(log[0].unit, c.unit);
                EXPECT_EQ(log[0].selector, c.selector);
                // The request has to ask for the full length of the control, even when the command
                // uses one byte of it.
                EXPECT_EQ(log[0].bytes.size(), c.length);
                break;
            case kSerialFile:
                // The file read starts with the selection of nothing, then of file 0x27.
                ASSERT_GE(log.size(), 6u);
                EXPECT_EQ(log[3].unit, 0x17);
                EXPECT_EQ(log[3].bytes, (Bytes{0x27, 0, 0, 0, 0}));
                // Reading the serial number must not touch a standard property on either
                // interface.
                EXPECT_EQ(cam.procAmpGets + cam.cameraControlGets, procAmpGets + cameraControlGets);
                break;
        }
    }
}

TEST_F(CameraCommandTest, WritesReachTheCameraAsTheirRequests) {
    auto& cam = *camera_.Camera();
    // The starting record for the two tracking writes. Each replaces its own byte and keeps the
    // others: area 2 turns 3,0,1 into 3,2,1, and then 5 seconds turns that into 5,2,1. The second
    // expectation builds on the first, so the order of these cases matters.
    camera_.SetControl(0x19, 0x05, {3, 0, 1, 0, 0, 0, 0, 0});
    struct Case {
        const char* name;
        int value;
        std::uint8_t unit, selector;  // an extension-unit control, or 0
        Bytes control;
        std::vector<sim::SimPropertySet>* sets;  // a standard property's Set calls, or null
        sim::SimPropertySet set;
    };
    // Value writes carry flags 2. Writes of an automatic mode put the chosen mode in the flags and
    // send the property's value along, such as 50 for focus. Presets are sent as the number minus
    // one in a byte: 1 becomes 0x00, 127 becomes 0x7E and 0 wraps to 0xFF.
    const Case cases[] = {
        {"zoom_value", 300, 0, 0, {}, &cam.cameraControlSets, {3, 300, 2}},
        {"camera_brightness", 10, 0, 0, {}, &cam.procAmpSets, {0, 10, 2}},
        {"focus_auto", 1, 0, 0, {}, &cam.cameraControlSets, {6, 50, 1}},
        {"white_balance_auto", 1, 0, 0, {}, &cam.procAmpSets, {7, 4500, 1}},
        {"restore_defaults", 1, 0x10, 0x17, {1}, nullptr, {}},
        {"go_to_preset", 1, 0x14, 0x05, {0x00}, nullptr, {}},
        {"go_to_preset", 127, 0x14, 0x05, {0x7E}, nullptr, {}},
        {"go_to_preset", 0, 0x14, 0x05, {0xFF}, nullptr, {}},
        {"write_preset", 3, 0x14, 0x04, {0x02}, nullptr, {}},
        {"blue_gain", -10, 0x10, 0x0E, {0xF6}, nullptr, {}},
        {"auto_frame_control", 1, 0x14, 0x02, {1}, nullptr, {}},
        {"tracking_area", 2, 0x19, 0x05, {3, 2, 1, 0, 0, 0, 0, 0}, nullptr, {}},
        {"tracking_retain_seconds", 5, 0x19, 0x05, {5, 2, 1, 0, 0, 0, 0, 0}, nullptr, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.value));
        // The list of sets keeps the entries of earlier cases, so one new entry is expected on top
        // of this size.
        const std::size_t before = c.sets ? c.sets->size() : 0;
        auto response = Run(c.name, {c.value});
        ASSERT_NE(response, nullptr);
        EXPECT_EQ(response->code, 200);
        if (c.sets != nullptr) {
            ASSERT_EQ(c.sets->size(), before + 1);
            EXPECT_EQ(c.sets->back().property, c.set.property);
            EXPECT_EQ(c.sets->back().value, c.set.value);
            EXPECT_EQ(c.sets->back().flags, c.set.flags);
        } else {
            EXPECT_EQ(camera_.Control(c.unit, c.selector), c.control);
        }
    }

    // Several values: refused whole, nothing of them reaches the camera.
    const Bytes before = camera_.Control(0x10, 0x0D);
    EXPECT_EQ(Refusal("style", {2, 5}),
              "bounds: ValueFormException: style takes one whole number from 0 to 6 or one of the "
              "texts \"Normal\", \"Clarity\", \"Bright\", \"PC\", \"LED\", \"Face\", \"Default\", not a "
              "list of 2 values.");
    // rfind with position 0 matches only at the start of the text, so this compares the prefix and
    // leaves the rest of the message open.
    EXPECT_EQ(Refusal("tracking_mode", {1, 1}).rfind("bounds: ValueFormException: tracking_mode takes", 0), 0u);
    EXPECT_EQ(camera_.Control(0x10, 0x0D), before);
}

TEST_F(CameraCommandTest, HomeButtonResetsZoomPanAndTiltWhateverTheyAnswer) {
    auto& cam = *camera_.Camera();
    // The sets fail on all three properties, yet the command must go on to the next one and still
    // answer 200.
    for (std::int32_t property : {0, 1, 3}) {
        cam.cameraControl[property].setResult = zelkor::platform::kResultFailed;
    }
    // The button takes the value 0 and nothing else, though none is sent.
    EXPECT_EQ(Refusal("home_button", {12345}), "bounds: BoundedValueException: !(0<=12345<=0)");
    auto response = Run("home_button", {0});
    EXPECT_EQ(response->code, 200);
    // The refused creation above sent nothing, so these three sets come from Run alone. Their
    // order is part of the check: property 3, then 0, then 1.
    ASSERT_EQ(cam.cameraControlSets.size(), 3u);
    EXPECT_EQ(cam.cameraControlSets[0].property, 3);
    EXPECT_EQ(cam.cameraControlSets[1].property, 0);
    EXPECT_EQ(cam.cameraControlSets[2].property, 1);
}

TEST_F(CameraCommandTest, FailedRequestsCarryTheirCodes) {
    // The last argument picks the direction: false makes reads of the control fail, true makes
    // writes fail. Control 0x19/0x05 fails only on reading, which is enough to stop a tracking
    // write, because that has to read the record first.
    camera_.Fail(0x10, 0x0D, false);
    camera_.Fail(0x10, 0x0D, true);
    camera_.Fail(0x19, 0x05, false);
    camera_.Camera()->procAmp[0].getResult = zelkor::platform::kResultFailed;
    struct Case {
        const char* what;
        const char* name;
        std::vector<int> values;
        std::uint16_t code;
    };
    // A failed property read gives 400, a failed write 255. The serial number read also gives 255,
    // since no file has been served yet.
    const Case cases[] = {
        {"one-byte read", "style", {}, 400},
        {"one-byte write", "style", {1}, 255},
        {"standard read", "camera_brightness", {}, 400},
        {"tracking write whose record cannot be read", "tracking_mode", {1}, 255},
        {"serial number without the file", "camera_serial_number", {}, 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto response = Run(c.name, c.values);
        EXPECT_EQ(response->code, c.code);
        EXPECT_EQ(response->statusName, "");
    }
    // The tracking record was never written.
    for (const auto& event : camera_.Log()) {
        EXPECT_FALSE(event.set && event.unit == 0x19 && event.selector == 0x05);
    }

    // A serial number file larger than the 64-byte record is refused before any data is read.
    camera_.ServeFile(0x27, Bytes(65, 'S'));
    camera_.ClearLog();
    // With 65 bytes the file is one over the limit. A single request to the data control selector,
    // and that as the last one, shows that the read ended there.
    EXPECT_EQ(Run("camera_serial_number")->code, 255);
    const auto serialLog = camera_.Log();
    ASSERT_FALSE(serialLog.empty());
    EXPECT_EQ(serialLog.back().selector, zelkor::protocol::channel::Uvc::kDataControlSelector);
    EXPECT_EQ(std::count_if(serialLog.begin(), serialLog.end(),
                            [](const SimulatedCamera::Event& e) {
                                return e.selector ==
                                       zelkor::protocol::channel::Uvc::kDataControlSelector;
                            }),
              1);
}

TEST_F(CameraCommandTest, PropertiesWithoutACameraRequestAreRefusedWithoutARequest) {
    // These commands can be created; the refusal comes as a response when they run. This differs
    // from reading restore_defaults, which already throws on creation.
    for (const auto& [name, values] : std::vector<std::pair<std::string, std::vector<int>>>{
             {"colour_level", {}}, {"colour_level", {3}}, {"go_to_preset", {}},
             {"write_preset", {}}, {"home_button", {}}}) {
        SCOPED_TRACE(name);
        camera_.ClearLog();
        // The log does not show gets of standard properties, so their counter is compared as well.
        const int procAmpGets = camera_.Camera()->procAmpGets;
        auto response = Run(name, values);
        EXPECT_EQ(response->statusName, "ErrorUnsupportedCommand");
        EXPECT_EQ(response->message, "UnsupportedCommandException: property not supported.");
        EXPECT_TRUE(camera_.Log().empty());
        EXPECT_EQ(camera_.Camera()->procAmpGets, procAmpGets);
    }
}

TEST_F(CameraCommandTest, CreationRefusals) {
    const std::string firmware =
        "unsupported: UnsupportedCommandException: this firmware build does not support the "
        "function you are attempting to call.";
    const std::string readOnly = "unsupported: UnsupportedCommandException: this command is read-only.";
    struct Case {
        const char* name;
        std::vector<int> values;
        std::shared_ptr<Firmware> firmware;
        std::string refusal;
    };
    // An empty refusal means that creation succeeds. The oversized values have low bytes inside
    // the bounds, such as 65538 and 258 with low byte 2 or 257 with 1, so cutting them to a byte
    // before the check would let them pass. home_button with 1 on the other firmware kind gives
    // the firmware text although 1 is also out of bounds, so firmware is checked before the value.
    // For camera_in_use the limit lies between 9.1.47 and 9.1.48.
    const Case cases[] = {
        {"auto_frame_behaviour", {1}, Rk47(), readOnly},
        {"camera_serial_number", {1}, Rk47(), readOnly},
        {"restore_defaults", {}, Rk47(),
         "unsupported: UnsupportedCommandException: RestoreDefaults is not gettable."},
        {"restore_defaults", {2}, Rk47(), "bounds: BoundedValueException: !(1<=2<=1)"},
        {"go_to_preset", {128}, Rk47(), "bounds: BoundedValueException: !(0<=128<=127)"},
        {"go_to_preset", {-1}, Rk47(), "bounds: BoundedValueException: !(0<=-1<=127)"},
        {"tracking_retain_seconds", {6}, Rk47(),
         "bounds: BoundedValueException: !(1<=6<=5) - BOUNDED_VALUE_ASSERTION at "
         "include/Utilities/BoundedTypes/value:29"},
        {"tracking_retain_seconds", {0}, Rk47(),
         "bounds: BoundedValueException: !(1<=0<=5) - BOUNDED_VALUE_ASSERTION at "
         "include/Utilities/BoundedTypes/value:29"},
        {"zoom_value", {16385}, Rk47(), "bounds: BoundedValueException: !(0<=16385<=16384)"},
        {"style", {9}, Rk47(), "bounds: BoundedValueException: !(0<=9<=6)"},
        // Beyond the bounds, whatever value label the low byte would name.
        {"focus_auto", {65538}, Rk47(), "bounds: BoundedValueException: !(1<=65538<=2)"},
        {"white_balance_auto", {-65535}, Rk47(), "bounds: BoundedValueException: !(1<=-65535<=2)"},
        {"exposure_compensation_auto", {258}, MakeFirmware(4, {0, 0, 0}, 0),
         "bounds: BoundedValueException: !(1<=258<=2)"},
        {"webrtc", {257}, Rk47(), "bounds: BoundedValueException: !(0<=257<=1)"},
        {"focus_auto", {2}, Rk47(), ""},
        {"camera_in_use", {}, Rk47(9, 1, 47), firmware},
        {"camera_in_use", {}, Rk47(9, 1, 48), ""},
        {"roll_value", {}, Rk47(9, 9, 9), firmware},
        {"auto_tracking", {}, MakeFirmware(4, {0, 0, 0}, 0), firmware},
        {"home_button", {1}, MakeFirmware(4, {0, 0, 0}, 0), firmware},
        {"camera_serial_number", {}, MakeFirmware(4, {0, 0, 0}, 0), ""},
        {"camera_serial_number", {}, Rk47(10, 0, 0, 1), firmware},
        {"pan_value", {}, MakeFirmware(4, {0, 0, 0}, 0), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Refusal(c.name, c.values, c.firmware), c.refusal);
    }

    // A property the camera lacks is refused before the firmware is looked at.
    camera_.Camera()->procAmp.erase(9);
    // Both build types give the same text, so the missing property decides and not the firmware.
    EXPECT_EQ(Refusal("gain", {}, Rk47(10, 0, 0, 2)),
              "unsupported: UnsupportedCommandException: property not supported.");
    EXPECT_EQ(Refusal("gain", {}, Rk47(10, 0, 0, 0)),
              "unsupported: UnsupportedCommandException: property not supported.");
}

TEST_F(CameraCommandTest, BoundsFromTheCameraElseFixed) {
    camera_.Camera()->cameraControl[3].minimum = 10;
    camera_.Camera()->cameraControl[3].maximum = 500;
    camera_.Camera()->cameraControl[3].step = 5;
    // A failed range query must not stop creation; anti_flicker falls back to its fixed bounds 0
    // to 2 with step 1.
    camera_.Camera()->procAmp[13].rangeResult = zelkor::platform::kResultFailed;
    // The file channel kind is what marks this facade as a mock to the commands.
    auto mock = std::make_shared<ScriptedFacade>(zelkor::network::transport::kChannelFile);

    struct Case {
        const char* name;
        bool onMock;
        std::int64_t minimum, maximum, step;
    };
    const Case cases[] = {
        {"zoom_value", false, 10, 500, 5},
        {"anti_flicker", false, 0, 2, 1},  // the range query failed
        {"focus_auto", false, 1, 2, 1},    // flag properties ask no range
        {"white_balance_auto", false, 1, 2, 1},
        {"zoom_value", true, 0, 16384, 1},
        {"anti_flicker", true, 0, 2, 1},
        {"saturation", true, 60, 200, 10},
        {"exposure_compensation_auto", true, 1, 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.onMock ? " on a mock" : " on a camera"));
        auto command = Create(c.name, {}, Rk47(), c.onMock ? mock : nullptr);
        EXPECT_EQ(command->Minimum(), c.minimum);
        EXPECT_EQ(command->Maximum(), c.maximum);
        EXPECT_EQ(command->Step(), c.step);
    }
    // 600 lies within the fixed bounds of 0 to 16384 but above the camera's own maximum of 500, so
    // the camera's range must win.
    EXPECT_THROW(Create("zoom_value", {600}), BoundedValueException);

    // On a mock no property-support check is made.
    camera_.Camera()->procAmp.erase(9);
    // The mock is passed while the simulated camera lacks the property, so creation must not ask
    // the camera.
    EXPECT_NO_THROW(Create("gain", {}, Rk47(), mock));
}

TEST_F(CameraCommandTest, MockRepliesAndRefusedWrites) {
    auto mock = std::make_shared<ScriptedFacade>(zelkor::network::transport::kChannelFile);
    // Answers brightness with 44 and everything else with 2, the style value whose text is Bright.
    // The request's property name tells them apart.
    mock->SetResponder([](const zelkor::protocol::Packet& request) {
        auto reply = std::make_shared<zelkor::protocol::camera::Packet>();
        zelkor::protocol::ParseResult result;
        result.success = true;
        result.payload = request.PropertyName() == "camera_brightness" ? Bytes{44} : Bytes{2};
        reply->SetResult(result);
        return reply;
    });
    auto brightness = Run("camera_brightness", {}, mock);
    EXPECT_EQ(brightness->value, 44);  // a one-byte mock reply keeps the byte rule
    auto style = Run("style", {}, mock);
    EXPECT_EQ(style->valueText, "Bright");
    ASSERT_EQ(mock->WriteCount(), 2u);
    EXPECT_EQ(mock->Writes()[1].packet->GetSetId(), '?');

    Run("style", {3}, mock);
    // A write is marked by '=' where a read has '?', and its value travels as a single byte.
    const auto written = mock->Writes().back().packet;
    EXPECT_EQ(written->GetSetId(), '=');
    EXPECT_EQ(*written->Payload(), Bytes{3});

    mock->SetWriteResult(false);
    auto refused = Run("style", {3}, mock);
    EXPECT_EQ(refused->statusName, "ErrorTransport");
    // The two reads and the accepted write each took one reply, which makes 3.
    EXPECT_EQ(mock->ReadCount(), 3u);  // no read after the refused write
}

// A channel that could not carry the request out says what failed: its text is the message.
TEST_F(CameraCommandTest, ChannelFailureTextIsTheMessage) {
    auto mock = std::make_shared<ScriptedFacade>(zelkor::network::transport::kChannelFile);
    // The return type has to be written out: the body only throws, so it would otherwise be
    // deduced as void and not fit the responder.
    mock->SetResponder([](const zelkor::protocol::Packet&) -> std::shared_ptr<zelkor::protocol::Packet> {
        throw zelkor::protocol::channel::ChannelFailure("the server went away");
    });
    auto failed = Run("camera_brightness", {}, mock);
    ASSERT_TRUE(failed);
    // The exception does not leave Execute. It becomes a response with the same status as a
    // refused write, and its text is passed on unchanged.
    EXPECT_EQ(failed->statusName, "ErrorTransport");
    EXPECT_EQ(failed->message, "the server went away");
}

}  // namespace
