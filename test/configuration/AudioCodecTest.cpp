// Own setters and reply decoders of the speaker, microphone, power, acoustics, voice and sensor
// properties, as tables of exact cases; the hub's speaker codes and the settle pause after a set
// through the agent.

#include <chrono>
#include <mutex>

#include "PropertySupport.h"
#include "Utilities/Time.h"

namespace zelkor::test::property::audio_codec {
namespace {

namespace timing = utilities::timing;

struct SetCase {
    std::string name;
    int kind;
    int build;
    Version version;
    std::vector<int> values;
    std::variant<Bytes, std::string> expected;  // payload or refusal text
    std::int32_t transport = 0;
};

TEST(AudioSetters, PayloadsAndRefusals) {
    const std::string needsPercentage =
        "UnsupportedCommandException: this function requires either \"0\" as argument or \"1\" "
        "and a percentage value. ";
    const auto clockTakes = [](const std::string& what) {
        return "ValueFormException: audio_clock_vco takes 0 to stop adjusting the clock, or a flag "
               "other than 0 and a percentage from 0 to 100, not " + what + ".";
    };
    const auto loopbackTakes = [](const std::string& what) {
        return "ValueFormException: audio_loopback takes 0 to switch the loopback off, or three whole "
               "numbers: a flag other than 0 and the two bytes of the loopback (0 to 255 each), not " +
               what + ".";
    };
    const std::vector<SetCase> cases{
        {"audio_clock_vco", hub, mfg, {1, 0, 0}, {0}, Bytes{0x00}},
        {"audio_clock_vco", hub, mfg, {1, 0, 0}, {0, 77}, Bytes{0x00}},
        {"audio_clock_vco", hub, mfg, {1, 0, 0}, {2, 50}, Bytes{0x02, 0x32}},
        {"audio_clock_vco", hub, mfg, {1, 0, 0}, {1, 100, 9}, clockTakes("a list of 3 values")},
        {"audio_clock_vco", hub, mfg, {1, 0, 0}, {257, 50}, Bounded(0, 257, 255)},
        {"audio_clock_vco", hub, mfg, {1, 0, 0}, {1}, needsPercentage},
        {"audio_clock_vco", hub, mfg, {1, 0, 0}, {1, 101}, Bounded(0, 101, 100)},
        {"audio_clock_vco", hub, mfg, {1, 0, 0}, {1, -1}, Bounded(0, -1, 100)},
        {"audio_loopback", hub, mfg, {1, 0, 0}, {1, 2}, loopbackTakes("a list of 2 values")},
        {"audio_loopback", hub, mfg, {1, 0, 0}, {1, 2, 3, 4}, loopbackTakes("a list of 4 values")},
        {"audio_loopback", hub, mfg, {1, 0, 0}, {1, 2, 256}, Bounded(0, 256, 255)},
        {"audio_loopback", hub, mfg, {1, 0, 0}, {1, 2, 3}, Bytes{0x01, 0x02, 0x03}},
        {"audio_loopback", hub, mfg, {1, 0, 0}, {0, 9, 9}, Bytes{0x00}},
        {"tape_loop_mode", kbr78, rel, {2, 0, 0}, {3}, Bytes{0x03}},
        {"tape_loop_mode", kbr78, rel, {2, 0, 0}, {7}, Bytes{0x07}},
        {"tape_loop_mode", kbr78, rel, {2, 0, 0}, {8}, Bounded(0, 8, 7)},
        {"tape_loop_mode", hub, rel, {1, 0, 0}, {-1}, Bounded(0, -1, 7)},
        {"speaker_bass_level", kbr5, rel, {1, 0, 0}, {100}, Bytes{0x64}},
        {"speaker_bass_level", kbr5, rel, {1, 0, 0}, {101}, Bounded(0, 101, 100)},
        {"speaker_volume_up", kbr78, rel, {1, 0, 0}, {2}, Bounded(1, 2, 1)},
        {"speaker_volume_up", kbr78, rel, {1, 0, 0}, {1}, Bytes{0x01}},
        // A number outside the bounds is refused, whatever its low byte.
        {"speaker_mute", kbr78, rel, {1, 0, 0}, {256}, Bounded(0, 256, 1)},
        {"speaker_mute", kbr78, rel, {1, 0, 0}, {257}, Bounded(0, 257, 1)},
        {"speaker_mute", kbr78, rel, {1, 0, 0}, {-255}, Bounded(0, -255, 1)},
        {"microphone_gain", kbr6, rel, {2, 5, 0}, {19}, Bounded(0, 19, 18)},
        {"microphone_select", kbr5, mfg, {1, 0, 0}, {10}, Bounded(0, 10, 9)},
        {"mic_enable", bar, mfg, {1, 0, 0}, {255}, Bytes{0xFF}},
        {"mic_enable_all", bar, mfg, {1, 0, 0}, {5}, Bytes{}},
        {"eeprom_reset", hub, mfg, {1, 0, 0}, {5}, Bytes{}},
        {"devadmin_reset", kbr78, rel, {1, 2, 0}, {2}, Bytes{0x02}},
        {"devadmin_reset", kbr78, rel, {1, 2, 0}, {4}, Bounded(0, 4, 3)},
        {"devadmin_reset", kbr78, rel, {1, 2, 0}, {256}, Bounded(0, 256, 3)},
        {"devadmin_reset", kbr78, rel, {1, 2, 0}, {259}, Bounded(0, 259, 3)},
        {"devadmin_reset", kbr78, rel, {1, 2, 0}, {-1}, Bounded(0, -1, 3)},
        {"power_reset", hub, rel, {1, 0, 0}, {0}, Bytes{}},
        {"power_reset", kbr78, mfg, {1, 0, 0}, {0}, Bounded(1, 0, 1)},
        {"power_reset", kbr78, mfg, {1, 0, 0}, {1}, Bytes{0x01}},
        {"reset_configuration", kbr5, rel, {1, 0, 0}, {2}, Bounded(1, 2, 1)},
        {"echo_reduction_level", kbr78, rel, {1, 3, 0}, {255}, Bytes{0xFF}},
        {"echo_reduction_level", kbr78, rel, {1, 2, 9}, {255}, Bounded(0, 255, 2)},
        {"echo_reduction_level", kbr78, rel, {2, 1, 0}, {255}, Bounded(0, 255, 2)},
        {"echo_reduction_level", kbr78, rel, {2, 3, 0}, {255}, Bytes{0xFF}},
        {"echo_reduction_level", kbr78, rel, {2, 3, 0}, {-1}, Bounded(0, -1, 2)},
        {"echo_reduction_level", kbr78, rel, {2, 3, 0}, {511}, Bounded(0, 511, 2)},
        {"echo_reduction_level", kbr5, rel, {1, 3, 0}, {255}, Bounded(0, 255, 2)},
        {"echo_reduction_level", kbr5, rel, {1, 0, 0}, {256}, Bounded(0, 256, 2)},
        {"noise_reduction_level", kbr78, rel, {1, 3, 0}, {255}, Bytes{0xFF}},
        {"microphone_threshold", kbr78, rel, {1, 9, 0}, {256}, Bytes{0x00, 0x00, 0x01, 0x00}},
        {"microphone_threshold", kbr78, rel, {1, 9, 0}, {0}, Bytes{0x00, 0x00, 0x00, 0x00}},
        {"microphone_threshold", kbr78, rel, {1, 9, 0}, {257}, Bounded(0, 257, 256)},
        {"microphone_threshold", kbr78, rel, {1, 9, 0}, {-1}, Bounded(0, -1, 256)},
        {"voice_amplification_level", kbr78, rel, {1, 1, 0}, {41}, Bounded(0, 41, 40)},
        {"fan_speed_percentage", kbr78, mfg, {1, 0, 0}, {100}, Bytes{0x64}},
        {"clock_12mhz", kbr78, mfg, {1, 0, 0}, {101}, Bounded(0, 101, 100)},
        // The hub's speaker codes replace the caller's value; a mock hub takes it as given.
        {"speaker_mute", hub, rel, {1, 0, 0}, {0}, Bytes{0x04}},
        {"speaker_mute", hub, rel, {1, 0, 0}, {1}, Bytes{0x04}},
        {"speaker_mute", hub, rel, {1, 0, 0}, {0}, Bytes{0x00}, 3},
        {"speaker_mute", hub, rel, {1, 0, 0}, {1}, Bytes{0x01}, 4},
        {"speaker_volume_up", hub, rel, {1, 0, 0}, {1}, Bytes{0x01}},
        {"speaker_volume_up", hub, rel, {1, 0, 0}, {1}, Bytes{0x01}, 4},
        {"speaker_volume_down", hub, rel, {1, 0, 0}, {2}, Bytes{0x02}},
        {"speaker_volume_down", hub, rel, {0, 1, 0}, {1}, Bytes{0x02}, 3},
        // The code sent in place of the value does not make any value a valid one.
        {"speaker_volume_up", hub, rel, {1, 0, 0}, {0}, Bounded(1, 0, 1)},
        {"speaker_volume_up", hub, rel, {1, 0, 0}, {9}, Bounded(1, 9, 1), 4},
        {"speaker_volume_down", hub, rel, {1, 0, 0}, {0}, Bounded(1, 0, 2)},
        {"speaker_volume_down", hub, rel, {0, 1, 0}, {258}, Bounded(1, 258, 2), 3},
        {"speaker_mute", hub, rel, {1, 0, 0}, {5}, Bounded(0, 5, 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " with " + std::to_string(c.values.size()) + " values, first " +
                     std::to_string(c.values.front()) + ", transport " +
                     std::to_string(c.transport));
        EXPECT_EQ(SetPayload(c.name, c.kind, c.build, c.version, c.values, c.transport),
                  c.expected);
    }
}

TEST(AudioSetters, SingleValueRefusedByVectorClasses) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"audio_clock_vco",
         "UnsupportedCommandException: this function requires either the argument \"0\" or \"1\" "
         "plus a percentage value. "},
        {"audio_loopback",
         "UnsupportedCommandException: this function requires a vector of integers as its "
         "argument. "},
    };
    for (const auto& [name, text] : cases) {
        auto made = Create(name, Record(hub, mfg, {1, 0, 0}), std::make_shared<ScriptedFacade>(0),
                           {0});
        ASSERT_TRUE(made.command) << made.refusal;
        try {
            made.command->SetValue(1);
            ADD_FAILURE() << name << " took a single value";
        } catch (const device::command::UnsupportedCommandException& e) {
            EXPECT_EQ(std::string(e.what()), text);
        }
    }
}

