/*
 * Builds small device documents, sends single configuration requests through a mock channel, and
 * lists the replies and stored values expected of them. A row is meant to go through three steps:
 * its document is made from a product's defaults with the row's edits merged into "state", its
 * request is built by Config, and the outcome is held against the row. For a read the outcome is
 * the payload that Ask returns; for a set it is the write's result and the value that ValueAt
 * finds in the document afterwards. Both tables are built on first use and constant from then on.
 * The expected values hold only for a freshly made document, since an earlier set may have changed
 * another one.
 */
#pragma once

// The request tables of the mock channels, shared by the local-file channel and the mock-server
// channel: one document must answer a request alike, and end up alike after a set, over both.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Utilities/Bytes.h"
#include "mock/DefaultDocuments.h"
#include "mock/MockPath.h"
#include "protocol/ConfigurationPacket.h"
#include "protocol/MockChannelFacades.h"

namespace zelkor::test::mock_tables {

using nlohmann::json;
using protocol::ValueLabels;

// The default document of a product, with its identity.
inline json Defaults(const std::string& type, const std::string& build = "release",
                     const std::string& serial = "MK101K07A123456") {
    // The identity goes in before the defaults are filled in around it. The kbr6 is identified by
    // its box address, the other types by a serial number, so the key depends on the type.
    json document = {{type == "kbr6" ? "boxAddress" : "serialNumber", serial}};
    mock::MakeDefaultMockDevice(type, document, build, "");
    return document;
}

// Lays the edits over the members of "state", one level deep. Null or empty edits change nothing,
// which lets rows write {} or json::object() for "the defaults as they are".
inline void MergeState(json& document, const json& edits) {
    for (const auto& [key, value] : edits.items()) {
        // The whole member is replaced, not merged: an edit of "zoning" with two keys leaves a
        // zoning object of just those two. An edit to null stores a null and does not remove the
        // member. A missing "state" is created here by the first edit.
        document["state"][key] = value;
    }
}

// Makes a fresh request packet. The payload and labels are taken by value and moved in, so a table
// row passed here keeps its own copies and can be used again.
inline std::shared_ptr<protocol::configuration::Packet> Config(const std::string& name, char getSet, Bytes payload = {},
                                                               ValueLabels labels = {}) {
    // The numbers are the same for every request of these tables; requests differ only in the
    // name, the get or set mark, the payload and the labels.
    return std::make_shared<protocol::configuration::Packet>(1, 0x21, 0x01, 0x02, 0x07, 0x12, getSet,
                                                             MakeSharedBytes(std::move(payload)), name, std::move(labels));
}

// Writes a get (or set) and answers the reply payload. (The write of a get answers false for a
// member that neither the document nor its defaults hold; the read answers all the same.)
inline Bytes Ask(protocol::channel::Mock& channel, std::shared_ptr<protocol::Packet> request) {
    // The write must come first, since the read below fetches the reply to it. Its result is
    // dropped here, so a test that needs a set's result has to call Write itself.
    channel.Write(request);
    const auto reply = channel.Read();
    // A missing reply and a reply with an empty payload both come back as empty bytes; a caller
    // cannot tell them apart.
    return reply ? *reply->Payload() : Bytes{};
}

// The value at a path of object keys and array positions; null when missing.
inline json ValueAt(const json& document, const mock::KeyPath& path) {
    // The walk goes through a pointer to const, so looking a path up never adds members to the
    // document. An empty path gives the whole document.
    const json* at = &document;
    for (const auto& key : path) {
        if (at->is_array()) {
            // A key is read as a position only when the value reached is an array: {"state",
            // "hardwareComponents", "0"} gives the first component. A key that does not start with
            // a number makes std::stoul throw.
            const auto position = std::stoul(key);
            if (position >= at->size()) {
                return json();
            }
            at = &(*at)[position];
        } else if (!at->is_object() || !at->contains(key)) {
            // This covers a missing key and also a path that goes on below a text, a number or a
            // null. The contains check is needed because the const operator[] below must not be
            // given a key that is absent.
            return json();
        } else {
            at = &(*at)[key];
        }
    }
    // Returns a copy, so the result outlives changes to the document. A member that holds null
    // looks the same as a missing one.
    return *at;
}

// A configuration read of a kbr7 release document (without its generated properties) whose
// "state" got the edits.
struct ReadCase {
    // The property's request name. It need not match the member that is read: bar_2_info answers
    // from "thirdBarInfo" and fan_speed_rpm from "fanSpeedPercentage", where "50" gives 15000, or
    // 0x3A98.
    const char* name;
    json edits;
    // What the get itself carries, mostly nothing. For led_level it picks the entry by its first
    // byte: {5} answers the "D23" text that begins with 0x05, no payload answers the one that
    // begins with 0x00, and {9} matches none and answers nothing.
    Bytes payload;
    // Translates between a stored text and its number: with {1, "muted"} in the labels a set of 1
    // stores "muted". A stored text need not be one of the labels, as the mute rows show: "true"
    // reads as 1 and "false" as 0.
    ValueLabels labels;
    // The exact bytes expected, length included. Byte order depends on the property:
    // location_information gives x = 1 as 1, 0, 0, 0, while location_infoext gives it as 0, 0, 0,
    // 1. An empty reply here is also what Ask returns when no reply came.
    Bytes reply;
};

// Makes the row's document anew on each call. The erase works on the top level of the document and
// the edits only on "state", so neither step undoes the other.
inline json ReadCaseDocument(const ReadCase& c) {
    json document = Defaults("kbr7");
    document.erase("dynamicProperties");
    MergeState(document, c.edits);
    return document;
}

// The table is a function-local static: the rows are built once, by the first call, and every
// caller gets a reference to the same constant vector.
inline const std::vector<ReadCase>& ReadCases() {
    const ValueLabels mute = {{0, "not_muted"}, {1, "muted"}};
    // A zone with its first point set: BE16 x, y, z of eight points, then three bytes.
    Bytes zone = {0xFF, 0xFE, 0x00, 0x03, 0x00, 0x01};
    // Eight points of three coordinates of two bytes make 48 bytes. The first six are set above
    // (0xFFFE is -2, then 3 and 1), and the seven points that the row's document leaves out are
    // zeros.
    zone.resize(48, 0);
    // These are the row's bitShift 1, zonePriority 2 and numberOfVertices 4, in that order, which
    // brings the record to 51 bytes.
    zone.insert(zone.end(), {1, 2, 4});
    // Several rows pin down what happens to values that do not fit or do not parse. A plain number
    // is cut to its low byte, so "300" reads as 44 (300 - 256), whereas display_brightness has two
    // bytes and gives 0x01, 0x2C. The equalizer text "1;2|x|3" yields only 1 and 2, since parsing
    // ends at the x. Times are turned to 24 hours after a leading 1 for the AM/PM form or 2 for
    // the other: "12:05:01 AM" gives 1, 0, 5, 1.
    static const std::vector<ReadCase> cases = {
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
        {"board_serial_number", {{"boardSerialNumber", "B12"}}, {}, {}, {'B', '1', '2'}},
        {"new_board_serial_number", {{"boardSerialNumber", "B12"}}, {}, {}, {'B', '1', '2'}},
        {"zone_definition_index2",
         {{"zoning", {{"zoneDefinitionIndex2", {{"point0", {{"x", -2}, {"y", 3}, {"z", 1}}},
                                                 {"bitShift", 1}, {"zonePriority", 2}, {"numberOfVertices", 4}}}}}},
         {}, {}, zone},
        {"qmx_room_dimensions", {{"roomDimensions", {{"x_limit_left", -1}, {"y_limit_far", 258}}}}, {}, {},
         {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    return cases;
}

// A configuration set on the default document of a type whose "state" got the edits: the write's
// result and the value stored at the path (null: the path must not be changed).
struct SetCase {
    // Chooses the default document, and with it the members that exist before the set. The same
    // request can therefore act differently by type: usb_speed_mode stores a label on the kbr7,
    // but on the rk47 row, whose state lacks that member, it ends as the number 3.
    const char* type;
    // Sets up the state that a row depends on. With zoningControlMode "Config" and flags 0x1,
    // zone_enable {3, 1} adds bit 3 and stores 0x0000000000000009, and a second row expects the
    // mode to become "Disable". If the mode is "Disable" from the start, the flags stay "0x1".
    json edits;
    const char* name;
    // Its length matters as much as its bytes. For speaker_volume one byte {25} is stored as the
    // text "25", two bytes {0, 25} as the number 25 read high byte first, and eight bytes {1, 2,
    // 0, ...} as 513 read low byte first, while three or seven bytes store nothing.
    Bytes payload;
    ValueLabels labels;
    // True does not mean that something was stored: led_level {9, 1, 2, 3, 4} matches no entry,
    // leaves the object empty and still succeeds. The too short {5, 1, 2} is what makes it false.
    bool result;
    // A row looks at one place only, so a set with several effects has several rows:
    // usb_speed_mode {2} must store "High" in usbSpeedMode and also 3 in usbSpeed. Most paths
    // start at "state", but the serial number is also kept at the top level.
    mock::KeyPath path;
    // The JSON type counts, as the text "25" and the number 25 are not equal. For a null, compare
    // with the value from before the set: comparing with null itself would fail where the defaults
    // already hold the member, as with speakerVolume.
    json stored;
};

// Unlike the document of a read row, this one keeps its "dynamicProperties" and may be of any
// product type that the row names.
inline json SetCaseDocument(const SetCase& c) {
    json document = Defaults(c.type);
    MergeState(document, c.edits);
    return document;
}

// Built once by the first call, like the read table; the byte blocks below are copied into the
// rows.
inline const std::vector<SetCase>& SetCases() {
    const ValueLabels speeds = {{2, "High"}};
    // The mode is the third byte of the tracking record: {3, 0, 1, ...} sent as tracking_mode
    // stores label 1, "Mode2", and must leave the area at "Full" and not take over the other
    // bytes.
    const ValueLabels trackingModes = {{0, "Mode1"}, {1, "Mode2"}, {2, "Default"}};
    // The area is the second byte: {3, 2, 0, ...} sent as tracking_area stores label 2, "TopHalf",
    // and the mode stays "Mode1".
    const ValueLabels trackingAreas = {{0, "Full"}, {1, "TopTwoThirds"}, {2, "TopHalf"}};
    // A full bar record of 28 bytes: x, y and z in four bytes each, high byte first, then the
    // single bytes 4 and 5, four bytes for 6, the single bytes 7 and 8, and four bytes each for 9
    // and -2 (0xFFFFFFFE). The values differ so that a swapped field shows. A record of 27 bytes
    // is refused.
    const Bytes info = {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 4, 5, 0, 0, 0, 6, 7, 8, 0, 0, 0, 9, 0xFF, 0xFF, 0xFF, 0xFE};
    // All zeros, to show that a room set also overwrites other members: a secondBarInfo x of 5
    // must become 0.
    const Bytes zeros37(37, 0);
    Bytes storage(50, 0);
    std::string storageText = "0x00";
    for (std::size_t i = 1; i < storage.size(); ++i) {
        // The cast keeps the low byte, so i = 7 gives 259 - 256 = 3. As 37 is odd, no two of the
        // 50 bytes are equal, and a lost or swapped byte changes the text.
        storage[i] = static_cast<std::uint8_t>(i * 37);
        char piece[8];
        // The longest piece is five characters and the closing zero, which fits the eight bytes.
        // The text comes out as 0x00,0x25,0x4a and so on, and must match the stored form exactly:
        // lower case, two digits, no spaces.
        std::snprintf(piece, sizeof piece, ",0x%02x", storage[i]);
        storageText += piece;
    }
    Bytes room(37, 0);
    // Numbers in this record are four bytes with the high byte first, so a small value goes in the
    // last byte of its field: index 3 for the field at 0, and index 27 for the one at 24.
    room[3] = 10;   // x_limit_left
    room[27] = 20;  // bar x
    // Index 36 is the last byte of the record; a payload of 36 bytes, which ends just before it,
    // is refused.
    room[36] = 2;
    Bytes zone(51, 0);
    zone[0] = 0xFF;
    zone[1] = 0xFE;  // point0 x = -2
    // The last of the 51 bytes is numberOfVertices, in the same layout as the zone record of the
    // read table.
    zone[50] = 4;
    // Rows for one request with different paths repeat the whole set, so no row relies on one
    // before it. The volume rows check the limit and a side effect: up from 99 gives 100 and from
    // 100 stays there, while down from 1 stays at 1 and stores 0 in speakerMute.
    static const std::vector<SetCase> cases = {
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
        // A new serial number is stored as its text at every length it takes, never as a number.
        {"kbr7", {}, "new_serial_number", {'A'}, {}, true, {"serialNumber"}, "A"},
        {"kbr7", {}, "new_serial_number", {'A'}, {}, true, {"state", "serialNumber"}, "A"},
        {"kbr7", {}, "new_serial_number", {'A', 'B'}, {}, true, {"serialNumber"}, "AB"},
        {"kbr7", {}, "new_serial_number", {'A', 'B'}, {}, true, {"state", "serialNumber"}, "AB"},
        {"kbr7", {}, "new_serial_number", {'A', 'B', 'C', 'D'}, {}, true, {"state", "serialNumber"}, "ABCD"},
        {"kbr7", {}, "new_serial_number", {'A', 'B', 'C', 'D', 'E', 'F', 'G'}, {}, true, {"serialNumber"}, "ABCDEFG"},
        {"kbr7", {}, "new_serial_number", {'A', 'B', 'C', 'D', 'E', 'F', 'G'}, {}, true, {"state", "serialNumber"}, "ABCDEFG"},
        {"kbr7", {}, "new_serial_number", {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'}, {}, true, {"serialNumber"}, "ABCDEFGH"},
        {"kbr7", {}, "new_serial_number", {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'}, {}, true, {"state", "serialNumber"}, "ABCDEFGH"},
        {"kbr7", {}, "new_serial_number", Bytes(16, 'Z'), {}, true, {"serialNumber"}, std::string(16, 'Z')},
        {"kbr7", {}, "new_box_address", {0xAA, 0xBB}, {}, true, {"state", "boxAddress"}, "aa:bb"},
        // A storage block is kept in the form its read takes back.
        {"kbr7", {}, "rpi_data_storage_1", storage, {}, true, {"state", "rpiDataStorage1"}, storageText},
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
        // The camera's tracking record: each property owns one byte and keeps the other two.
        {"rk47", {}, "tracking_mode", {3, 0, 1, 0, 0, 0, 0, 0}, trackingModes, true, {"state", "trackingMode"}, "Mode2"},
        {"rk47", {}, "tracking_mode", {3, 0, 1, 0, 0, 0, 0, 0}, trackingModes, true, {"state", "trackingArea"}, "Full"},
        {"rk47", {}, "tracking_area", {3, 2, 0, 0, 0, 0, 0, 0}, trackingAreas, true, {"state", "trackingArea"}, "TopHalf"},
        {"rk47", {}, "tracking_area", {3, 2, 0, 0, 0, 0, 0, 0}, trackingAreas, true, {"state", "trackingMode"}, "Mode1"},
        {"rk47", {}, "tracking_retain_seconds", {4, 1, 2, 0, 0, 0, 0, 0}, {}, true, {"state", "trackingRetainSeconds"}, "4"},
        {"rk47", {}, "tracking_retain_seconds", {4, 1, 2, 0, 0, 0, 0, 0}, {}, true, {"state", "trackingArea"}, "Full"},
        {"kbr7", {{"speakerVolume", 1}}, "speaker_volume_down", {}, {}, true, {"state", "speakerVolume"}, 1},
        {"kbr7", {{"speakerVolume", 1}}, "speaker_volume_down", {}, {}, true, {"state", "speakerMute"}, 0},
        {"kbr7", {{"speakerVolume", 99}}, "speaker_volume_up", {}, {}, true, {"state", "speakerVolume"}, 100},
        {"kbr7", {{"speakerVolume", 100}}, "speaker_volume_up", {}, {}, true, {"state", "speakerVolume"}, 100},
        {"kbr7", {{"speakerVolume", "x"}}, "power_reset", {}, {}, true, {"state", "speakerVolume"}, "x"},
        {"kbr7", {{"speakerVolume", "x"}}, "restore_defaults", {}, {}, true, {"state", "speakerVolume"}, "13"},
        {"kbr7", {}, "unknown_thing", {1}, {}, false, {"state", "unknownThing"}, nullptr},
        {"kbr7", {{"usbSpeed", nullptr}}, "usb_speed", {4}, {}, true, {"state", "usbSpeed"}, "4"},
        // Lengths that store nothing, and payloads too short for their record.
        {"kbr7", {}, "speaker_volume", {1, 2, 3}, {}, true, {"state", "speakerVolume"}, nullptr},
        {"QMX_SystemHub", {}, "room_dimensions", Bytes(24, 1), {}, true, {"state", "roomDimensions"}, nullptr},
        {"kbr7", {}, "box_address", {0xAA, 0, 1, 2, 3, 0x4F}, {}, true, {"state", "boxAddress"}, "aa:00:01:02:03:4f"},
        {"kbr5", {}, "time", {1, 13, 5}, {}, false, {"state", "time"}, nullptr},
        {"kbr7", {}, "bar_1_info", Bytes(27, 1), {}, false, {"state", "secondBarInfo"}, nullptr},
        {"kbr7", {}, "room_dimensions_internal", Bytes(36, 1), {}, false, {"state", "roomDimensionsInternal"}, nullptr},
        // Members that neither the document nor its defaults hold: the command chain.
        {"kbr7", {}, "rt60", {5}, {}, true, {"state", "rt60"}, nullptr},
        {"rk47", {}, "usb_speed_mode", {1}, {}, true, {"state", "usbSpeedMode"}, 3},
        {"generic-uvc", {{"usbSpeedMode", 2}}, "usb_speed", {}, {}, true, {"state", "usbSpeed"}, 3},
        {"kbr7", {{"calibratedSecondBarInfo", {{"x", 5}}}}, "fast_calibration", {}, {}, false,
         {"state", "calibratedSecondBarInfo"}, nullptr},
    };
    return cases;
}

}  // namespace zelkor::test::mock_tables
