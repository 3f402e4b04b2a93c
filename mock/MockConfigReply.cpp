// The payload with which a mock device answers a configuration read: the property's value from
// the document, formatted as the real device sends it.

#include <chrono>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <string>

#include "Utilities/TextToInt.h"
#include "Utilities/Bytes.h"
#include "mock/MockChannel.h"
#include "network/DeviceIdentity.h"
#include "protocol/CameraPacket.h"

namespace zelkor::protocol::channel {

namespace {

using Bytes = std::vector<std::uint8_t>;
using KeyPath = mock::KeyPath;

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// Writes the low width bytes of value, most significant first, and drops whatever lies above them:
// 0x1234 with width 2 gives 12 34. Negative numbers arrive as their two's complement bits, so -1
// with width 2 gives FF FF.
void AppendBE(Bytes& out, std::uint64_t value, int width) {
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

using network::transport::AddressBytes;
using network::transport::kBoxAddressMember;
using network::transport::kSerialNumberMember;
using utilities::AppendNumbers;
using utilities::NumberListBytes;
using utilities::SplitTokens;

// Works out one reply in stages: Build settles the property name, reads a text value from the
// mock, adjusts it, tries it as a value label, and then goes down a list of property families
// until one returns. The private methods format the replies that need more than a line or two. The
// builder keeps only references, so the mock and the request must outlive it. Building is not
// purely a read: the equaliser and fan speed branches also write to the mock.
class ReplyBuilder {
  public:
    ReplyBuilder(Mock& mock, const Packet& request) : mock_(mock), request_(request) {}

    Bytes Build();

  private:
    std::int32_t Int(const KeyPath& path) { return mock_.GetInt(path); }
    void BE32(Bytes& out, const KeyPath& path) { AppendBE(out, static_cast<std::uint32_t>(Int(path)), 4); }

    // The number that Exists returns selects how the member is read: 3 is read as text and mapped
    // by name, 5 and 6 are read as the number itself. Text other than the three names, and members
    // of other kinds, give 0.
    std::uint8_t Orientation(const KeyPath& path) {
        switch (mock_.Exists(path)) {
            case 3: {
                const std::string text = mock_.GetString(path);
                return text == "EAST" ? 1 : text == "NORTH" ? 2 : text == "WEST" ? 3 : 0;
            }
            case 5:
            case 6:
                return static_cast<std::uint8_t>(Int(path));
            default:
                return 0;
        }
    }

    // Searches the request's labels backwards, from label to code. A match replaces out with the
    // single code byte; without a match out is left untouched, so a caller can go on filling it.
    bool Label(const std::string& text, Bytes& out) const {
        for (const auto& [code, label] : request_.Labels()) {
            if (label == text) {
                out = {code};
                return true;
            }
        }
        return false;
    }

    Bytes VersionRecord(const std::string& key, const std::string& type);
    Bytes Geometry(bool qmx);
    Bytes ComponentGeometry(const std::string& name);
    Bytes EqualiserSegment(const std::string& name);
    Bytes Time(const std::string& text);
    Bytes ZoningText(const std::string& name, const std::string& key);
    Bytes ZoneDefinition(const std::string& key);
    Bytes BootImages(const std::string& text, const std::string& type);

    Mock& mock_;
    const Packet& request_;
};

// The device type decides the layout. Parts 1, 2 and 3 become 01 02 00 03 for the first group of
// types and 01 02 00 00 00 03 for the second, where the third part takes four bytes. A type in
// neither group gets an empty reply. CheckVersionRecord runs before the parts are narrowed,
// because low keeps only the lowest 8 bits of each.
Bytes ReplyBuilder::VersionRecord(const std::string& key, const std::string& type) {
    const std::string text = mock_.GetString({"state", key});
    const auto p = VersionParts(text);
    const auto low = [](std::int32_t v) { return static_cast<std::uint8_t>(v); };
    if (type == "kbr6" || type == "dual-kbr") {
        CheckVersionRecord(type, text, p);
        return {low(p[0]), low(p[1]), 0, low(p[2])};
    }
    if (type == "kbr5" || type == "kbr8" || type == "kbr7" || Contains(type, "QMX_") || Contains(type, "qmxsys")) {
        CheckVersionRecord(type, text, p);
        Bytes out = {low(p[0]), low(p[1])};
        AppendBE(out, static_cast<std::uint32_t>(p[2]), 4);
        return out;
    }
    return {};
}

// Both forms start with nine 4-byte values, 36 bytes. The short form adds one 13-byte entry, 49
// bytes in all. The qmx form adds 15 bytes for bar 0 and five 28-byte entries, 191 in all. The
// order of the appends is the layout of the reply, so a moved line shifts the fields after it.
Bytes ReplyBuilder::Geometry(bool qmx) {
    const KeyPath g = {"state", "geometryInfo"};
    const auto at = [&](const KeyPath& base, const std::string& member) {
        KeyPath path = base;
        path.push_back(member);
        return path;
    };
    Bytes out;
    for (const char* member : {"x_limit_left", "x_limit_right", "y_limit_near", "y_limit_far", "z_limit_down",
                               "z_limit_up", "bar0_x", "bar0_y", "bar0_z"}) {
        BE32(out, at(g, member));
    }
    if (qmx) {
        out.push_back(static_cast<std::uint8_t>(Int(at(g, "bar0_mount_type"))));
        out.push_back(static_cast<std::uint8_t>(Int(at(g, "bar0_wall_mount_gross"))));
        BE32(out, at(g, "bar0_wall_mount_fine"));
        out.push_back(static_cast<std::uint8_t>(Int(at(g, "bar0_ceiling_mount_gross"))));
        BE32(out, at(g, "bar0_accelerometer"));
        BE32(out, at(g, "bar0_magnetometer"));
    }
    struct Entry {
        const char* object;
        const char* prefix;
    };
    static const Entry entries[] = {{"secondBarInfo", "bar1_"}, {"thirdBarInfo", "bar2_"}, {"fourthBarInfo", "bar3_"},
                                    {"firstPodInfo", "pod0_"},  {"secondPodInfo", "pod1_"}};
    // The short form takes only the first table entry, secondBarInfo, so that entry has to stay at
    // the head of the table.
    for (std::size_t i = 0; i < (qmx ? 5u : 1u); ++i) {
        const KeyPath object = {"state", entries[i].object};
        const std::string prefix = entries[i].prefix;
        // The choice is made once per object and holds for all its members, not just the position.
        // With secondBarInfo at 0, 0, 0 even its mount type is read from geometryInfo, as
        // bar1_mount_type.
        const bool zero = Int(at(object, "x")) == 0 && Int(at(object, "y")) == 0 && Int(at(object, "z")) == 0;
        // Values of the object itself, or of geometryInfo under the prefixed names when the
        // object's position is all zero.
        const auto source = [&](const std::string& member) { return zero ? at(g, prefix + member) : at(object, member); };
        BE32(out, source("x"));
        BE32(out, source("y"));
        BE32(out, source("z"));
        const std::uint8_t orientation = Orientation(source("orientation_to_bar0"));
        // The short entry ends with the orientation directly after the position, while the qmx
        // entry puts the mount type between them. The orientation is therefore worked out first
        // and appended in either place.
        if (!qmx) {
            out.push_back(orientation);
            continue;
        }
        out.push_back(static_cast<std::uint8_t>(Int(source("mount_type"))));
        out.push_back(orientation);
        out.push_back(static_cast<std::uint8_t>(Int(source("wall_mount_gross"))));
        BE32(out, source("wall_mount_fine"));
        out.push_back(static_cast<std::uint8_t>(Int(source("ceiling_mount_gross"))));
        BE32(out, source("accelerometer"));
        BE32(out, source("magnetometer"));
    }
    return out;
}

// The character at index 4 picks the component: "bar_1_info" reads state.secondBarInfo, and with
// "_calibrated" in the name the values come from state.geometryInfo under bar1_ names instead. A
// character outside 0 to 3 falls back to "first" for the object name. A name shorter than five
// characters makes at() throw std::out_of_range.
Bytes ReplyBuilder::ComponentGeometry(const std::string& name) {
    const char digit = name.at(4);
    const bool bar = Contains(name, "bar_");
    const bool calibrated = Contains(name, "_calibrated");
    static const char* ordinals[] = {"first", "second", "third", "fourth"};
    const std::string ordinal = digit >= '0' && digit <= '3' ? ordinals[digit - '0'] : "first";
    const std::string component = std::string(bar ? "bar" : "pod") + digit;
    Bytes out;
    struct Field {
        const char* name;
        bool oneByte;
    };
    // The table order is the byte order of the reply: six 4-byte and four 1-byte values, 28 bytes.
    // It differs from the entries of Geometry, which put the mount type before the orientation and
    // the gross wall value before the fine one, so the two layouts cannot share a table.
    static const Field fields[] = {{"x", false},
                                   {"y", false},
                                   {"z", false},
                                   {"orientation_to_bar0", true},
                                   {"mount_type", true},
                                   {"wall_mount_fine", false},
                                   {"wall_mount_gross", true},
                                   {"ceiling_mount_gross", true},
                                   {"accelerometer", false},
                                   {"magnetometer", false}};
    for (const auto& field : fields) {
        KeyPath path;
        if (calibrated) {
            // This member does not follow the component_member pattern of the others: for bar 1
            // the calibrated key is bar1_to_bar0_orientation.
            const std::string member = std::string(field.name) == "orientation_to_bar0"
                                           ? component + "_to_bar0_orientation"
                                           : component + "_" + field.name;
            path = {"state", "geometryInfo", member};
        } else {
            path = {"state", ordinal + (bar ? "BarInfo" : "PodInfo"), field.name};
        }
        if (field.oneByte) {
            out.push_back(static_cast<std::uint8_t>(Int(path)));
        } else {
            BE32(out, path);
        }
    }
    return out;
}

// The first 14 characters, the length of "microphone_eq_", are cut off to get the member, so
// "microphone_eq_segment1" reads segment1. A segment that is absent is first reset to its default
// in the mock, which means that asking for it can change the document. Each number is then sent as
// two bytes, high byte first.
Bytes ReplyBuilder::EqualiserSegment(const std::string& name) {
    const KeyPath path = {"state", "microphoneEq", name.substr(14)};
    if (mock_.Exists(path) == 0) {
        mock_.ResetToDefault(path);
    }
    Bytes out;
    AppendNumbers(SplitTokens(mock_.GetString(path), ",;:.|"), 0,
                  [&](int value) { AppendBE(out, static_cast<std::uint32_t>(value), 2); });
    return out;
}

// The first byte is 1 for a 12-hour text and 2 for a 24-hour one, told apart by a capital M. One
// byte per colon-separated piece follows: "15:30" gives 02 0F 1E. The number of pieces is not
// fixed, so seconds add a byte. The last piece is handed to TextToInt with any AM or PM still
// attached.
Bytes ReplyBuilder::Time(const std::string& text) {
    const bool twelveHour = Contains(text, "M");
    Bytes out = {static_cast<std::uint8_t>(twelveHour ? 1 : 2)};
    std::size_t start = 0;
    while (true) {
        const auto colon = text.find(':', start);
        out.push_back(static_cast<std::uint8_t>(
            utilities::TextToInt(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start), 10)));
        if (colon == std::string::npos) {
            break;
        }
        start = colon + 1;
    }
    if (twelveHour) {
        // 12 AM is hour 0 and 12 PM is hour 12.
        out[1] = static_cast<std::uint8_t>(out[1] % 12 + (Contains(text, "P") ? 12 : 0));
    }
    return out;
}

// Build reaches this only when the property is text under state.zoning and absent from state
// itself. Its own label step has not seen this text, so the labels are tried here first. After
// that the name decides the width: flags take 8 bytes, low byte first, gains take one byte, and
// other names give an empty reply.
Bytes ReplyBuilder::ZoningText(const std::string& name, const std::string& key) {
    const std::string text = mock_.GetString({"state", "zoning", key});
    if (text.empty()) {
        return {};
    }
    Bytes out;
    if (Label(text, out)) {
        return out;
    }
    if (name == "zone_definition_flags" || name == "zone_enable_flags" || name == "zone_type_flags" ||
        name == "zone_permanence_flags") {
        AppendLittleEndian(out, utilities::TextToUInt64(text, 0), 8);
    } else if (name == "zone_inclusion_max_gain" || name == "zone_exclusion_min_gain" ||
               name == "zone_undefined_min_gain") {
        out.push_back(static_cast<std::uint8_t>(utilities::TextToInt(text, 0)));
    }
    return out;
}

// The size is fixed at 51 bytes: eight points of three 2-byte coordinates, then three single
// bytes. All eight points are read whatever numberOfVertices says. Coordinates keep their low 16
// bits, so -1 is sent as FF FF.
Bytes ReplyBuilder::ZoneDefinition(const std::string& key) {
    Bytes out;
    for (int point = 0; point < 8; ++point) {
        for (const char* axis : {"x", "y", "z"}) {
            AppendBE(out, static_cast<std::uint32_t>(Int({"state", "zoning", key, "point" + std::to_string(point), axis})), 2);
        }
    }
    for (const char* member : {"bitShift", "zonePriority", "numberOfVertices"}) {
        out.push_back(static_cast<std::uint8_t>(Int({"state", "zoning", key, member})));
    }
    return out;
}

// The images a device runs, one byte each: an image's label, its name "F" and its number (the
// bars' "F2"), or its number. A hub answers the running and the next image: when its document
// names one, it runs that one next as well.
Bytes ReplyBuilder::BootImages(const std::string& text, const std::string& type) {
    Bytes out;
    for (std::string item : SplitTokens(text, ",;:| ")) {
        Bytes labelled;
        // The label is tried on the whole item before the leading F is removed, because a label
        // may itself begin with that letter.
        if (Label(item, labelled)) {
            out.insert(out.end(), labelled.begin(), labelled.end());
            continue;
        }
        if (!item.empty() && (item.front() == 'F' || item.front() == 'f')) {
            item.erase(0, 1);
        }
        AppendNumbers({item}, 0, [&](int value) {
            // The range is checked before the cast, which would otherwise turn 256 into image 0.
            // The exception leaves Build, since only the reading of the text value there is
            // guarded by a catch.
            if (value < 0 || value > 0xFF) {
                throw ChannelFailure("The boot image \"" + text + "\" of the mock document cannot be reported: "
                                     "an image is numbered 0 to 255");
            }
            out.push_back(static_cast<std::uint8_t>(value));
        });
    }
    // Only a single image is doubled: "F1" gives 01 01, "1,2" stays 01 02, and an empty list stays
    // empty.
    if (type == "QMX_SystemHub" && out.size() == 1) {
        out.push_back(out.front());
    }
    return out;
}

bool OneOf(const std::string& name, std::initializer_list<const char*> names) {
    for (const char* candidate : names) {
        if (name == candidate) {
            return true;
        }
    }
    return false;
}

// The order of the steps and of the tests is part of the behaviour. Many tests match a part of the
// name, so a specific property has to be handled before a broader test that would also accept it.
// An empty result means that there is no value to report.
Bytes ReplyBuilder::Build() {
    // Step 1: names.
    std::string name = request_.PropertyName();
    if (name == "camera_serial_number" || name == "new_serial_number") {
        name = "serial_number";
    } else if (name == "new_board_serial_number") {
        name = "board_serial_number";
    } else if (name == "new_box_address") {
        // Drops the first four characters, so "new_mac_address" is read as "mac_address". The key
        // is derived after this renaming, so a new_ name reads the same member as the plain one.
        name = "box_address";
    } else if ((Contains(name, "QMX_AudioBar") || Contains(name, "QMX_MicPod") || Contains(name, "mac_address")) &&
               Contains(name, "new_")) {
        name = name.substr(std::min<std::size_t>(4, name.size()));
    }
    const std::string key = mock::SnakeToCamelCase(name);

    // Step 2: the text value.
    std::string type;
    std::string text;
    int zeroCount = 0;
    int base = 0;
    // What Exists reports for the key under state.zoning. It stays 0 unless the property is
    // missing from state and the device type is a zoned one; the last branches of this method
    // depend on it.
    std::uint8_t zoning = 0;
    bool adjust = false;
    // A std::exception thrown while reading the value ends in an empty reply. Exceptions from the
    // later steps are not caught here and reach the caller of BuildConfigReply.
    try {
        type = mock_.GetString({"type"});
        if (Contains(name, "MicPod") || Contains(name, "AudioBar")) {
            text = mock_.GetString({key, "serialNumber"});
        } else if (name == "serial_number" || name == "box_address") {
            // A device's id (and a kbr7's box address), from the member its identity is read from.
            const auto& member = name == "serial_number" ? kSerialNumberMember : kBoxAddressMember;
            // Only the box address goes through the text adjustments. A serial number skips them,
            // so one that reads "undefined" is still sent as it stands.
            adjust = name == "box_address";
            text = mock_.GetString(member);
            if (text.empty()) {
                mock_.NoteNoText(member);
            }
        } else if (name == "board_serial_number") {
            text = mock_.GetString({"state", key});
        } else if (name == "led_level") {
            const auto& payload = *request_.Payload();
            // The first payload byte of the request selects the LED, and an empty payload counts
            // as 0. Without a designator the text stays empty.
            if (const char* led = LedDesignator(payload.empty() ? 0 : payload.front())) {
                text = mock_.GetString({"state", key, led});
            }
        } else if (Contains(name, "bar_address") || Contains(name, "mac_address")) {
            adjust = true;
            text = mock_.GetString({"state", key});
            zeroCount = 6;
            base = 16;
            if (text.empty()) {
                text = "000000000000";
            }
        } else {
            adjust = true;
            if (name == "poe0_status" || name == "poe1_status") {
                zeroCount = 9;
            }
            // Numbers are turned into decimal text so that the label lookup and the later parsing
            // work on one form. For kinds not handled here the text stays empty, and families made
            // of several members, such as api_compat_ver, read those members themselves.
            const std::uint8_t kind = mock_.Exists({"state", key});
            if (kind == 3) {
                text = mock_.GetString({"state", key});
            } else if (kind >= 5 && kind <= 7) {
                text = std::to_string(mock_.GetInt64({"state", key}));
            } else if (kind == 0) {
                const bool zoned = type == "kbr7" || type == "kbr8" || Contains(type, "QMX_") || Contains(type, "qmxsys");
                if (zoned) {
                    zoning = mock_.Exists({"state", "zoning", key});
                    if (zoning == 0 && name == "zone_enable") {
                        return {};
                    }
                }
            }
        }
    } catch (const std::exception&) {
        return {};
    }

    // Step 3: text adjustments.
    if (adjust) {
        if (name == "speaker_mute") {
            if (text == "true") {
                text = "muted";
            } else if (text == "false") {
                text = "not_muted";
            }
        }
        if (text == "undefined") {
            return {};
        }
        // For these names the stored value is replaced by "1". This comes after the test for
        // "undefined", so an undefined one still gets an empty reply.
        if (OneOf(name, {"reset_configuration", "restore_defaults", "speaker_volume_up", "speaker_volume_down",
                         "power_reset", "usb_reset", "poe_reset"})) {
            text = "1";
        }
        if (name == "tracking_mode" && text == "Traditional") {
            text = "Mode1";
        }
    }

    // Step 4: value labels.
    Bytes out;
    // A label wins over the families below: a text that equals one is sent as its single code
    // byte, whatever width the family would use.
    if (Label(text, out)) {
        return out;
    }

    // Step 5: the property families.
    const bool set = !text.empty();
    if (OneOf(name, {"firmware_version", "firmware_version_chip1", "bootloader_version", "bootloader_version_chip1",
                     "recovery_firmware_version", "boot02_firmware_version", "boot03_firmware_version"})) {
        return VersionRecord(key, type);
    }
    if (name == "active_boot_image") {
        return BootImages(text, type);
    }
    // Four 4-byte values with the low byte first, unlike most multi-byte values here.
    // location_infoext below sends the same x, y and z with the high byte first, so the two cannot
    // share a loop.
    if (name == "location_information") {
        for (const char* member : {"x", "y", "z", "power"}) {
            AppendLittleEndian(out, static_cast<std::uint32_t>(Int({"state", "locationInformation", member})), 4);
        }
        return out;
    }
    if (name == "location_infoext") {
        for (const char* member : {"x", "y", "z"}) {
            BE32(out, {"state", "locationInformation", member});
        }
        BE32(out, {"state", "locationInfoext", "bp_level_smooth"});
        BE32(out, {"state", "locationInfoext", "bp_level_raw"});
        AppendBE(out, static_cast<std::uint32_t>(Int({"state", "locationInfoext", "flags"})), 2);
        return out;
    }
    if (Contains(name, "geometry_info")) {
        return Geometry(Contains(name, "qmx"));
    }
    if (name == "room_dimensions_internal") {
        for (const char* member : {"x_limit_left", "x_limit_right", "y_limit_near", "y_limit_far", "z_limit_down", "z_limit_up"}) {
            BE32(out, {"state", "userRoomDimensions", member});
        }
        for (const char* member : {"x", "y", "z"}) {
            BE32(out, {"state", "secondBarInfo", member});
        }
        out.push_back(Orientation({"state", "secondBarInfo", "orientation_to_bar0"}));
        return out;
    }
    // Must stay ahead of the IsComponentInfoName test, which this name also passes because it
    // contains "bar_" and "_info". ComponentGeometry would then take the letter at index 4 for the
    // component number.
    if (name == "calibrated_second_bar_info") {
        for (const char* member : {"x", "y", "z"}) {
            BE32(out, {"state", "calibratedSecondBarInfo", member});
        }
        out.push_back(Orientation({"state", "calibratedSecondBarInfo", "orientation_to_bar0"}));
        return out;
    }
    if (name == "qmx_room_dimensions") {
        for (const char* member : {"x_limit_left", "x_limit_right", "y_limit_near", "y_limit_far", "z_limit_down", "z_limit_up"}) {
            BE32(out, {"state", "roomDimensions", member});
        }
        return out;
    }
    // Has to come before the family that accepts any name containing "pod", or "pod_0_info" would
    // be answered from its empty text as a list of numbers.
    if (IsComponentInfoName(name)) {
        return ComponentGeometry(name);
    }
    if (Contains(name, "microphone_eq_segment")) {
        return EqualiserSegment(name);
    }
    if (name == "serial_number" || name == "board_serial_number" || Contains(name, "AudioBar") ||
        Contains(name, "MicPod") || OneOf(name, {"accel_position", "accel_temp", "mag_position"})) {
        return Bytes(text.begin(), text.end());
    }
    // Two bytes, high byte first, keeping the low 16 bits: -1 becomes FF FF. A property without a
    // value gives an empty reply, not two zero bytes.
    if (OneOf(name, {"background_noise_level", "display_brightness", "backlight_level", "signal_to_noise_ratio", "rt60", "x_limit_left",
                     "x_limit_right", "y_limit_far", "y_limit_near", "z_limit_low", "z_limit_high", "zoning_flags",
                     "echo_attenuation_level"})) {
        if (set) {
            AppendBE(out, static_cast<std::uint64_t>(utilities::TextToInt64(text, 10)), 2);
        }
        return out;
    }
    if (name == "audio_clock_vco") {
        // The clock setting: one byte, 0 when the clock is not adjusted, or the flag and the
        // percentage that a set of both stored as the number of its two bytes.
        if (set) {
            const std::int64_t setting = utilities::TextToInt64(text, 10);
            // A setting of 50 is sent as 32, and 306, which is 0x0132, as 01 32: flag 1 and 50
            // percent.
            AppendBE(out, static_cast<std::uint64_t>(setting), setting > 0xFF ? 2 : 1);
        }
        return out;
    }
    // The speed is derived from the stored percentage, with 100 percent being 30000 rpm: 40 gives
    // 40 * 30000 / 100 = 12000, sent as 00 00 2E E0. The result is also written back to
    // fanSpeedRpm, so the document agrees with the last reply.
    if (name == "fan_speed_rpm") {
        const std::int64_t percentage = utilities::TextToInt64(mock_.GetString({"state", "fanSpeedPercentage"}), 10);
        // Checked by division beforehand because the product below would overflow a signed 64-bit
        // number, which is undefined behaviour.
        if (percentage > std::numeric_limits<std::int64_t>::max() / 30000 ||
            percentage < std::numeric_limits<std::int64_t>::min() / 30000) {
            throw std::out_of_range("stoll argument out of range");
        }
        const std::int64_t rpm = percentage * 30000 / 100;
        AppendBE(out, static_cast<std::uint64_t>(rpm), 4);
        mock_.SetInt64({"state", "fanSpeedRpm"}, rpm);
        return out;
    }
    if (name == "poe0_status" || name == "poe1_status" || name == "box_address" || Contains(name, "pod") ||
        Contains(name, "mac_address") || Contains(name, "bar_address") || Contains(name, "rpi_data_storage") ||
        Contains(name, "device_status") || Contains(name, "led_level") ||
        OneOf(name, {"zfwup_stat", "jtag_lock", "block_transfer_info"})) {
        // zeroCount and base were set where the text was read: 9 and 0 for the two poe statuses, 6
        // and 16 for MAC and bar addresses, 0 and 0 for the rest.
        return name == "box_address" ? AddressBytes(text) : NumberListBytes(text, static_cast<std::size_t>(zeroCount), base);
    }
    if (OneOf(name, {"ambient_light_sensor", "core_temperature", "core_max_temperature", "core1_temperature",
                     "core1_max_temperature", "up_time", "up_time_chip1", "microphone_threshold"})) {
        if (set) {
            AppendBE(out, static_cast<std::uint64_t>(utilities::TextToInt64(text, 10)), 4);
        }
        return out;
    }
    if (name == "time") {
        return set ? Time(text) : out;
    }
    if (name == "real_time_clock") {
        // Without a stored offset the clock shows the current time. MakeRealTimeClockBytes returns
        // eight bytes on each of its paths, so cutting the reply to seven stays within the vector;
        // the byte left out is the trailing zero.
        const Bytes clock = MakeRealTimeClockBytes(set ? utilities::TextToInt64(text, 10) : 0);
        return Bytes(clock.begin(), clock.begin() + 7);
    }
    if (OneOf(name, {"exposure_compensation_value", "pan_value", "tilt_value", "roll_value", "white_balance_value",
                     "zoom_value", "udp_info"})) {
        if (set) {
            AppendLittleEndian(out, static_cast<std::uint64_t>(utilities::TextToInt64(text, 10)), 8);
        }
        return out;
    }
    if (name == "api_compat_ver") {
        if (mock_.Exists({"state", key}) == 1) {
            AppendLittleEndian(out, static_cast<std::uint32_t>(Int({"state", key, "Ver"})), 2);
            AppendLittleEndian(out, static_cast<std::uint32_t>(Int({"state", key, "CompatVer"})), 2);
        }
        return out;
    }
    if (zoning == 3) {
        return ZoningText(name, key);
    }
    if (zoning == 1) {
        return Contains(name, "zone_definition_index") ? ZoneDefinition(key) : out;
    }
    // The fallback for names that no family claimed: one byte with the low 8 bits of the number,
    // so 300 would be sent as 2C.
    if (zoning == 0 && set) {
        out.push_back(static_cast<std::uint8_t>(utilities::TextToInt(text, 10)));
    }
    return out;
}

}  // namespace

std::vector<std::uint8_t> Mock::BuildConfigReply(const Packet& request) {
    return ReplyBuilder(*this, request).Build();
}

bool IsComponentInfoName(std::string name) {
    return (Contains(name, "bar_") || Contains(name, "pod_")) && Contains(name, "_info");
}

void AppendUint32BigEndian(std::int32_t value, std::vector<std::uint8_t>& bytes) {
    AppendBE(bytes, static_cast<std::uint32_t>(value), 4);
}

ValueLabels CopyPacketMap(const Packet& packet) { return packet.Labels(); }

void StoreReply(camera::Packet& packet, ParseResult result) { packet.SetResult(std::move(result)); }

// The same mapping as the uncalibrated path of ComponentGeometry, so the two must change together:
// "pod_2_info" gives thirdPodInfo. The length test is needed because operator[] does not check the
// index.
std::string BarPodInfoKey(const std::string& name) {
    if (name.size() <= 4) {
        throw std::out_of_range("invalid string position");
    }
    static const char* ordinals[] = {"first", "second", "third", "fourth"};
    const char digit = name[4];
    const std::string ordinal = digit >= '0' && digit <= '3' ? ordinals[digit - '0'] : "first";
    return ordinal + (Contains(name, "bar_") ? "BarInfo" : "PodInfo");
}

bool IsZoneName(const std::string& key) { return Contains(key, "zone") || Contains(key, "zoning"); }

// The offset is the number of seconds by which the mock's clock lags behind the system clock: 3600
// shows one hour earlier, a negative offset a later time. When no date can be formed the result is
// eight zero bytes.
std::vector<std::uint8_t> MakeRealTimeClockBytes(std::int64_t offset) {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    std::int64_t moment = 0;
    std::vector<std::uint8_t> bytes(8, 0);
    if (__builtin_sub_overflow(now, offset, &moment)) {
        return bytes;
    }
    // The clock stops at the last moment that a set of it takes, 9999-12-31 23:59:59 local time:
    // it never runs on into a date that it would refuse back.
    std::tm last{};
    last.tm_year = 9999 - 1900;
    last.tm_mon = 11;
    last.tm_mday = 31;
    last.tm_hour = 23;
    last.tm_min = 59;
    last.tm_sec = 59;
    // Lets mktime decide whether daylight saving time applies at that moment.
    last.tm_isdst = -1;
    const std::time_t lastMoment = std::mktime(&last);
    // mktime reports failure as -1, and taking that for a limit would pull the clock back to just
    // before 1970. In that case no limit is applied.
    if (lastMoment != static_cast<std::time_t>(-1) && moment > lastMoment) {
        moment = lastMoment;
    }
    const auto time = static_cast<std::time_t>(moment);
    std::tm local{};
    if (localtime_r(&time, &local) == nullptr) {
        return bytes;
    }
    const int year = local.tm_year + 1900;
    // The year takes two bytes, low byte first: 2025 is 0x07E9 and gives E9 07. tm_mon counts from
    // 0, hence the added 1.
    bytes = {static_cast<std::uint8_t>(year), static_cast<std::uint8_t>(year >> 8),
             static_cast<std::uint8_t>(local.tm_mon + 1), static_cast<std::uint8_t>(local.tm_mday),
             static_cast<std::uint8_t>(local.tm_hour), static_cast<std::uint8_t>(local.tm_min),
             static_cast<std::uint8_t>(local.tm_sec), 0};
    return bytes;
}

}  // namespace zelkor::protocol::channel