struct DecodeCase {
    std::string name;
    int kind;
    int build;
    Version version;
    Bytes reply;
    int payloadKind;
    std::int32_t value;      // number (kind 1)
    std::string text;        // value text
    std::string message = {};
};

TEST(AudioDecoders, ReplyCases) {
    const Bytes block{1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0};
    Bytes longBlock = block;
    longBlock.push_back(0x99);
    const Bytes fifteen(block.begin(), block.end() - 1);
    const std::vector<DecodeCase> cases{
        {"speaker_volume", kbr78, rel, {1, 0, 0}, {0x1E}, 1, 30, ""},
        {"speaker_volume", kbr78, rel, {1, 0, 0}, {}, 1, -1, ""},
        {"microphone_open", kbr78, rel, {1, 0, 0}, {0x01}, 1, 1, "Open"},
        {"microphone_open", kbr78, rel, {1, 0, 0}, {0x07}, 1, 7, ""},
        {"sleep_mode", kbr5, rel, {1, 0, 0}, {0x01, 0x05}, 1, 1, "Disabled"},
        {"audio_clock_vco", hub, mfg, {1, 0, 0}, {0x01, 0x7F}, 0, 0, "VCO disabled.Value: 7f"},
        {"audio_clock_vco", hub, mfg, {1, 0, 0}, {0x00, 0x32, 0x09}, 0, 0, "VCO enabled.Value: 32"},
        {"audio_clock_vco", hub, mfg, {1, 0, 0}, {0x05}, 1, 5, ""},
        {"audio_clock_vco", hub, mfg, {1, 0, 0}, {}, 1, -1, ""},
        {"jtag_lock", bar, mfg, {1, 0, 0}, {0x01, 0x00}, 0, 0, "Lock status: Locked, OCOTP Error code: 0"},
        {"jtag_lock", pod, mfg, {1, 0, 0}, {0x00}, 0, 0, "Lock status: Unlocked, OCOTP Error code: 0"},
        {"jtag_lock", pod, mfg, {1, 0, 0}, {0x02, 0xC8, 0x01}, 0, 0, "Lock status: Locked, OCOTP Error code: 200"},
        {"jtag_lock", pod, mfg, {1, 0, 0}, {}, 0, 0, "failed to get string"},
        {"echo_attenuation_level", kbr78, rel, {1, 1, 0}, {0x80, 0x00}, 1, -32768, ""},
        {"echo_attenuation_level", kbr78, rel, {1, 1, 0}, {0xFF, 0x38, 0x11}, 1, -200, ""},
        {"echo_attenuation_level", kbr78, rel, {1, 1, 0}, {0xFF}, 1, -1, ""},
        {"echo_attenuation_level", kbr78, rel, {1, 1, 0}, {}, 1, -1, ""},
        {"background_noise_level", kbr78, rel, {1, 1, 0}, {0x80, 0x00}, 1, 32768, ""},
        {"background_noise_level", kbr78, rel, {1, 1, 0}, {0x80}, 1, -1, ""},
        {"signal_to_noise_ratio", kbr78, rel, {1, 1, 0}, {0xFF, 0xFF}, 1, 65535, ""},
        {"rt60", kbr78, rel, {1, 1, 0}, {0x01, 0x02}, 1, 258, ""},
        {"rt60", kbr78, rel, {1, 1, 0}, {0x01}, 1, -1, "", "invalid vector subscript"},
        {"rt60", kbr78, rel, {1, 1, 0}, {}, 1, -1, "", "invalid vector subscript"},
        {"microphone_threshold", kbr78, rel, {1, 9, 0}, {0x00, 0x00, 0x01, 0x00}, 1, 256, ""},
        {"microphone_threshold", kbr78, rel, {1, 9, 0}, {0x80, 0x00, 0x00, 0x01}, 1, INT32_MIN + 1, ""},
        {"microphone_threshold", kbr78, rel, {1, 9, 0}, {0x00, 0x01, 0x00}, 1, -1, ""},
        {"microphone_threshold", kbr78, rel, {1, 9, 0}, {0x00, 0x00, 0x01, 0x00, 0x00}, 1, -1, ""},
        {"voice_amp_rms_level", kbr78, rel, {2, 0, 0}, {0xFE}, 1, 254, ""},
        {"core_temperature", kbr78, rel, {1, 0, 0}, block, 1, 1, ""},
        {"core_max_temperature", kbr78, rel, {1, 0, 0}, block, 1, 2, ""},
        {"core1_temperature", kbr78, mfg, {1, 0, 0}, block, 1, 3, ""},
        {"core1_max_temperature", kbr78, mfg, {1, 0, 0}, longBlock, 1, 4, ""},
        {"core_temperature", hub, mfg, {1, 0, 0}, {0x00, 0x00, 0x00, 0x2A}, 1, 42, ""},
        {"core_max_temperature", hub, mfg, {1, 0, 0}, {0x00, 0x00, 0x00, 0x2A}, 1, 42, ""},
        {"core1_temperature", hub, mfg, {1, 0, 0}, {0x00, 0x00, 0x00, 0x2A}, 1, 42, ""},
        {"core1_max_temperature", hub, mfg, {1, 0, 0}, {0x00, 0x00, 0x00, 0x2A}, 1, 42, ""},
        {"core_temperature", kbr78, rel, {1, 0, 0}, fifteen, 1, 0x01000000, ""},
        {"core_temperature", kbr78, rel, {1, 0, 0}, {0x05, 0x06}, 1, -1, ""},
        {"core_max_temperature", kbr78, rel, {1, 0, 0}, {0x05, 0x06, 0x07}, 1, -1, ""},
        {"core1_temperature", kbr78, mfg, {1, 0, 0}, {0x05}, 1, -1, ""},
        {"core1_max_temperature", kbr78, mfg, {1, 0, 0}, {0xF5, 0x06}, 1, 0xF5, ""},
        {"core_temperature", kbr78, rel, {1, 0, 0}, {}, 1, -1, ""},
        {"core1_max_temperature", kbr78, mfg, {1, 0, 0}, {}, 1, -1, ""},
        {"ambient_light_sensor", kbr5, rel, {1, 0, 0}, {0xFF, 0xFF, 0xFF, 0xFE}, 1, -2, ""},
        {"ambient_light_sensor", kbr5, rel, {1, 0, 0}, {0x00, 0x00, 0x01, 0x00, 0x07}, 1, 256, ""},
        {"ambient_light_sensor", kbr5, rel, {1, 0, 0}, {0x00, 0x00, 0x01}, 1, -1, ""},
        {"ambient_light_sensor", kbr5, rel, {1, 0, 0}, {}, 1, -1, ""},
        {"room_temperature", kbr5, rel, {1, 0, 0}, {0x17, 0x01}, 1, 23, ""},
        {"amp_voltage", bar, mfg, {1, 0, 0}, {0x32, 0x33, 0x2E, 0x35}, 0, 0, "23.5"},
        {"amp_voltage", bar, mfg, {1, 0, 0}, {0x31, 0x00, 0x32}, 0, 0, std::string("1\0" "2", 3)},
        {"amp_voltage", bar, mfg, {1, 0, 0}, {}, 0, 0, "failed to get string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " reply of " + std::to_string(c.reply.size()) + " bytes");
        auto response = Decode(c.name, c.kind, c.build, c.version, c.reply);
        EXPECT_EQ(response->payloadKind, c.payloadKind);
        EXPECT_EQ(response->value, c.value);
        EXPECT_EQ(response->valueText, c.text);
        EXPECT_EQ(response->message, c.message);
        EXPECT_EQ(response->statusName, "Success");
    }
}

// Hub speaker control through the agent: one message, category 01 function 00, whose byte says
// what to do on a real hub; a mock hub gets the caller's value.
TEST(AudioSetters, HubSpeakerControlThroughTheAgent) {
    struct HubCase {
        std::string name;
        std::vector<int> values;
        std::int32_t transport;
        Bytes payload;
    };
    const std::vector<HubCase> cases{
        {"speaker_mute", {0}, 0, {0x04}},        {"speaker_mute", {0}, 3, {0x00}},
        {"speaker_mute", {1}, 4, {0x01}},        {"speaker_volume_up", {1}, 0, {0x01}},
        {"speaker_volume_up", {1}, 4, {0x01}},   {"speaker_volume_down", {1}, 0, {0x02}},
        {"speaker_volume_down", {2}, 3, {0x02}},
    };
    timing::ScopedScale fast(0.01);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " transport " + std::to_string(c.transport));
        AgentRig rig(hub, rel, {1, 2, 0}, c.transport, false);
        auto response = rig.Run(c.name, c.values);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->statusName, "Success") << response->message;
        auto sent = rig.LastSent();
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->destination, 0x08);
        EXPECT_EQ(sent->category, 0x01);
        EXPECT_EQ(sent->function, 0x00);
        EXPECT_EQ(sent->payload, c.payload);
    }
}

