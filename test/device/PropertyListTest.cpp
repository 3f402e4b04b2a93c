// The property list a device builds at initialisation and the audio defaults it writes back.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "DeviceTestSupport.h"
#include "command/ConfigurationAgent.h"
#include "firmware/Firmware.h"
#include "mock/MockChannel.h"
#include "support/ConfigDeviceSim.h"
#include "support/UsbSimFixture.h"

namespace zelkor::test {
namespace {

using Log = RecordingServices::Log;
using device::command::Response;

// Gives the device a release firmware record of a recent version instead of probing one.
class KnownFirmwareServices : public RecordingServices {
  public:
    KnownFirmwareServices() : RecordingServices(std::make_shared<Log>()) {}
    // The product kind is read from the device at the time of the call, so the same services serve
    // the kbr7 and the kbr6 tests.
    void ProbeFirmwareVersion(Device& device) override {
        device.SetFirmwareRecord(
            device::firmware::MakeFirmware(device.GetProductKind(), {9, 9, 9}, 0));
    }
};

class PropertyListTest : public UsbSimTest {
  public:
    // A kbr7 on USB with only its configuration collection, initialised.
    std::shared_ptr<Device> Kbr7(ConfigDeviceSim& sim) {
        auto device = std::make_shared<Device>(std::make_unique<KnownFirmwareServices>());
        device->AddConnection(sim.Connect());
        device->Initialize(1);
        return device;
    }

