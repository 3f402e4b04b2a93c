// The local-file mock channel: real request packets written to a mock file and answered from it,
// sets applied to the document, persistence, power cycles and concurrent use of one file.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "Utilities/Text.h"
#include "Utilities/Time.h"
#include "mock/DefaultDocuments.h"
#include "mockdisc/Recorder.h"
#include "support/TempDir.h"
#include "network/FileChannel.h"
#include "network/FileConnectionMonitor.h"
#include "protocol/CameraPacket.h"
#include "protocol/ConfigurationPacket.h"
#include "protocol/FirmwarePackets.h"
#include "protocol/MockChannelFacades.h"
#include "protocol/PolyJoinPacket.h"

namespace zelkor::test {
namespace {

using nlohmann::json;
using protocol::ValueLabels;
using protocol::channel::File;
namespace fs = std::filesystem;
namespace timing = utilities::timing;

std::wstring Wide(const fs::path& path) { return utilities::Utf8ToUtf16(path.string()); }

json Defaults(const std::string& type, const std::string& build = "release", const std::string& serial = "MK101K07A123456") {
    json document = {{type == "kbr6" ? "boxAddress" : "serialNumber", serial}};
    mock::MakeDefaultMockDevice(type, document, build, "");
    return document;
}

// One mock device file in a fresh directory, with a channel of the given protocol kind over it.
struct MockFile {
    explicit MockFile(const json& document, const std::string& kind = "config") : MockFile(document.dump(2), kind) {}
    MockFile(const std::string& text, const std::string& kind) {
        path = dir.Write("device.json", text);
        transport = std::make_shared<network::transport::FileChannel>(Wide(path));
        channel = std::make_shared<File>(transport);
        channel->SetProtocol(kind);
    }
    std::shared_ptr<File> Another(const std::string& kind) const {
        auto other = std::make_shared<File>(transport);
        other->SetProtocol(kind);
        return other;
    }
    json Document() const { return json::parse(std::ifstream(path)); }
    std::string Text() const {
        std::stringstream text;
        text << std::ifstream(path).rdbuf();
        return text.str();
    }

