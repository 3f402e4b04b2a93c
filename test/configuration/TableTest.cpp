// The registration lists and the table machinery: which list each name belongs to, that a list
// keeps factories already present, and that every registered name creates a command carrying that
// very name for some firmware record.

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "PropertySupport.h"
#include "configuration/PropertyTable.h"
#include "configuration/ValueForms.h"

namespace zelkor::test::property {
namespace {

using device::command::CommandRegistry;

// The two lists as the system defines them.
const std::set<std::string> kListAM{
    "bar_address_primary", "bar_address_secondary", "bar_0_info_calibrated",
    "bar_1_info_calibrated", "bar_2_info_calibrated", "bar_3_info_calibrated",
    "pod_0_info_calibrated", "pod_1_info_calibrated", "bar_0_info", "bar_1_info", "bar_2_info",
    "bar_3_info", "pod_0_info", "pod_1_info", "calibrated_second_bar_info", "identify_bar_led",
    "identify_bar_0", "identify_bar_1", "identify_bar_2", "identify_bar_3", "identify_pod_0",
    "identify_pod_1", "audio_attenuation", "audio_clock_vco", "audio_loopback",
    "auxiliary_input_state", "auxiliary_output_state", "aux_in_detect", "aux_out_detect",
    "mic_enable", "mic_enable_all", "microphone_array_mute", "microphone_input_level",
    "microphone_mute", "microphonic_pickup", "microphone_open", "microphone_select",
    "microphone_volume", "microphone_gain", "audio_stream_frames", "audio_stream_unsubscribe",
    "input_audio_stream_subscribe", "devadmin_reset", "eeprom_reset", "factory_restore_switch",
    "jtag_lock", "low_power_mode", "low_power_mode_chip1", "microphone_eq_segment0",
    "microphone_eq_segment1", "microphone_eq_segment2", "microphone_eq_segment3",
    "microphone_eq_segment4", "microphone_eq_segment5", "microphone_eq_segment6",
    "microphone_eq_segment7", "microphone_eq", "background_noise_level", "dynamic_boost_enabled",
    "echo_attenuation_level", "echo_reduction_level", "backlight_level", "box_led_level",
    "box_led_pattern", "display_brightness", "lcd_colour", "lcd_control", "led_flags", "led_level",
    "ambient_light_sensor", "amp_voltage", "clock_12mhz", "core_max_temperature",
    "core_temperature", "core1_max_temperature", "core1_temperature", "fan_speed_rpm",
    "fan_speed_percentage", "location_information", "geometry_info", "qmx_geometry_info",
    "location_infoext", "location_info_tdoa", "accel_temp", "accel_position", "fast_calibration",
    "mag_position", "block_transfer_info", "boot02_firmware_version", "boot03_firmware_version",
    "bootloader_version", "bootloader_version_chip1", "firmware_version", "firmware_version_chip1",
    "fw_build_type", "api_compat_ver", "board_serial_number", "box_address", "hw_revision",
    "hw_revision_chip1", "mac_address", "active_boot_image", "device_status", "emac_snake_test",
    "gpio_status", "gpio_calib_button", "audio_codec_register", "poe_direct_register",
    "emac_direct_register", "emac_physical_direct_register", "emac_direct_mmd_register",
};
const std::set<std::string> kListNZ{
    "QMX_AudioBar_0", "QMX_AudioBar_1", "QMX_AudioBar_2", "QMX_AudioBar_3", "QMX_MicPod_0",
    "QMX_MicPod_1", "second_bar_info", "poe_reset", "poe_runctrl", "poe_current_0",
    "poe_current_1", "poe_current_2", "poe_current_3", "poe_current_4", "poe_current_5",
    "poe_status_0", "poe_status_1", "poe_status_2", "poe_status_3", "poe_status_4", "poe_status_5",
    "poe_voltage_0", "poe_voltage_1", "poe_voltage_2", "poe_voltage_3", "poe_voltage_4",
    "poe_voltage_5", "poe_data_test", "poe_led_test", "poe_global_status", "poe0_status",
    "poe1_status", "poe_interrupt", "spi_status", "usb_connection_status", "usb_speed_mode",
    "usb_reset", "speaker_bass_level", "speaker_connect", "speaker_enable", "speaker_input_level",
    "speaker_mute", "speaker_open", "stereophonic_output", "speaker_treble_level",
    "speaker_volume_down", "speaker_volume", "speaker_volume_up", "tape_loop_mode",
    "usb_input_level", "output_audio_stream_subscribe", "power_reset", "power_reset_state",
    "reset_configuration", "sleep_mode", "noise_reduction_level", "rt60", "signal_to_noise_ratio",
    "presentation_mode_enabled_state", "presentation_mode", "presenter_bar_id",
    "voice_amplification", "voice_amplification_level", "voice_amplification_aux_in",
    "microphone_ducking_enabled", "voice_amp_mic_gain", "microphone_threshold",
    "voice_amp_rms_level", "voice_lift_enabled", "rpi_led_state", "selected_motif",
    "room_temperature", "x_limit_left", "x_limit_right", "y_limit_near", "y_limit_far",
    "z_limit_high", "z_limit_low", "zoning_flags", "zone_enable", "zone_definition_flags",
    "zone_enable_flags", "zone_type_flags", "zone_permanence_flags", "maximum_bubble_distance_x",
    "maximum_bubble_distance_y", "zoning_control_mode", "zoning_master_switch",
    "zone_inclusion_max_gain", "zone_exclusion_min_gain", "zone_undefined_min_gain",
    "zone_definition_index0", "zone_definition_index1", "zone_definition_index2",
    "zone_definition_index3", "zone_definition_index4", "zone_definition_index5",
    "zone_definition_index6", "zone_definition_index7", "room_dimensions",
    "room_dimensions_internal", "qmx_room_dimensions", "publish_opcode", "pjp_discover",
    "pjp_ping", "udp_info", "zfwup", "zfwup_stat", "recovery_firmware_version", "new_box_address",
    "new_serial_number", "primary_chip_id", "secondary_chip_id", "serial_number",
    "real_time_clock", "sticky_errors", "time", "up_time", "up_time_chip1", "rpi_gpio_test",
    "rpi_detect_status", "rpi_running_status", "rpi_data_storage_1", "rpi_data_storage_2",
    "test_aux_loopback", "test_eeprom", "test_emmc", "test_emmc_chip1", "test_ethernet_loopback",
};

// The names of the families built so far; a new family adds its names here.
const std::vector<std::string>& LandedNames() {
    static const std::vector<std::string> names{
        // speaker and audio path
        "speaker_volume", "speaker_volume_up", "speaker_volume_down", "speaker_mute",
        "speaker_bass_level", "speaker_treble_level", "stereophonic_output", "speaker_open",
        "speaker_input_level", "usb_input_level", "speaker_enable", "speaker_connect",
        "audio_attenuation", "audio_loopback", "audio_clock_vco", "tape_loop_mode",
        "auxiliary_input_state", "auxiliary_output_state", "aux_in_detect", "aux_out_detect",
        // microphone
        "microphone_gain", "microphone_mute", "microphone_array_mute", "microphonic_pickup",
        "microphone_open", "microphone_volume", "microphone_input_level", "microphone_select",
        "mic_enable", "mic_enable_all",
        // resets, power and sleep
        "devadmin_reset", "reset_configuration", "power_reset", "power_reset_state",
        "eeprom_reset", "factory_restore_switch", "sleep_mode", "low_power_mode",
        "low_power_mode_chip1", "jtag_lock",
        // echo, noise and room acoustics
        "echo_reduction_level", "noise_reduction_level", "dynamic_boost_enabled",
        "echo_attenuation_level", "background_noise_level", "signal_to_noise_ratio", "rt60",
        // voice amplification and presentation mode
        "voice_amplification", "voice_amplification_aux_in", "voice_amplification_level",
        "voice_amp_mic_gain", "microphone_threshold", "microphone_ducking_enabled",
        "voice_amp_rms_level", "voice_lift_enabled", "presentation_mode",
        "presentation_mode_enabled_state", "presenter_bar_id",
        // sensors
        "core_temperature", "core_max_temperature", "core1_temperature", "core1_max_temperature",
        "room_temperature", "ambient_light_sensor", "fan_speed_percentage", "fan_speed_rpm",
        "amp_voltage", "clock_12mhz",
        // components and second bar
        "QMX_AudioBar_0", "QMX_AudioBar_1", "QMX_AudioBar_2", "QMX_AudioBar_3", "QMX_MicPod_0",
        "QMX_MicPod_1", "bar_0_info", "bar_1_info", "bar_2_info", "bar_3_info", "pod_0_info",
        "pod_1_info", "bar_0_info_calibrated", "bar_1_info_calibrated", "bar_2_info_calibrated",
        "bar_3_info_calibrated", "pod_0_info_calibrated", "pod_1_info_calibrated",
        "identify_bar_0", "identify_bar_1", "identify_bar_2", "identify_bar_3", "identify_pod_0",
        "identify_pod_1", "bar_address_primary", "bar_address_secondary",
        "calibrated_second_bar_info", "second_bar_info", "identify_bar_led",
        // USB and SPI links
        "usb_connection_status", "usb_speed_mode", "usb_reset", "spi_status",
        // location and geometry
        "location_information", "location_infoext", "location_info_tdoa", "geometry_info",
        "qmx_geometry_info",
        // room dimensions and calibration
        "room_dimensions", "room_dimensions_internal", "qmx_room_dimensions", "fast_calibration",
        "accel_position", "accel_temp", "mag_position",
        // versions and build type
        "firmware_version", "firmware_version_chip1", "boot02_firmware_version",
        "boot03_firmware_version", "bootloader_version", "bootloader_version_chip1",
        "recovery_firmware_version", "fw_build_type",
        // identity
        "serial_number", "board_serial_number", "new_serial_number", "box_address", "mac_address",
        "new_box_address", "hw_revision", "hw_revision_chip1", "primary_chip_id",
        "secondary_chip_id", "api_compat_ver",
        // status, errors, boot image, uptime and clocks
        "device_status", "sticky_errors", "active_boot_image", "up_time", "up_time_chip1",
        "real_time_clock", "time",
    };
    return names;
}

std::set<std::string> NamesOf(void (*list)(CommandRegistry&)) {
    CommandRegistry registry;
    list(registry);
    const auto names = registry.Names();
    return {names.begin(), names.end()};
}

TEST(PropertyTable, EachNameIsInItsList) {
    ASSERT_EQ(kListAM.size(), 111u);
    ASSERT_EQ(kListNZ.size(), 129u);
    const auto am = NamesOf(device::command::RegisterConfigurationCommandsAM);
    const auto nz = NamesOf(device::command::RegisterConfigurationCommandsNZ);
    for (const auto& name : am) {
        EXPECT_TRUE(kListAM.count(name)) << name << " registered in A-M";
    }
    for (const auto& name : nz) {
        EXPECT_TRUE(kListNZ.count(name)) << name << " registered in N-Z";
    }
    for (const auto& name : LandedNames()) {
        EXPECT_TRUE(am.count(name) + nz.count(name) == 1) << name << " not registered";
    }
}

TEST(PropertyTable, ListKeepsFactoriesAlreadyPresent) {
    CommandRegistry registry;
    bool standInUsed = false;
    registry.Add("speaker_volume",
                 [&standInUsed](const std::vector<std::any>&, const device::command::ResponseCallback&) {
                     standInUsed = true;
                     return std::shared_ptr<device::command::Command>();
                 });
    device::command::RegisterConfigurationCommandsNZ(registry);
    const auto sizeOnce = registry.Size();
    device::command::RegisterConfigurationCommandsNZ(registry);
    EXPECT_EQ(registry.Size(), sizeOnce);
    registry.Create("speaker_volume",
                    Arguments(Record(kbr78, rel, {1, 0, 0}), std::make_shared<ScriptedFacade>(0)),
                    nullptr);
    EXPECT_TRUE(standInUsed);
}

// Names whose every product kind has the empty firmware range: no record creates them (the
// kbr5 zone limits are listed but admitted by no firmware).
const std::set<std::string> kNeverSupported{"fan_speed_rpm", "x_limit_left", "x_limit_right",
                                            "y_limit_near",  "y_limit_far",  "z_limit_high",
                                            "z_limit_low",   "zoning_flags"};

// Every registered configuration name creates, for some record, a command of that name.
TEST(PropertyTable, EveryNameCreatesItsOwnCommand) {
    const std::vector<Version> versions{{0, 0, 0}, {0, 9, 0}, {1, 9, 0}, {2, 7, 0}, {3, 9, 0}, {9, 0, 0}};
    auto channel = std::make_shared<ScriptedFacade>(0);
    std::set<std::string> names = NamesOf(device::command::RegisterConfigurationCommandsAM);
    const auto nz = NamesOf(device::command::RegisterConfigurationCommandsNZ);
    names.insert(nz.begin(), nz.end());
    for (const auto& name : names) {
        bool created = false;
        for (int kind = 0; kind <= 7 && !created; ++kind) {
            for (int build = 0; build <= 2 && !created; ++build) {
                for (const auto& v : versions) {
                    try {
                        // Source 0: no request type, so access never refuses.
                        auto command = Registry().Create(
                            name, Arguments(Record(kind, build, v), channel, {}, 0), nullptr);
                        ASSERT_TRUE(command);
                        EXPECT_EQ(command->Name(), name);
                        created = true;
                        break;
                    } catch (const std::exception&) {
                    }
                }
            }
        }
        EXPECT_EQ(created, kNeverSupported.count(name) == 0) << name;
    }
}


// The class each name makes where the name is not its class's name in lower case with
// underscores.
const std::map<std::string, std::string> kOtherClassNames{
    {"auxiliary_input_state", "AuxiliaryInput"},
    {"auxiliary_output_state", "AuxiliaryOutput"},
    {"box_address", "BoxMacAddress"},
    {"location_information", "BubbleLocation"},
    {"dynamic_boost_enabled", "CompressorLimiter"},
    {"core_max_temperature", "CoreTemperatureMaximum"},
    {"core1_max_temperature", "Core1TemperatureMaximum"},
    {"echo_reduction_level", "EchoReduction"},
    {"qmx_geometry_info", "GeometryQMXInfo"},
    {"location_infoext", "LocationInfoEx"},
    {"microphonic_pickup", "MicrophonePickup"},
    {"microphone_open", "MicrophoneStatus"},
    {"new_box_address", "NewBoxMacAddress"},
    {"zfwup", "ZfwupCmd"},
    {"noise_reduction_level", "NoiseReduction"},
    {"presentation_mode_enabled_state", "PresentationModeEnable"},
    {"presenter_bar_id", "PresenterBar"},
    {"qmx_room_dimensions", "RoomDimensionsQMX"},
    {"rpi_data_storage_1", "RpiDataStorage01"},
    {"rpi_data_storage_2", "RpiDataStorage02"},
    {"selected_motif", "SelectMotif"},
    {"speaker_open", "SpeakerStatus"},
    {"stereophonic_output", "SpeakerStereophonicLevel"},
    {"voice_amplification", "VoiceAmp"},
    {"voice_amplification_level", "VoiceAmpLevel"},
    {"voice_amplification_aux_in", "VoiceAmpAuxIn"},
    {"microphone_ducking_enabled", "VoiceAmpAutoDucking"},
    {"microphone_threshold", "VoiceAmpMicThreshold"},
    {"maximum_bubble_distance_x", "XBubbleDistance"},
    {"maximum_bubble_distance_y", "YBubbleDistance"},
};

// The indexed families: every name of the family makes the family's class.
const std::vector<std::pair<std::string, std::vector<std::string>>> kIndexedFamilies{
    {"BarAddressBase", {"bar_address_primary", "bar_address_secondary"}},
    {"ComponentInfoBase",
     {"bar_0_info", "bar_1_info", "bar_2_info", "bar_3_info", "pod_0_info", "pod_1_info"}},
    {"CalibratedComponentInfoBase",
     {"bar_0_info_calibrated", "bar_1_info_calibrated", "bar_2_info_calibrated",
      "bar_3_info_calibrated", "pod_0_info_calibrated", "pod_1_info_calibrated"}},
    {"IdentifyQMXSoundModuleBase",
     {"identify_bar_0", "identify_bar_1", "identify_bar_2", "identify_bar_3", "identify_pod_0",
      "identify_pod_1"}},
    {"PodGetterBase",
     {"QMX_AudioBar_0", "QMX_AudioBar_1", "QMX_AudioBar_2", "QMX_AudioBar_3", "QMX_MicPod_0",
      "QMX_MicPod_1"}},
    {"PoEStatusBase",
     {"poe_status_0", "poe_status_1", "poe_status_2", "poe_status_3", "poe_status_4",
      "poe_status_5", "poe_voltage_0", "poe_voltage_1", "poe_voltage_2", "poe_voltage_3",
      "poe_voltage_4", "poe_voltage_5", "poe_current_0", "poe_current_1", "poe_current_2",
      "poe_current_3", "poe_current_4", "poe_current_5"}},
    {"HwRegistersBase",
     {"audio_codec_register", "poe_direct_register", "emac_direct_register",
      "emac_physical_direct_register", "emac_direct_mmd_register"}},
    {"ZoneDefinitionBase",
     {"zone_definition_index0", "zone_definition_index1", "zone_definition_index2",
      "zone_definition_index3", "zone_definition_index4", "zone_definition_index5",
      "zone_definition_index6", "zone_definition_index7"}},
    {"MicrophoneEQSegment",
     {"microphone_eq_segment0", "microphone_eq_segment1", "microphone_eq_segment2",
      "microphone_eq_segment3", "microphone_eq_segment4", "microphone_eq_segment5",
      "microphone_eq_segment6", "microphone_eq_segment7"}},
};

std::string Folded(const std::string& text) {
    std::string folded;
    for (char c : text) {
        if (c != '_') {
            folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    return folded;
}

// Both lists hold exactly their names, each name makes the class it is documented to make, and
// the names come to 184 classes.
TEST(PropertyTable, ListsAndClassesAreComplete) {
    EXPECT_EQ(NamesOf(device::command::RegisterConfigurationCommandsAM), kListAM);
    EXPECT_EQ(NamesOf(device::command::RegisterConfigurationCommandsNZ), kListNZ);

    std::map<std::string, std::string> expected = kOtherClassNames;
    for (const auto& [family, names] : kIndexedFamilies) {
        for (const auto& name : names) {
            expected[name] = family;
        }
    }
    const auto registrations = device::configuration::ConfigurationRegistrations();
    ASSERT_EQ(registrations.size(), 240u);
    std::set<std::string> classes;
    for (const auto& entry : registrations) {
        classes.insert(entry.className);
        const auto found = expected.find(entry.name);
        if (found != expected.end()) {
            EXPECT_EQ(entry.className, found->second) << entry.name;
        } else {
            EXPECT_EQ(Folded(entry.className), Folded(entry.name)) << entry.name;
        }
    }
    EXPECT_EQ(classes.size(), 184u);
}

// How many factories apply the values each way.
TEST(PropertyTable, FactoriesPerWayOfApplyingValues) {
    using device::configuration::Apply;
    std::map<Apply, std::vector<std::string>> byWay;
    for (const auto& entry : device::configuration::ConfigurationRegistrations()) {
        byWay[entry.apply].push_back(entry.name);
    }
    const auto names = [&byWay](Apply way) {
        auto list = byWay[way];
        std::sort(list.begin(), list.end());
        return list;
    };
    // The families name 55 vector factories; with the first-value factories they make 201.
    EXPECT_EQ(byWay[Apply::kFirstValue].size() + byWay[Apply::kAllValues].size(), 201u);
    EXPECT_EQ(byWay[Apply::kAllValues].size(), 55u);
    EXPECT_EQ(names(Apply::kAllValuesAlways),
              (std::vector<std::string>{"audio_codec_register", "emac_direct_mmd_register",
                                        "emac_direct_register", "emac_physical_direct_register",
                                        "poe_direct_register", "publish_opcode", "sticky_errors",
                                        "udp_info"}));
    EXPECT_EQ(byWay[Apply::kFixedValue].size(), 18u);
    EXPECT_EQ(names(Apply::kOwnMaximum),
              (std::vector<std::string>{"test_aux_loopback", "test_eeprom", "test_emmc",
                                        "test_emmc_chip1", "test_ethernet_loopback"}));
    EXPECT_EQ(names(Apply::kOwnMaximum64), (std::vector<std::string>{"gpio_status", "spi_status"}));
    EXPECT_EQ(names(Apply::kNothing),
              (std::vector<std::string>{"eeprom_reset", "gpio_calib_button", "low_power_mode",
                                        "mic_enable_all", "pjp_discover", "pjp_ping"}));
}

// Every property whose set takes a list says how many values it takes, no more than any set
// takes, and in words; a list of any other length is refused whole, with those words, before any
// of its values is looked at.
TEST(PropertyTable, ListLengthsAreTakenExactly) {
    using device::configuration::Apply;
    const std::vector<Version> versions{{0, 0, 0}, {0, 9, 0}, {1, 9, 0}, {2, 7, 0}, {3, 9, 0}, {9, 0, 0}};
    auto channel = std::make_shared<ScriptedFacade>(0);
    std::size_t lists = 0;
    for (const auto& entry : device::configuration::ConfigurationRegistrations()) {
        if (entry.apply != Apply::kAllValues && entry.apply != Apply::kAllValuesAlways) {
            continue;
        }
        std::shared_ptr<device::command::Command> command;
        std::shared_ptr<device::firmware::Firmware> record;
        for (int kind = 0; kind <= 7 && !command; ++kind) {
            for (int build = 0; build <= 2 && !command; ++build) {
                for (const auto& v : versions) {
                    try {
                        record = Record(kind, build, v);
                        command = Registry().Create(entry.name, Arguments(record, channel, {}, 0), nullptr);
                        break;
                    } catch (const std::exception&) {
                    }
                }
            }
        }
        if (!command) {
            continue;
        }
        SCOPED_TRACE(entry.name);
        const auto counts = device::configuration::CountsTaken(*command);
        EXPECT_LE(counts.most, device::configuration::kMostValuesOfAnySet);
        EXPECT_GE(counts.fewest, 1u);
        const std::string form = device::configuration::ValueForm(*command);
        if (counts.most > 1) {
            ++lists;
            EXPECT_EQ(form.rfind("one whole number from", 0), std::string::npos) << form;
        }
        for (std::size_t count = 1; count <= device::configuration::kMostValuesOfAnySet + 1; ++count) {
            if (counts.Takes(count)) {
                continue;
            }
            // Values no setter would take: the length alone refuses them.
            std::string refusal;
            try {
                Registry().Create(entry.name,
                                  Arguments(record, channel, std::vector<int>(count, 0x7FFFFFFF), 0), nullptr);
            } catch (const std::exception& e) {
                refusal = e.what();
            }
            // (A command whose request type follows its values may refuse a set of a read-only
            // property first.)
            if (refusal != kReadOnly) {
                EXPECT_EQ(refusal, "ValueFormException: " + entry.name + " takes " + form + ", not " +
                                       device::configuration::ListText(count) + ".")
                    << count;
            }
        }
    }
    EXPECT_GE(lists, 40u);
}

// The hidden classes, found by creating every name for every product kind, build type and a
// spread of versions, and keeping the classes whose command came out hidden at least once.
TEST(PropertyTable, HiddenClasses) {
    const std::vector<Version> versions{{0, 0, 0}, {0, 9, 0}, {1, 9, 0}, {2, 7, 0}, {3, 9, 0}, {9, 0, 0}};
    auto channel = std::make_shared<ScriptedFacade>(0);
    std::map<std::string, std::set<std::pair<int, int>>> hiddenWhere;  // class: (kind, build)
    std::map<std::string, std::set<std::pair<int, int>>> createdWhere;
    for (const auto& entry : device::configuration::ConfigurationRegistrations()) {
        for (int kind = 0; kind <= 7; ++kind) {
            for (int build = 0; build <= 2; ++build) {
                for (const auto& v : versions) {
                    try {
                        auto command = Registry().Create(
                            entry.name, Arguments(Record(kind, build, v), channel, {}, 0), nullptr);
                        createdWhere[entry.className].insert({kind, build});
                        if (command->IsHidden()) {
                            hiddenWhere[entry.className].insert({kind, build});
                        }
                    } catch (const std::exception&) {
                    }
                }
            }
        }
    }
    std::set<std::string> always;
    std::map<std::string, std::set<std::pair<int, int>>> sometimes;
    for (const auto& [className, where] : hiddenWhere) {
        if (where == createdWhere[className]) {
            always.insert(className);
        } else {
            sometimes[className] = where;
        }
    }
    EXPECT_EQ(always, (std::set<std::string>{
                          "ApiCompatVer", "AudioStreamUnsubscribe", "BoxLEDLevel", "BoxLEDPattern",
                          "InputAudioStreamSubscribe", "MicrophoneEQSegment",
                          "OutputAudioStreamSubscribe", "PjpDiscover", "PjpPing", "PodGetterBase",
                          "PowerReset", "PublishOpcode", "RoomDimensionsInternal", "StickyErrors"}));
    // Hidden only for some product kinds or build types.
    const std::set<std::pair<int, int>> hubRelDev{{hub, rel}, {hub, dev}};
    std::set<std::pair<int, int>> notMfg;
    for (const auto& where : createdWhere["BlockTransferInfo"]) {
        if (where.second != mfg) {
            notMfg.insert(where);
        }
    }
    std::set<std::pair<int, int>> hubOnly;
    for (const auto& where : createdWhere["MicrophoneEq"]) {
        if (where.first == hub) {
            hubOnly.insert(where);
        }
    }
    EXPECT_FALSE(hubOnly.empty());
    EXPECT_EQ(sometimes["ActiveBootImage"], hubRelDev);
    EXPECT_EQ(sometimes["RealTimeClock"], hubRelDev);
    EXPECT_EQ(sometimes["BlockTransferInfo"], notMfg);
    EXPECT_EQ(sometimes["MicrophoneEq"], hubOnly);
    for (const auto& [className, where] : sometimes) {
        std::string places;
        for (const auto& [kind, build] : where) {
            places += " (" + std::to_string(kind) + "," + std::to_string(build) + ")";
        }
        RecordProperty(className, places);
    }
    EXPECT_EQ(always.size() + sometimes.size(), 18u);
}

}  // namespace
}  // namespace zelkor::test::property