    // As a fixture member the time scale holds from before the test body until after it, so it
    // also covers Initialize and the tests that use a mock file instead of the simulator.
    timing::ScopedScale fast_{0.01};
};

TEST_F(PropertyListTest, ListHoldsWhatTheProductSupportsAndShows) {
    ConfigDeviceSim sim({0x5E9B, 0x0003, 1, L"SIM", true, false});
    auto device = Kbr7(sim);
    const auto list = device->GetPropertyList();
    // The iterator returned points into the local list, which is const and outlives every use of
    // it; an absent name gives list.end().
    auto find = [&list](const std::string& name) {
        return std::find_if(list.begin(), list.end(),
                            [&name](const PropertyDescriptor& d) { return d.name == name; });
    };

    struct Case {
        const char* name;
        bool listed;
        int readable;
        int writable;
    };
    // The flags of an unlisted name are not checked, as its case ends once its absence is
    // confirmed.
    const Case cases[] = {
        {"speaker_bass_level", true, 1, 1},
        {"speaker_open", true, 1, 0},           // read-only
        {"speaker_volume_up", true, 0, 1},      // write-only
        {"speaker_input_level", false, 0, 0},   // another product's
        {"microphone_eq_segment0", false, 0, 0},  // hidden
        {"box_led_level", false, 0, 0},         // another product's and hidden
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto entry = find(c.name);
        // This has to be an ASSERT: a listed name that is missing would otherwise lead to
        // dereferencing list.end() below.
        ASSERT_EQ(entry != list.end(), c.listed);
        // The command lookup and the list must agree, so a hidden property such as
        // microphone_eq_segment0 is no command either.
        EXPECT_EQ(device->HasCommand(c.name), c.listed);
        if (!c.listed) {
            continue;
        }
        EXPECT_EQ(entry->readable, c.readable);
        EXPECT_EQ(entry->writable, c.writable);
        if (!c.writable) {
            // A property that cannot be written has no bounds.
            EXPECT_EQ(entry->minimum, 0);
            EXPECT_EQ(entry->maximum, 0);
            EXPECT_EQ(entry->step, 0);
        }
    }
    // Listed names that are neither readable nor writable do not occur.
    for (const auto& descriptor : list) {
        EXPECT_TRUE(descriptor.readable || descriptor.writable) << descriptor.name;
    }
}

TEST_F(PropertyListTest, Kbr7AudioDefaultsAreWrittenInNameOrderOneObjectEach) {
    ConfigDeviceSim sim({0x5E9B, 0x0003, 1, L"SIM", true, false});
    auto device = Kbr7(sim);

    std::vector<std::shared_ptr<Response>> answers;
    // The whole batch gives a single answer, whose text holds one JSON object for each property,
    // and it must be there when the call returns.
    device->ResetAudioSettings([&answers](std::shared_ptr<Response> r) { answers.push_back(r); });
    ASSERT_EQ(answers.size(), 1u);
    // The 200 belongs to the batch and not to each write: in the kbr6 test below the batch also
    // answers 200 while one of its entries carries 426.
    EXPECT_EQ(answers[0]->code, 200);

    const auto results = nlohmann::json::parse(answers[0]->valueText);
    // Compact JSON.
    EXPECT_EQ(results.dump(), answers[0]->valueText);
    ASSERT_TRUE(results.is_array());
    // Entries are compared by index, so this table must stay in plain character order. For
    // example, microphone_threshold comes before microphonic_pickup because 'e' sorts before 'i',
    // and voice_amp_mic_gain comes before voice_amplification_aux_in because '_' sorts before 'l'.
    const std::vector<std::pair<std::string, int>> expected{
        {"auxiliary_output_state", 0},     {"dynamic_boost_enabled", 0},
        {"echo_reduction_level", 1},       {"microphone_ducking_enabled", 0},
        {"microphone_eq", 0},              {"microphone_gain", 6},
        {"microphone_threshold", 64},      {"microphonic_pickup", 0},
        {"noise_reduction_level", 1},      {"speaker_bass_level", 16},
        {"speaker_treble_level", 90},      {"voice_amp_mic_gain", 10},
        {"voice_amplification_aux_in", 0}, {"voice_amplification_level", 25},
    };
    // Stops the test on a size mismatch, since the loop indexes results by the positions of the
    // expected table and a const JSON array has no bounds check there.
    ASSERT_EQ(results.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& entry = results[i];
        SCOPED_TRACE(expected[i].first);
        ASSERT_TRUE(entry.is_object());
        // The five keys are name, value, success, code and message. The count rules out extra
        // keys, and at() throws when one of those read here is missing.
        EXPECT_EQ(entry.size(), 5u);
        EXPECT_EQ(entry.at("name"), expected[i].first);
        EXPECT_EQ(entry.at("value"), expected[i].second);
        const bool success = entry.at("success").get<bool>();
        // A single write may fail without failing the test; what must hold is that the success
        // flag is true exactly when the code is 200.
        EXPECT_EQ(success, entry.at("code") == 200);
        if (success) {
            EXPECT_EQ(entry.at("message"), "Success");
        }
    }
    // The speaker levels reach the device with their defaults, bass before treble.
    for (const char* name : {"speaker_bass_level", "speaker_treble_level"}) {
        const auto entry = std::find_if(results.begin(), results.end(),
                                        [name](const auto& e) { return e.at("name") == name; });
        ASSERT_NE(entry, results.end());
        EXPECT_EQ(entry->at("code"), 200) << name;
    }
    std::vector<Bytes> levels;
    // The requests are recognised by payload alone: a set of exactly one byte holding 16 or 90. No
    // other default in the table above has either value, so a write of 25 or 64 is passed over. A
    // new default of 16 or 90 would need a narrower filter.
    for (const auto& request : sim.Requests()) {
        if (request.set && request.payload.size() == 1 &&
            (request.payload[0] == 16 || request.payload[0] == 90)) {
            levels.push_back(request.payload);
        }
    }
    EXPECT_EQ(levels, (std::vector<Bytes>{{16}, {90}}));
}

// A kbr6 whose recorded presentation-mode switch is off refuses the presentation mode by the
// agent's context rule; the switch itself, written after it, still succeeds.
TEST_F(PropertyListTest, Kbr6PresentationModeNeedsItsSwitch) {
    TempDir dir;
    MockFile file(dir, "kbr6.json",
                  R"({"type":"kbr6","buildType":"release","presentation_mode_enabled_state":0})");
    auto device = std::make_shared<Device>(std::make_unique<KnownFirmwareServices>());
    device->AddConnection(file.Connect());
    device->Initialize(1);
    // Confirms that the type text in the file was taken as this product before anything specific
    // to it is checked.
    ASSERT_EQ(device->GetProductKind(), 1);

    std::vector<std::shared_ptr<Response>> answers;
    device->ResetAudioSettings([&answers](std::shared_ptr<Response> r) { answers.push_back(r); });
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]->code, 200);
    const auto results = nlohmann::json::parse(answers[0]->valueText);
    // The map serves lookup by name only. It sorts its keys, so the order of the writes is kept
    // separately in the vector, where a misplaced entry still shows.
    std::map<std::string, nlohmann::json> byName;
    std::vector<std::string> order;
    for (const auto& entry : results) {
        order.push_back(entry.at("name"));
        byName[entry.at("name")] = entry;
    }
    // presentation_mode is a prefix of presentation_mode_enabled_state and so sorts before it.
    // That is why the mode is judged while the switch is still recorded as 0, even though the same
    // batch writes the switch afterwards.
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    // Checked before the lookups because operator[] on the map would insert a null value for an
    // absent name.
    ASSERT_TRUE(byName.count("presentation_mode"));
    EXPECT_EQ(byName["presentation_mode"].at("code"), 426);
    EXPECT_EQ(byName["presentation_mode"].at("success"), false);
    EXPECT_FALSE(byName["presentation_mode"].at("message").get<std::string>().empty());
    ASSERT_TRUE(byName.count("presentation_mode_enabled_state"));
    EXPECT_EQ(byName["presentation_mode_enabled_state"].at("code"), 200);
}

// A mock device's channel gets its own copy of the list: its write path looks names up in it.
TEST_F(PropertyListTest, MockChannelHoldsTheDevicesList) {
    TempDir dir;
    MockFile file(dir, "kbr7.json", Document("kbr7"));
    auto device = std::make_shared<Device>(std::make_unique<KnownFirmwareServices>());
    device->AddConnection(file.Connect());
    device->Initialize(1);
    // The cast gives null when the agent's channel is of another type, and the ASSERT below stops
    // the test before it is used.
    auto mock = std::dynamic_pointer_cast<protocol::channel::Mock>(
        device->ConfigurationAgent()->GetChannel("pjp", "config"));
    ASSERT_TRUE(mock);
    const auto list = device->GetPropertyList();
    // Without this check two empty lists would compare equal and the test would pass without
    // having compared a name.
    ASSERT_FALSE(list.empty());
    const auto copy = mock->CopyPropertyList();
    ASSERT_EQ(copy.size(), list.size());
    // Names are compared position by position, so the copy must keep the order of the device's
    // list too.
    for (std::size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(copy[i].name, list[i].name);
    }
}

}  // namespace
}  // namespace zelkor::test