    TempDir dir;
    fs::path path;
    std::shared_ptr<network::transport::FileChannel> transport;
    std::shared_ptr<File> channel;
};

std::shared_ptr<protocol::configuration::Packet> Config(const std::string& name, char getSet, Bytes payload = {},
                                                        ValueLabels labels = {}) {
    return std::make_shared<protocol::configuration::Packet>(1, 0x21, 0x01, 0x02, 0x07, 0x12, getSet,
                                                             MakeSharedBytes(std::move(payload)), name, std::move(labels));
}

// Writes a get (or set) and answers the reply payload. (The write of a get answers false for a
// member that neither the document nor its defaults hold; the read answers all the same.)
Bytes Ask(File& channel, std::shared_ptr<protocol::Packet> request) {
    channel.Write(request);
    const auto reply = channel.Read();
    return reply ? *reply->Payload() : Bytes{};
}

void MergeState(json& document, const json& edits) {
    for (const auto& [key, value] : edits.items()) {
        document["state"][key] = value;
    }
}

TEST(MockFileChannelTest, ConfigurationReadsAreAnsweredFromTheDocument) {
    struct Case {
        const char* name;
        json edits;  // merged into "state" of a kbr7 release document
        Bytes payload;
        ValueLabels labels;
        Bytes reply;
    };
    const ValueLabels mute = {{0, "not_muted"}, {1, "muted"}};
    const Case cases[] = {
        {"speaker_volume", json::object(), {}, {}, {13}},
        {"speaker_volume", {{"speakerVolume", "300"}}, {}, {}, {44}},
        {"speaker_mute", {{"speakerMute", "true"}}, {}, mute, {1}},
        {"speaker_mute", {{"speakerMute", "false"}}, {}, mute, {0}},
        {"undefined_value", {{"undefinedValue", "undefined"}}, {}, {{3, "undefined"}}, {}},
        {"restore_defaults", {{"restoreDefaults", "7"}}, {}, {{5, "1"}}, {5}},
        {"restore_defaults", {{"restoreDefaults", "7"}}, {}, {}, {1}},
        {"tracking_mode", {{"trackingMode", "Traditional"}}, {}, {{1, "Mode1"}}, {1}},
        {"numeric_member", {{"numericMember", 258}}, {}, {}, {2}},
        {"missing_member", json::object(), {}, {}, {}},
        {"firmware_version", {{"firmwareVersion", "1.2.300"}}, {}, {}, {1, 2, 0, 0, 1, 0x2C}},
        {"bootloader_version", {{"bootloaderVersion", "0.9"}}, {}, {}, {0, 9, 0, 0, 0, 0}},
        {"location_information", {{"locationInformation", {{"x", 1}, {"y", -1}, {"z", "2"}, {"power", 3}}}}, {}, {},
         {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 3, 0, 0, 0}},
        {"location_infoext",
         {{"locationInformation", {{"x", 1}, {"y", 2}, {"z", 3}}},
          {"locationInfoext", {{"bp_level_smooth", 4}, {"bp_level_raw", 5}, {"flags", 0x12}}}},
         {}, {}, {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0x12}},
        {"calibrated_second_bar_info", {{"calibratedSecondBarInfo", {{"x", 1}, {"y", 2}, {"z", 3}, {"orientation_to_bar0", "WEST"}}}},
         {}, {}, {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 3}},
        {"bar_2_info", {{"thirdBarInfo", {{"x", 5}, {"orientation_to_bar0", 2}, {"magnetometer", 7}}}}, {}, {},
         {0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}},
        {"bar_2_info_calibrated", {{"geometryInfo", {{"bar2_x", 9}, {"bar2_to_bar0_orientation", 1}}}}, {}, {},
         {0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"microphone_eq_segment3", {{"microphoneEq", {{"segment3", "10,-3,0x1F"}}}}, {}, {}, {0, 10, 0xFF, 0xFD, 0, 0x1F}},
        {"microphone_eq_segment2", {{"microphoneEq", {{"segment2", "1;2|x|3"}}}}, {}, {}, {0, 1, 0, 2}},
        {"display_brightness", {{"displayBrightness", "300"}}, {}, {}, {0x01, 0x2C}},
        {"up_time", json::object(), {}, {}, {0x00, 0x01, 0xE2, 0x40}},
        {"pan_value", {{"panValue", "-2"}}, {}, {}, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"fan_speed_rpm", {{"fanSpeedPercentage", "50"}}, {}, {}, {0x00, 0x00, 0x3A, 0x98}},
        {"mac_address", json::object(), {}, {}, {0, 0, 0, 0, 0, 0}},
        {"mac_address", {{"macAddress", "00:1A:2B:3C:4D:5E"}}, {}, {}, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
        {"new_mac_address", {{"macAddress", "001A2B3C4D5E"}}, {}, {}, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
        {"box_address", {{"boxAddress", nullptr}}, {}, {}, {}},
        {"bar_address_secondary", json::object(), {}, {}, {0, 0, 0, 0, 0, 0}},
        {"poe0_status", {{"poe0Status", "0"}}, {}, {}, Bytes(9, 0)},
        {"poe1_status", {{"poe1Status", "0x12, 0x34"}}, {}, {}, {0x12, 0x34}},
        {"rpi_data_storage1", json::object(), {}, {}, Bytes(50, 0)},
        {"device_status", json::object(), {}, {}, {1, 0x20, 0x20, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0x20, 0, 0}},
        {"led_level", {{"ledLevel", {{"D23", "0x05, 1, 2, 3, 4"}, {"D30", "0x00, 9"}}}}, {5}, {}, {5, 1, 2, 3, 4}},
        {"led_level", {{"ledLevel", {{"D23", "0x05, 1, 2, 3, 4"}, {"D30", "0x00, 9"}}}}, {}, {}, {0, 9}},
        {"led_level", {{"ledLevel", {{"D23", "0x05, 1, 2, 3, 4"}}}}, {9}, {}, {}},
        {"time", {{"time", "10:30 PM"}}, {}, {}, {1, 22, 30}},
        {"time", {{"time", "14:05:09"}}, {}, {}, {2, 14, 5, 9}},
        {"time", {{"time", "12:30:00 PM"}}, {}, {}, {1, 12, 30, 0}},
        {"time", {{"time", "12:05:01 AM"}}, {}, {}, {1, 0, 5, 1}},
        {"api_compat_ver", {{"apiCompatVer", {{"Ver", 1}, {"CompatVer", 2}}}}, {}, {}, {1, 0, 2, 0}},
        {"zone_definition_flags", {{"zoning", {{"zoneDefinitionFlags", "0x09"}}}}, {}, {}, {9, 0, 0, 0, 0, 0, 0, 0}},
        {"zone_inclusion_max_gain", {{"zoning", {{"zoneInclusionMaxGain", "0x105"}}}}, {}, {}, {5}},
        {"zoning_master_switch", json::object(), {}, {{0, "Off"}, {1, "On"}}, {0}},
        {"zoning_control_mode", json::object(), {}, {}, {}},
        {"zone_enable", json::object(), {}, {}, {}},
        {"voice_amplification_aux_in", {{"voiceAmplification", "Off"}}, {}, {{1, "Line"}}, {0}},
        {"voice_amplification_aux_in", {{"voiceAmplification", "off"}}, {}, {{1, "Line"}}, {1}},
        {"rpi_led_state", {{"rpiLedState", {{"linkStatus", "0x00, 1, 2"}}}}, {7, 8}, {}, {7, 8}},
        {"audio_stream_unsubscribe", json::object(), {1, 0, 0, 0}, {}, {}},
        {"input_audio_stream_subscribe", json::object(), {1, 2}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.edits.dump());
        json document = Defaults("kbr7");
        document.erase("dynamicProperties");
        MergeState(document, c.edits);
        MockFile file(document);
        EXPECT_EQ(Ask(*file.channel, Config(c.name, '?', c.payload, c.labels)), c.reply);
    }

    // Serial numbers, components, geometry records and generated values.
    json qmx = Defaults("QMX_SystemHub-2-1");
    qmx["serialNumber"] = "A1B2";
    MockFile system(qmx);
    EXPECT_EQ(Ask(*system.channel, Config("camera_serial_number", '?')), Bytes({'A', '1', 'B', '2'}));
    const std::string bar = qmx["QMXAudioBar1"]["serialNumber"];
    EXPECT_EQ(Ask(*system.channel, Config("QMX_AudioBar_1", '?')), Bytes(bar.begin(), bar.end()));
    EXPECT_EQ(Ask(*system.channel, Config("qmx_geometry_info", '?')).size(), 191U);
    EXPECT_EQ(Ask(*system.channel, Config("qmx_room_dimensions", '?')).size(), 24U);
    const Bytes geometry = Ask(*system.channel, Config("geometry_info", '?'));
    ASSERT_EQ(geometry.size(), 49U);
    EXPECT_EQ(Bytes(geometry.begin() + 36, geometry.end()), Bytes({0, 0, 0, 111, 0, 0, 0, 111, 0, 0, 0x08, 0x20, 2}));

    json kbr7 = Defaults("kbr7");
    MergeState(kbr7, {{"userRoomDimensions", {{"x_limit_left", -1}}}, {"secondBarInfo", {{"x", 2}, {"orientation_to_bar0", "NORTH"}}}});
    MockFile room(kbr7);
    const Bytes dimensions = Ask(*room.channel, Config("room_dimensions_internal", '?'));
    ASSERT_EQ(dimensions.size(), 37U);
    EXPECT_EQ(Bytes(dimensions.begin(), dimensions.begin() + 4), Bytes({0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(dimensions[27], 2);
    EXPECT_EQ(dimensions[36], 2);
    EXPECT_EQ(Ask(*room.channel, Config("rt60", '?')).size(), 2U);
    EXPECT_EQ(Ask(*room.channel, Config("location_info_tdoa", '?')).size(), 16U);
    EXPECT_EQ(room.Document(), kbr7);  // generated values stay in memory
    const Bytes clock = Ask(*room.channel, Config("real_time_clock", '?'));
    ASSERT_EQ(clock.size(), 7U);
    EXPECT_GE(clock[0] + 256 * clock[1], 2024);
}

TEST(MockFileChannelTest, ReplyHeadersAndKinds) {
    MockFile file(Defaults("kbr7"));
    auto& channel = *file.channel;
    // A fresh channel has no request to answer.
    EXPECT_THROW(channel.Read(), int);

    const auto get = Config("speaker_volume", '?');
    ASSERT_TRUE(channel.Write(get));
    auto reply = std::dynamic_pointer_cast<protocol::configuration::Packet>(channel.Read());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Sequence(), 0x21);
    EXPECT_EQ(reply->Source(), 0x02);
    EXPECT_EQ(reply->Destination(), 0x01);
    EXPECT_EQ(reply->GetSetId(), '=');
    EXPECT_TRUE(get->ParseReply(reply).success);
    EXPECT_FALSE(channel.Write(Config("missing_member", '?')));
    EXPECT_EQ(channel.Read()->GetSetId(), '?');

    // PJP replies: marked as replies, echoing the request's sequence, numbered 1..255 then 1.
    const auto pjp = protocol::poly_join::Packet::MakeTagged(64, 1, 0x33, 0, 0x07, 0x12, '?', 0, MakeSharedBytes(),
                                                             "speaker_volume", {}, false);
    ASSERT_TRUE(channel.Write(pjp));
    for (int i = 1; i <= 256; ++i) {
        auto answer = std::dynamic_pointer_cast<protocol::poly_join::Packet>(channel.Read());
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->HostSequence(), i <= 255 ? i : 1);
        EXPECT_EQ(answer->SequenceEcho(), 0x33);
        if (i == 1) {
            EXPECT_TRUE(pjp->ParseReply(answer).success);
            EXPECT_EQ(*answer->Payload(), Bytes({13}));
        }
    }

    // Kinds it does not answer.
    channel.SetProtocol("fw-file");
    EXPECT_FALSE(channel.Write(get));
    EXPECT_EQ(channel.StoredRequest(), get);
    EXPECT_THROW(channel.Read(), int);

    // A document that cannot be opened: fourteen 0x01 bytes, whatever the kind.
    MockFile broken(std::string("{\"type\": \"kbr5\"} // comment"), "config");
    ASSERT_FALSE(broken.channel->Write(get));
    EXPECT_EQ(*broken.channel->Read()->WireBytes(), Bytes(14, 0x01));
    EXPECT_TRUE(broken.channel->Write(Config("audio_stream_frames", '?')));
}

TEST(MockFileChannelTest, FirmwareAnswers) {
    struct Version {
        const char* type;
        const char* version;
        Bytes bytes;
        bool camera;
    };
    const Version versions[] = {
        {"kbr8", "1.2.300", {1, 2, 0, 0, 1, 0x2C}, false},
        {"kbr6", "1.2.300", {0, 1, 2, 0, 0x2C}, false},
        {"", "", {0, 0, 0, 0, 0}, false},
        {"kbr7", "1.2", {1, 2, 0, 0, 0, 0}, false},
        {"QMX_SystemHub", "3.4.5", {3, 4, 0, 0, 0, 5}, false},
        {"rk47", "1.2.300", {1, 2, 0x2C}, true},
        {"generic-uvc", "1.2.300", {0, 0, 0}, true},
        {"mystery", "1.2.3", {}, false},
    };
    for (const auto& v : versions) {
        SCOPED_TRACE(v.type);
        json document = json::object();
        if (*v.type != '\0') {
            document["type"] = v.type;
        }
        if (*v.version != '\0') {
            document["state"]["firmwareVersion"] = v.version;
        }
        MockFile file(document, "fw-version");
        ASSERT_TRUE(file.channel->Write(Config("firmware", '?')));
        const auto reply = file.channel->Read();
        if (v.camera) {
            const auto camera = std::dynamic_pointer_cast<protocol::camera::Packet>(reply);
            ASSERT_TRUE(camera);
            EXPECT_TRUE(camera->Result().success);
            EXPECT_EQ(camera->Result().payload, v.bytes);
        } else {
            const auto version = std::dynamic_pointer_cast<protocol::firmware_version::Packet>(reply);
            ASSERT_TRUE(version);
            EXPECT_EQ(*version->Received(), v.bytes);
        }
    }
    MockFile load(Defaults("kbr5"), "fw-load");
    const auto command = [](std::uint16_t code) {
        return std::make_shared<protocol::firmware_load::CommandPacket>(
            MakeSharedBytes({0x01, static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code), 0, 0, 0, 0}),
            false);
    };
    const auto status = [&](std::uint16_t code) {
        EXPECT_TRUE(load.channel->Write(command(code)));
        const auto reply = std::dynamic_pointer_cast<protocol::firmware_load::ReplyPacket>(load.channel->Read());
        return reply ? reply->Kind() : -1;
    };
    EXPECT_EQ(status(0x0000), 1);
    EXPECT_EQ(status(0x0500), 1);
    EXPECT_EQ(status(0x0100), 2);
    EXPECT_EQ(status(0x0400), 0);
    int complete = 0;
    for (int i = 0; i < 15; ++i) {
        const int s = status(0x0200);
        EXPECT_TRUE(s == 3 || s == 0xFF);
        complete += s == 3;
    }
    EXPECT_EQ(complete, 1);
    // Camera flash-status polls answer from the same counter.
    auto poll = std::make_shared<protocol::camera::FirmwarePacket>(0, 3);
    ASSERT_TRUE(load.channel->Write(poll));
    EXPECT_EQ(load.channel->Read(), poll);
    EXPECT_EQ(poll->Result().payload.size() + (poll->Result().success ? 1 : 0), 1U);
    load.channel->SetProtocol("fw-load");
    ASSERT_TRUE(load.channel->Write(Config("speaker_volume", '?')));
    EXPECT_THROW(load.channel->Read(), int);

    MockFile transfer(Defaults("kbr5"), "file-transfer");
    ASSERT_TRUE(transfer.channel->Write(nullptr));
    const auto acknowledgement = std::make_shared<protocol::file_transfer::Packet>(0, 0x0100, 0, 0, MakeSharedBytes());
    EXPECT_TRUE(acknowledgement->ParseReply(transfer.channel->Read()).success);
}

TEST(MockFileChannelTest, SetsAreAppliedToTheDocument) {
    struct Case {
        const char* type;
        json edits;
        const char* name;
        Bytes payload;
        ValueLabels labels;
        bool result;
        mock::KeyPath path;
        json stored;  // null: the path must not be changed
    };
    const ValueLabels speeds = {{2, "High"}};
    const Bytes info = {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 4, 5, 0, 0, 0, 6, 7, 8, 0, 0, 0, 9, 0xFF, 0xFF, 0xFF, 0xFE};
    const Bytes zeros37(37, 0);
    Bytes room(37, 0);
    room[3] = 10;   // x_limit_left
    room[27] = 20;  // bar x
    room[36] = 2;
    Bytes zone(51, 0);
    zone[0] = 0xFF;
    zone[1] = 0xFE;  // point0 x = -2
    zone[50] = 4;
    const Case cases[] = {
        {"kbr7", {}, "speaker_volume", {25}, {}, true, {"state", "speakerVolume"}, "25"},
        {"kbr7", {}, "speaker_volume", {0, 25}, {}, true, {"state", "speakerVolume"}, 25},
        {"kbr7", {}, "speaker_volume", {}, {}, true, {"state", "speakerVolume"}, 0},
        {"kbr7", {}, "speaker_mute", {1}, {{1, "muted"}}, true, {"state", "speakerMute"}, "muted"},
        {"kbr7", {}, "usb_speed_mode", {2}, speeds, true, {"state", "usbSpeed"}, 3},
        {"kbr7", {}, "usb_speed_mode", {2}, speeds, true, {"state", "usbSpeedMode"}, "High"},
        {"kbr7", {{"testEeprom", "5"}}, "test_eeprom", {7}, {}, true, {"state", "testEeprom"}, 0},
        {"kbr7", {{"testEmmc", "5"}}, "test_emmc", {7, 7, 7}, {}, true, {"state", "testEmmc"}, 0},
        {"kbr7", {}, "microphone_threshold", {0, 0, 1, 0}, {}, true, {"state", "microphoneThreshold"}, "256"},
        {"kbr7", {}, "microphone_threshold", {0xFF, 0xFF, 0xFF, 0xFF}, {}, true, {"state", "microphoneThreshold"}, "4294967295"},
        {"kbr7", {}, "speaker_volume", {1, 0, 0, 0, 0, 0, 0, 0}, {{1, "one"}}, true, {"state", "speakerVolume"}, "one"},
        {"kbr7", {}, "speaker_volume", {1, 2, 0, 0, 0, 0, 0, 0}, {}, true, {"state", "speakerVolume"}, 513},
        {"kbr7", {}, "speaker_volume", {1, 2, 3, 4, 5, 6, 7}, {}, true, {"state", "speakerVolume"}, "13"},
        {"kbr7", {{"ledLevel", json::object()}}, "led_level", {5, 1, 2, 3, 4}, {}, true, {"state", "ledLevel", "D23"}, "0x05, 1, 2, 3, 4"},
        {"kbr7", {{"ledLevel", json::object()}}, "led_level", {9, 1, 2, 3, 4}, {}, true, {"state", "ledLevel"}, json::object()},
        {"kbr7", {{"ledLevel", json::object()}}, "led_level", {5, 1, 2}, {}, false, {"state", "ledLevel"}, json::object()},
        {"kbr7", {{"rpiLedState", json::object()}}, "rpi_led_state", {1, 5, 6}, {}, true, {"state", "rpiLedState", "cloudStatus"}, "0x01, 5, 6"},
        {"kbr7", {{"boardSerialNumber", ""}}, "new_board_serial_number", {'A', 'B', 'C'}, {}, true, {"state", "boardSerialNumber"}, "ABC"},
        {"kbr7", {}, "serial_number", {'X', 'Y', 'Z'}, {}, true, {"serialNumber"}, "XYZ"},
        {"kbr7", {}, "serial_number", {'X', 'Y', 'Z'}, {}, true, {"state", "hardwareComponents", "0"}, {{"serialNumber", "XYZ"}}},
        {"kbr7", {{"macAddress", ""}}, "mac_address", {0, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, {}, true, {"state", "macAddress"}, "00:1a:2b:3c:4d:5e"},
        {"kbr5", {}, "time", {1, 13, 5, 67}, {}, true, {"state", "time"}, "01:05:07 PM"},
        {"kbr5", {}, "time", {1, 0, 5, 7}, {}, true, {"state", "time"}, "12:05:07 AM"},
        {"kbr5", {}, "time", {2, 13, 5, 7}, {}, true, {"state", "time"}, "13:05:07"},
        {"kbr7", {}, "bar_1_info", info, {}, true, {"state", "secondBarInfo"},
         {{"x", 1}, {"y", 2}, {"z", 3}, {"orientation_to_bar0", 4}, {"mount_type", 5}, {"wall_mount_fine", 6},
          {"wall_mount_gross", 7}, {"ceiling_mount_gross", 8}, {"accelerometer", 9}, {"magnetometer", -2}}},
        {"kbr7", {}, "room_dimensions_internal", zeros37, {}, true, {"state", "userRoomDimensions", "x_limit_left"}, 0},
        {"kbr7", {{"secondBarInfo", {{"x", 5}}}}, "room_dimensions_internal", zeros37, {}, true, {"state", "secondBarInfo", "x"}, 0},
        {"kbr7", {}, "room_dimensions_internal", room, {}, true, {"state", "roomDimensionsInternal", "bar1_x"}, 20},
        {"kbr7", {}, "room_dimensions_internal", room, {}, true, {"state", "roomDimensionsInternal", "x_limit_left"}, 10},
        {"kbr7", {}, "microphone_eq_segment3", {0, 10, 0xFF, 0xFD, 9}, {}, true, {"state", "microphoneEq", "segment3"}, "0x000a,0xfffd"},
        {"kbr8", {{"zoning", {{"zoningControlMode", "Config"}, {"zoneEnableFlags", "0x1"}}}}, "zone_enable", {3, 1}, {}, true,
         {"state", "zoning", "zoneEnableFlags"}, "0x0000000000000009"},
        {"kbr8", {{"zoning", {{"zoningControlMode", "Config"}, {"zoneEnableFlags", "0x1"}}}}, "zone_enable", {3, 1}, {}, true,
         {"state", "zoning", "zoningControlMode"}, "Disable"},
        {"kbr8", {{"zoning", {{"zoningControlMode", "Disable"}, {"zoneEnableFlags", "0x1"}}}}, "zone_enable", {3, 1}, {}, true,
         {"state", "zoning", "zoneEnableFlags"}, "0x1"},
        {"kbr8", {{"zoning", {{"zoningControlMode", "Config"}, {"zoneDefinitionIndex2", json::object()}}}}, "zone_definition_index2",
         zone, {}, true, {"state", "zoning", "zoneDefinitionIndex2", "point0", "x"}, -2},
        {"kbr8", {{"zoning", {{"zoningControlMode", "Config"}, {"zoneDefinitionIndex2", json::object()}}}}, "zone_definition_index2",
         zone, {}, true, {"state", "zoning", "zoneDefinitionIndex2", "numberOfVertices"}, 4},
        {"kbr8", {}, "zoning_master_switch", {1}, {{1, "On"}}, true, {"state", "zoning", "zoningMasterSwitch"}, "On"},
        {"kbr7", {{"speakerVolume", 1}}, "speaker_volume_down", {}, {}, true, {"state", "speakerVolume"}, 1},
        {"kbr7", {{"speakerVolume", 1}}, "speaker_volume_down", {}, {}, true, {"state", "speakerMute"}, 0},
        {"kbr7", {{"speakerVolume", 99}}, "speaker_volume_up", {}, {}, true, {"state", "speakerVolume"}, 100},
        {"kbr7", {{"speakerVolume", 100}}, "speaker_volume_up", {}, {}, true, {"state", "speakerVolume"}, 100},
        {"kbr7", {{"speakerVolume", "x"}}, "power_reset", {}, {}, true, {"state", "speakerVolume"}, "x"},
        {"kbr7", {{"speakerVolume", "x"}}, "restore_defaults", {}, {}, true, {"state", "speakerVolume"}, "13"},
        {"kbr7", {}, "unknown_thing", {1}, {}, false, {"state", "unknownThing"}, nullptr},
        {"kbr7", {{"usbSpeed", nullptr}}, "usb_speed", {4}, {}, true, {"state", "usbSpeed"}, "4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.name + " " + c.edits.dump());
        json document = Defaults(c.type);
        MergeState(document, c.edits);
        MockFile file(document);
        EXPECT_EQ(file.channel->Write(Config(c.name, '=', c.payload, c.labels)), c.result);
        const json after = file.Document();
        const auto value = [&](const json& d) {
            const json* at = &d;
            for (const auto& key : c.path) {
                if (at->is_array()) {
                    at = &(*at)[std::stoul(key)];
                } else if (!at->contains(key)) {
                    return json();
                } else {
                    at = &(*at)[key];
                }
            }
            return *at;
        };
        EXPECT_EQ(value(after), c.stored.is_null() ? value(document) : c.stored);
    }
}

TEST(MockFileChannelTest, WhatASetStoresTheNextGetAnswers) {
    struct Case {
        const char* name;
        Bytes payload;
        ValueLabels labels;
    };
    const Case cases[] = {
        {"speaker_volume", {25}, {}},
        {"speaker_mute", {1}, {{0, "not_muted"}, {1, "muted"}}},
        {"bar_1_info", Bytes(28, 3), {}},
        {"mac_address", {0, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, {}},
        {"microphone_eq_segment4", {0, 10, 0xFF, 0xFD}, {}},
        {"time", {2, 13, 5, 7}, {}},
        {"pan_value", {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {}},
        {"display_brightness", {0x01, 0x2C}, {}},
    };
    json document = Defaults("kbr7");
    MergeState(document, {{"macAddress", ""}, {"panValue", "0"}, {"time", "12:00:00"}, {"displayBrightness", "0"}});
    MockFile file(document);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(file.channel->Write(Config(c.name, '=', c.payload, c.labels)));
        EXPECT_EQ(Ask(*file.channel, Config(c.name, '?', {}, c.labels)), c.payload);
    }
}

TEST(MockFileChannelTest, PersistenceDefaultsAndIdentity) {
    json document = Defaults("kbr7");
    document["state"]["userValue"] = "mine";
    MockFile file(document);
    const std::string before = file.Text();

    // A get writes nothing; a set writes the document indented by 2.
    EXPECT_EQ(Ask(*file.channel, Config("speaker_volume", '?')), Bytes({13}));
    EXPECT_EQ(file.Text(), before);
    ASSERT_TRUE(file.channel->Write(Config("speaker_volume", '=', {0, 7})));
    EXPECT_EQ(file.Text().substr(0, 4), "{\n  ");
    EXPECT_EQ(file.Document()["state"]["speakerVolume"], 7);

    // A change through the operations is lost without persist, kept with it.
    auto& channel = *file.channel;
    ASSERT_TRUE(channel.Open());
    ASSERT_TRUE(channel.SetInt({"state", "speakerVolume"}, 9));
    ASSERT_TRUE(channel.Close(false));
    ASSERT_TRUE(channel.Open());
    EXPECT_EQ(channel.GetInt({"state", "speakerVolume"}), 7);
    ASSERT_TRUE(channel.SetInt({"state", "speakerVolume"}, 9));
    ASSERT_TRUE(channel.Close(true));
    EXPECT_TRUE(channel.Close(true));
    EXPECT_EQ(file.Document()["state"]["speakerVolume"], 9);

    // An edit by hand is seen by the next request.
    json edited = file.Document();
    edited["state"]["speakerVolume"] = "11";
    std::ofstream(file.path) << edited.dump();
    EXPECT_EQ(Ask(channel, Config("speaker_volume", '?')), Bytes({11}));

    // A document that cannot be serialised is not written.
    ASSERT_TRUE(channel.Open());
    channel.SetString({"state", "bad"}, std::string("\xFF\xFE"));
    EXPECT_FALSE(channel.Close(true));
    EXPECT_FALSE(file.Document()["state"].contains("bad"));

    // Restoring defaults keeps the identity.
    ASSERT_TRUE(channel.Write(Config("restore_defaults", '?')));
    const json restored = file.Document();
    EXPECT_EQ(restored["serialNumber"], document["serialNumber"]);
    EXPECT_EQ(restored["state"]["boxAddress"], document["state"]["boxAddress"]);
    EXPECT_EQ(restored["state"]["barAddressPrimary"], document["state"]["barAddressPrimary"]);
    EXPECT_FALSE(restored["state"].contains("userValue"));

    // A seed without a serial number gets what it lacks and keeps what its user wrote.
    MockFile seed(json{{"type", "kbr5"}, {"buildType", "release"}, {"state", {{"speakerVolume", "4"}}}});
    ASSERT_TRUE(seed.channel->Write(Config("serial_number", '?')));
    const json seeded = seed.Document();
    EXPECT_EQ(seeded["state"]["speakerVolume"], "4");
    EXPECT_EQ(seeded["state"]["speakerBassLevel"], "25");
    EXPECT_TRUE(seeded["serialNumber"].is_string());

    // Defaults of a document without type are a kbr6 in development; of an unknown type, partial.
    MockFile bare(json{{"state", json::object()}});
    EXPECT_EQ(bare.channel->Open(), true);
    EXPECT_EQ(bare.channel->ExistsInDefaults({"state", "firmwareVersion"}), 3);
    ASSERT_TRUE(bare.channel->ResetToDefault({"state", "firmwareVersion"}));
    EXPECT_EQ(bare.channel->GetString({"state", "firmwareVersion"}), "103.1.79");
    MockFile unknown(json{{"type", "mystery"}, {"serialNumber", "S1"}});
    ASSERT_TRUE(unknown.channel->Open());
    EXPECT_EQ(unknown.channel->ExistsInDefaults({"serialNumber"}), 0);
    EXPECT_EQ(unknown.channel->ExistsInDefaults({"serialNumber"}), 3);
    EXPECT_EQ(unknown.channel->ExistsInDefaults({"buildType"}), 3);

    // A generic camera's defaults keep its ids and name.
    MockFile camera(json{{"type", "generic-uvc"}, {"buildType", "release"}, {"friendlyName", "Cam"},
                         {"state", {{"vid", "0x1234"}, {"pid", "0x5678"}}}});
    ASSERT_TRUE(camera.channel->Open());
    camera.channel->RestoreDefaults();
    EXPECT_EQ(camera.channel->GetString({"state", "vid"}), "0x1234");
    EXPECT_EQ(camera.channel->GetString({"friendlyName"}), "Cam");
}

TEST(MockFileChannelTest, PowerCycleTakesTheDeviceAwayAndBack) {
    timing::ScopedScale scale{0.2};
    MockFile file(Defaults("kbr5"), "fw-load");
    const std::string before = file.Text();
    network::physical::FileConnectionMonitor monitor({}, {}, 10);
    EventRecorder events(monitor);
    bool added = false;
    monitor.AddDirectory(Wide(file.dir.Path()), added);
    monitor.Start();
    ASSERT_TRUE(events.WaitFor(Wide(file.path), true));

    file.channel->SetFirmwareVersion("9.8.7");
    // The firmware-load reset stores the loaded version and power-cycles the file.
    auto reset = std::async(std::launch::async, [&] {
        return file.channel->Write(std::make_shared<protocol::firmware_load::CommandPacket>(
            MakeSharedBytes({0x01, 0x03, 0x00, 0, 0, 0, 0}), false));
    });
    ASSERT_TRUE(events.WaitFor(Wide(file.path), false));
    // Meanwhile the document waits under a name that is no device file.
    EXPECT_TRUE(fs::exists(file.path.string() + ".power-cycle"));
    ASSERT_TRUE(events.WaitFor(Wide(file.path), true, 2));
    EXPECT_TRUE(reset.get());
    EXPECT_EQ(file.Document()["state"]["firmwareVersion"], "9.8.7");
    EXPECT_FALSE(fs::exists(file.path.string() + ".power-cycle"));

    // A plain power cycle leaves the file byte for byte as it was.
    const std::string loaded = file.Text();
    file.channel->PowerCycle();
    EXPECT_EQ(file.Text(), loaded);
    EXPECT_NE(loaded, before);
    // A missing file is left alone.
    fs::remove(file.path);
    file.channel->PowerCycle();
    EXPECT_FALSE(fs::exists(file.path));
    monitor.Stop();
}

TEST(MockFileChannelTest, ChannelsOfOneFileLoseNoUpdate) {
    json document = Defaults("kbr7");
    for (int t = 0; t < 4; ++t) {
        document["state"]["counter" + std::to_string(t)] = "0";
    }
    document["state"].erase("usbSpeed");
    MockFile file(document);
    std::vector<std::shared_ptr<File>> channels = {file.channel};
    for (const char* kind : {"config", "config", "config"}) {
        channels.push_back(file.Another(kind));
    }
    constexpr int kSets = 250;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            auto& channel = *channels[static_cast<std::size_t>(t)];
            const std::string name = "counter_" + std::to_string(t);
            for (int i = 1; i <= kSets; ++i) {
                channel.Lock();
                const bool stored = channel.Write(Config(name, '=', {static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}));
                const auto reply = channel.Read();
                channel.Unlock();
                if (!stored || !reply || reply->Payload()->size() != 1) {
                    ++failures;
                }
            }
        });
    }
    threads.emplace_back([&] {
        auto speedChannel = file.Another("config");
        for (int i = 0; i < 100; ++i) {
            if (protocol::channel::GetMockUsbSpeed(*speedChannel) != 3) {
                ++failures;
            }
        }
    });
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    const json after = file.Document();
    for (int t = 0; t < 4; ++t) {
        EXPECT_EQ(after["state"]["counter" + std::to_string(t)], kSets) << t;
    }
    EXPECT_EQ(after["state"]["usbSpeed"], 3);
    EXPECT_EQ(after["state"]["usbSpeedMode"], 2);
}

}  // namespace
}  // namespace zelkor::test