// After a set the device settles: the agent's next request leaves no sooner than 100 ms after the
// reply. A get adds no pause.
TEST(AudioSetters, SettleAfterSetOnly) {
    struct SettleCase {
        std::string name;
        int kind;
        Version version;
        std::vector<int> values;
        bool settles;
    };
    const std::vector<SettleCase> cases{
        {"speaker_volume_up", kbr78, {1, 0, 0}, {1}, true},
        {"microphone_mute", kbr6, {2, 4, 0}, {1}, true},
        {"microphone_mute", kbr6, {2, 4, 0}, {}, false},
        {"microphone_array_mute", kbr78, {1, 1, 0}, {0}, true},
        {"voice_amplification", kbr78, {1, 1, 0}, {1}, true},
        {"voice_amplification", kbr78, {1, 1, 0}, {}, false},
        {"voice_amp_mic_gain", kbr78, {1, 9, 0}, {3}, true},
        {"microphone_ducking_enabled", kbr78, {1, 9, 0}, {1}, true},
        {"speaker_bass_level", kbr78, {1, 0, 0}, {5}, false},
    };
    std::mutex mutex;
    std::vector<timing::Duration> sleeps;
    timing::SetSleepObserver([&](timing::Duration requested) {
        std::lock_guard<std::mutex> lock(mutex);
        sleeps.push_back(requested);
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + (c.values.empty() ? " get" : " set"));
        AgentRig rig(c.kind, rel, c.version, 0, false);
        {
            std::lock_guard<std::mutex> lock(mutex);
            sleeps.clear();
        }
        auto response = rig.Run(c.name, c.values);
        const auto replied = rig.lastReplyAt.load();
        rig.Run("speaker_bass_level");  // the next request of the same agent
        const auto writes = rig.facade->Writes();
        ASSERT_EQ(writes.size(), 2u);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->statusName, "Success");
        std::size_t settles = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (auto d : sleeps) {
                settles += d == std::chrono::milliseconds(100) ? 1 : 0;
            }
        }
        EXPECT_EQ(settles, c.settles ? 1u : 0u);
        if (c.settles) {
            EXPECT_GE(writes[1].at - replied, std::chrono::milliseconds(100));
        }
    }
    timing::SetSleepObserver(nullptr);
}

}  // namespace
}  // namespace zelkor::test::property::audio_codec
