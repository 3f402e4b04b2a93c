// The rows of the component, link, location, room, version, identity and status properties.

#include "RowCheck.h"

namespace zelkor::test::property {
namespace {

// Checks, row by row, how each property name resolves for a given device kind, build and firmware
// version. A row names the property and the record, then states the outcome: either the access
// with three bytes and optional limits and labels, or a refusal. Many version limits are held by a
// pair of rows, one at the first accepted version and one just below it. The tables go through
// CheckAll, while the last test calls Create and AgentRig directly for a property whose answer
// depends only on the build. The tests share no state, so they can run in any order.
TEST(PropertyRows, ComponentsAndSecondBar) {
    std::vector<Case> cases;
    const char* serials[] = {"QMX_AudioBar_0", "QMX_AudioBar_1", "QMX_AudioBar_2",
                             "QMX_AudioBar_3", "QMX_MicPod_0",   "QMX_MicPod_1"};
    const char* components[] = {"bar_0", "bar_1", "bar_2", "bar_3", "pod_0", "pod_1"};
    const char* identify[] = {"identify_bar_0", "identify_bar_1", "identify_bar_2",
                              "identify_bar_3", "identify_pod_0", "identify_pod_1"};
    // Eleven rows are built for each of the six components, 66 in all. The three arrays are
    // parallel: index 4 pairs "QMX_MicPod_0", "pod_0" and "identify_pod_0", so a new component
    // must go at the same position in each array and the bound 6 must grow with them.
    for (std::uint8_t i = 0; i < 6; ++i) {
        const std::string info = std::string(components[i]) + "_info";
        const std::vector<int> ten{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        // The third byte is the component's index plus one, counted across bars and pods alike:
        // bar_0 gives 1, bar_3 gives 4 and pod_0 gives 5. The sum i + 1 has type int, so the cast
        // turns it back into a byte.
        cases.push_back({serials[i], hub, rel, {0, 0, 0}, Ok("R hidden", {0x08, 0x09, std::uint8_t(i + 1)})});
        cases.push_back({serials[i], hub, mfg, {5, 0, 0}, Ok("R hidden", {0x08, 0x09, std::uint8_t(i + 1)})});
        // The version and build would suit the hub, so the refusal here comes from asking a bar
        // instead.
        cases.push_back({serials[i], bar, rel, {1, 0, 0}, kFw});
        cases.push_back({info, hub, rel, {1, 0, 0}, Ok("RW", {0x08, 0x08, 0x00})});
        // The same property is accepted with ten values, which exercises the writable half of
        // "RW".
        cases.push_back({info, hub, dev, {1, 0, 0}, Ok("RW", {0x08, 0x08, 0x00}), ten});
        // The manufacturing build is refused at the very version that release and development
        // accept, so a newer version does not make up for the build.
        cases.push_back({info, hub, mfg, {1, 0, 0}, kFw});
        cases.push_back({info, hub, rel, {0, 9, 9}, kFw});
        cases.push_back({info + "_calibrated", hub, rel, {1, 0, 0}, Ok("R", {0x08, 0x08, 0x00})});
        // The ten values accepted by the plain info name are refused under the "_calibrated" name,
        // which differs only in being read-only.
        cases.push_back({info + "_calibrated", hub, rel, {1, 0, 0}, kReadOnly, ten});
        cases.push_back({identify[i], hub, rel, {1, 0, 0}, Ok("W", {0x08, 0x08, 0x43}, {1, 1, 1})});
        // This has the same input as the row above. That row states the access and limits, and
        // this one the refusal expected when the write-only property gets no value.
        cases.push_back({identify[i], hub, rel, {1, 0, 0}, kWriteOnly});
    }
    // These 14 rows need no loop because each has its own bytes or limit. Two limits turn on the
    // last version number alone: kbr78 accepts bar_address_secondary at 0.11.196188 but not at
    // 0.11.196187, and identify_bar_led at 1.6.255368 but not at 1.6.255367. On kbr6 the primary
    // and secondary addresses differ in the first byte, 0x10 and 0x11, whereas on kbr78 they
    // differ in the last, 0x01 and 0x02.
    const std::vector<Case> rest{
        {"bar_address_primary", kbr6, rel, {2, 0, 0}, Ok("R", {0x10, 0x03, 0x01})},
        {"bar_address_secondary", kbr6, rel, {2, 0, 0}, Ok("R", {0x11, 0x03, 0x01})},
        {"bar_address_primary", kbr78, rel, {0, 11, 196188}, Ok("R", {0x08, 0x03, 0x01})},
        {"bar_address_secondary", kbr78, dev, {0, 11, 196188}, Ok("R", {0x08, 0x03, 0x02})},
        {"bar_address_secondary", kbr78, dev, {0, 11, 196187}, kFw},
        {"bar_address_primary", kbr6, rel, {1, 9, 9}, kFw},
        {"bar_address_primary", hub, rel, {1, 0, 0}, kFw},
        {"calibrated_second_bar_info", kbr78, rel, {2, 0, 0}, Ok("R", {0x08, 0x08, 0x48})},
        {"calibrated_second_bar_info", kbr78, rel, {1, 9, 9}, kFw},
        {"second_bar_info", kbr78, rel, {2, 0, 0}, Ok("RW", {0x00, 0x00, 0x00})},
        {"second_bar_info", kbr78, mfg, {2, 0, 0}, kFw},
        {"identify_bar_led", kbr78, rel, {1, 6, 255368}, Ok("W", {0x08, 0x08, 0x46}, {1, 1, 1})},
        {"identify_bar_led", kbr78, rel, {1, 6, 255367}, kFw, {1}},
    };
    // The fixed rows follow the generated ones, so a single CheckAll call covers all 80.
    cases.insert(cases.end(), rest.begin(), rest.end());
    CheckAll(cases);
}

// Access can widen with the version, not just appear. On kbr5 usb_speed_mode is "W" at 1.6.3 and
// "RW" at 1.7.0, while kbr78 is still "W" at 1.7.9 and becomes "RW" at 1.8.0.
TEST(PropertyRows, UsbAndSpiLinks) {
    // The label keys 1 and 2 are the same numbers as the ends of the {1, 2, 1} limits used with
    // them below.
    const Labels speeds{{1, "full"}, {2, "high"}};
    // Some refusals of writable properties carry the value 1, as usb_speed_mode does on kbr5 at
    // 1.4.9. With a value present, the write-only refusal cannot apply, so the row pins the
    // firmware refusal. The reverse holds for spi_status: a value on a manufacturing kbr78 meets
    // the read-only refusal, while a release build meets the firmware one.
    CheckAll({
        {"usb_connection_status", hub, rel, {0, 5, 0},
         Ok("R", {0x08, 0x05, 0x15}, {}, {{0, "USB status: disconnected"}, {1, "USB status: connected"}})},
        {"usb_connection_status", hub, rel, {0, 4, 9}, kFw},
        {"usb_connection_status", hub, mfg, {1, 0, 0}, kFw},
        {"usb_speed_mode", kbr5, rel, {1, 6, 3}, Ok("W", {0x05, 0x05, 0x3C}, {1, 2, 1}, speeds)},
        {"usb_speed_mode", kbr5, rel, {1, 6, 3}, kWriteOnly},
        {"usb_speed_mode", kbr5, rel, {1, 7, 0}, Ok("RW", {0x05, 0x05, 0x3C}, {1, 2, 1}, speeds)},
        {"usb_speed_mode", kbr78, rel, {1, 7, 9}, Ok("W", {0x08, 0x08, 0x3C}, {1, 2, 1}, speeds), {2}},
        {"usb_speed_mode", kbr78, dev, {1, 8, 0}, Ok("RW", {0x08, 0x08, 0x3C}, {1, 2, 1}, speeds)},
        {"usb_speed_mode", kbr5, rel, {2, 0, 0}, Ok("RW", {0x05, 0x05, 0x3C}, {1, 2, 1}, speeds)},
        {"usb_speed_mode", kbr78, rel, {2, 0, 0}, Ok("RW", {0x08, 0x08, 0x3C}, {1, 2, 1}, speeds)},
        {"usb_speed_mode", kbr5, rel, {1, 4, 9}, kFw, {1}},
        {"usb_speed_mode", kbr78, mfg, {2, 0, 0}, kFw},
        {"usb_reset", kbr78, mfg, {1, 0, 0}, Ok("W", {0x07, 0x07, 0x27}, {1, 1, 1})},
        {"usb_reset", hub, mfg, {1, 0, 0}, Ok("W", {0x07, 0x01, 0x02}, {1, 1, 1})},
        {"usb_reset", hub, rel, {1, 0, 0}, kFw, {1}},
        {"spi_status", kbr78, mfg, {1, 0, 0}, Ok("R", {0x07, 0x07, 0xB3})},
        {"spi_status", kbr78, mfg, {1, 0, 0}, kReadOnly, {1}},
        {"spi_status", kbr78, rel, {1, 0, 0}, kFw},
    });
}

// Version parts must compare as numbers: kbr78 accepts location_information at 0.10.0 and refuses
// it at 0.9.9, an order that comparing text would reverse.
TEST(PropertyRows, LocationAndGeometry) {
    // Refusals at 9.0.0 use a version far above the limits in this table, which shows that the
    // device kind is what rules the property out. The geometry_info refusal works the same way,
    // since the hub is asked at exactly the version kbr78 accepts.
    CheckAll({
        {"location_information", kbr5, rel, {9, 0, 0}, kFw},
        {"location_information", kbr6, rel, {2, 0, 0}, Ok("R", {0x02, 0x01, 0x09})},
        {"location_information", kbr78, rel, {0, 10, 0}, Ok("R", {0x08, 0x08, 0x09})},
        {"location_information", kbr78, rel, {0, 9, 9}, kFw},
        {"location_information", kbr78, rel, {1, 0, 0}, kReadOnly, {1}},
        {"location_infoext", kbr5, rel, {9, 0, 0}, kFw},
        {"location_infoext", kbr6, rel, {9, 0, 0}, kFw},
        {"location_infoext", kbr78, rel, {1, 1, 206439}, Ok("R", {0x08, 0x08, 0x19})},
        {"location_infoext", kbr78, rel, {1, 1, 206438}, kFw},
        {"location_infoext", hub, dev, {1, 0, 0}, Ok("R", {0x08, 0x08, 0x00})},
        {"location_info_tdoa", kbr78, rel, {2, 0, 0}, Ok("R", {0x08, 0x08, 0x16})},
        {"location_info_tdoa", kbr78, rel, {1, 9, 0}, kFw},
        {"geometry_info", kbr78, rel, {1, 1, 206439}, Ok("R", {0x08, 0x08, 0x18})},
        {"geometry_info", hub, rel, {1, 1, 206439}, kFw},
        {"qmx_geometry_info", hub, rel, {1, 0, 0}, Ok("R", {0x08, 0x08, 0x00})},
        {"qmx_geometry_info", hub, mfg, {1, 0, 0}, kFw},
    });
}

TEST(PropertyRows, RoomDimensionsAndCalibration) {
    // The values include negatives and numbers above 255, so they would not survive being cut down
    // to single unsigned bytes.
    const std::vector<int> ten{-1500, 1500, 0, 4000, -1000, 1500, 250, 3000, 500, 2};
    // The three sensor names are accepted only with the manufacturing build here, and the device
    // matters as well: accel_temp is accepted on a pod and refused on a hub with the same build
    // and version. The room_dimensions row on kbr78 expects three zero bytes, unlike
    // room_dimensions_internal, so the two names are not interchangeable.
    CheckAll({
        {"room_dimensions", kbr78, rel, {2, 0, 0}, Ok("RW", {0x00, 0x00, 0x00}, {0, 0, 1})},
        {"room_dimensions", kbr78, rel, {1, 9, 9}, kFw},
        {"room_dimensions_internal", kbr78, rel, {2, 0, 0}, Ok("RW hidden", {0x08, 0x08, 0x17})},
        {"room_dimensions_internal", kbr78, dev, {2, 0, 0}, Ok("RW hidden", {0x08, 0x08, 0x17}), ten, 4},
        {"room_dimensions_internal", hub, rel, {2, 0, 0}, kFw},
        {"qmx_room_dimensions", hub, rel, {1, 0, 0}, Ok("RW", {0x08, 0x08, 0x00}, {0, 1, 1})},
        {"qmx_room_dimensions", hub, rel, {0, 9, 0}, kFw},
        {"fast_calibration", kbr5, rel, {1, 0, 0}, Ok("W", {0x05, 0x05, 0x0A}, {1, 1, 1})},
        {"fast_calibration", kbr6, rel, {2, 0, 0}, Ok("W", {0x10, 0x03, 0x02}, {1, 1, 1})},
        {"fast_calibration", kbr78, rel, {0, 9, 0}, Ok("W", {0x08, 0x08, 0x0A}, {1, 1, 1})},
        {"fast_calibration", kbr78, rel, {0, 9, 0}, kWriteOnly},
        {"accel_position", bar, mfg, {1, 0, 0}, Ok("R", {0x07, 0x07, 0x12})},
        {"accel_temp", pod, mfg, {1, 0, 0}, Ok("R", {0x07, 0x07, 0x11})},
        {"mag_position", bar, mfg, {1, 0, 0}, Ok("R", {0x07, 0x07, 0x13})},
        {"mag_position", bar, rel, {1, 0, 0}, kFw},
        {"accel_temp", hub, mfg, {1, 0, 0}, kFw},
    });
}

TEST(PropertyRows, FirmwareVersions) {
    // The first two bytes follow the build on some devices only. kbr5 goes from 0x05 to 0x04 for
    // manufacturing and kbr78 from 0x08 to 0x07, but kbr6 keeps 0x02, 0x01. The "_chip1" byte
    // cannot be computed from the plain one either: firmware goes from 0x01 to 0x81, which adds
    // 0x80, yet the bootloader goes from 0x1C to 0x95. Build 3 is refused even at a version that
    // suits the other three.
    CheckAll({
        {"firmware_version", kbr5, rel, {0, 0, 0}, Ok("R", {0x05, 0x05, 0x01})},
        {"firmware_version", kbr5, mfg, {0, 0, 0}, Ok("R", {0x04, 0x04, 0x01})},
        {"firmware_version", kbr6, mfg, {0, 0, 0}, Ok("R", {0x02, 0x01, 0x01})},
        {"firmware_version", kbr78, dev, {0, 0, 0}, Ok("R", {0x08, 0x08, 0x01})},
        {"firmware_version", kbr78, mfg, {0, 0, 0}, Ok("R", {0x07, 0x07, 0x01})},
        {"firmware_version", hub, rel, {0, 0, 0}, Ok("R", {0x08, 0x00, 0x01})},
        {"firmware_version", bar, mfg, {0, 0, 0}, Ok("R", {0x07, 0x00, 0x01})},
        {"firmware_version", pod, dev, {0, 0, 0}, Ok("R", {0x08, 0x00, 0x01})},
        {"firmware_version", uvc, rel, {0, 0, 0}, kFw},
        {"firmware_version", kbr78, 3, {0, 0, 0}, kFw},
        {"firmware_version", kbr78, rel, {0, 0, 0}, kReadOnly, {1}},
        {"firmware_version_chip1", kbr78, mfg, {0, 0, 0}, Ok("R", {0x07, 0x07, 0x81})},
        {"firmware_version_chip1", hub, mfg, {0, 0, 0}, Ok("R", {0x07, 0x00, 0x01})},
        {"firmware_version_chip1", hub, rel, {9, 0, 0}, kFw},
        {"boot02_firmware_version", kbr5, rel, {1, 3, 0}, Ok("R", {0x05, 0x05, 0x35})},
        {"boot02_firmware_version", kbr5, rel, {1, 2, 9}, kFw},
        {"boot02_firmware_version", kbr5, mfg, {1, 2, 9}, Ok("R", {0x04, 0x04, 0x1E})},
        {"boot02_firmware_version", kbr78, rel, {0, 9, 0}, Ok("R", {0x08, 0x08, 0x35})},
        {"boot02_firmware_version", kbr78, rel, {0, 8, 0}, kFw},
        {"boot02_firmware_version", kbr78, mfg, {0, 7, 0}, Ok("R", {0x07, 0x07, 0x1E})},
        {"boot02_firmware_version", kbr78, mfg, {0, 6, 9}, kFw},
        {"boot03_firmware_version", kbr5, dev, {1, 3, 0}, Ok("R", {0x05, 0x05, 0x36})},
        {"boot03_firmware_version", kbr5, mfg, {0, 0, 0}, Ok("R", {0x04, 0x04, 0x1F})},
        {"boot03_firmware_version", kbr78, rel, {0, 9, 0}, Ok("R", {0x08, 0x08, 0x36})},
        {"boot03_firmware_version", kbr78, mfg, {0, 7, 0}, Ok("R", {0x07, 0x07, 0x1F})},
        {"bootloader_version", kbr5, rel, {1, 2, 0}, Ok("R", {0x05, 0x05, 0x33})},
        {"bootloader_version", kbr5, rel, {1, 1, 9}, kFw},
        {"bootloader_version", kbr5, mfg, {0, 0, 0}, Ok("R", {0x04, 0x04, 0x1C})},
        {"bootloader_version", kbr78, rel, {0, 0, 0}, Ok("R", {0x08, 0x08, 0x33})},
        {"bootloader_version", kbr78, mfg, {0, 0, 0}, Ok("R", {0x07, 0x07, 0x1C})},
        {"bootloader_version_chip1", kbr78, mfg, {0, 0, 0}, Ok("R", {0x07, 0x07, 0x95})},
        {"bootloader_version_chip1", kbr78, dev, {0, 0, 0}, kFw},
        {"recovery_firmware_version", kbr5, rel, {1, 0, 0}, Ok("R", {0x05, 0x05, 0x34})},
        {"recovery_firmware_version", kbr5, mfg, {0, 0, 0}, Ok("R", {0x04, 0x04, 0x1D})},
        {"recovery_firmware_version", kbr78, rel, {0, 9, 0}, Ok("R", {0x08, 0x08, 0x34})},
        {"recovery_firmware_version", kbr78, mfg, {0, 9, 0}, Ok("R", {0x07, 0x07, 0x1D})},
        {"recovery_firmware_version", kbr78, mfg, {0, 8, 9}, kFw},
    });
}

// The same name can change access with the build: serial_number on a pod is read-only for release
// and "RW" for manufacturing, with other bytes too. On kbr5 and kbr78 it stays "R" in both, and
// writing goes through the separate write-only name new_serial_number, shown here on kbr78.
TEST(PropertyRows, Identity) {
    // The parentheses matter: they make fifteen elements equal to 'A', whereas braces would make a
    // vector of just two, 15 and the code of 'A'.
    const std::vector<int> fifteen(15, 'A');
    const std::vector<int> nineteen(19, 'B');
    // All six bytes differ, so a swapped or repeated byte changes the sequence.
    const std::vector<int> address{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
    // For box_address, kbr78 needs 0.9.0 in release but has no minimum in manufacturing, where the
    // bytes change to 0x07, 0x07, 0xB2. On kbr6 both builds use the same bytes.
    CheckAll({
        {"serial_number", kbr5, rel, {0, 0, 0}, Ok("R", {0x05, 0x05, 0x0B})},
        {"serial_number", kbr5, mfg, {0, 0, 0}, Ok("R", {0x04, 0x04, 0x17})},
        {"serial_number", kbr5, mfg, {0, 0, 0}, kReadOnly, fifteen},
        {"serial_number", kbr78, dev, {0, 0, 0}, Ok("R", {0x08, 0x08, 0x0B})},
        {"serial_number", kbr78, mfg, {0, 0, 0}, Ok("R", {0x07, 0x07, 0x17})},
        {"serial_number", hub, rel, {0, 5, 0}, Ok("R", {0x08, 0x00, 0x02})},
        {"serial_number", bar, rel, {0, 4, 9}, kFw},
        {"serial_number", pod, rel, {0, 5, 0}, kReadOnly, fifteen},
        {"serial_number", pod, mfg, {0, 0, 0}, Ok("RW", {0x07, 0x07, 0x02})},
        {"serial_number", hub, mfg, {0, 0, 0}, Ok("RW", {0x07, 0x07, 0x02}), fifteen},
        {"serial_number", kbr6, rel, {9, 0, 0}, kFw},
        {"board_serial_number", hub, mfg, {0, 0, 0}, Ok("RW", {0x07, 0x07, 0x01}), nineteen},
        {"board_serial_number", bar, rel, {1, 0, 0}, kFw},
        {"new_serial_number", kbr78, mfg, {0, 0, 0}, Ok("W", {0x07, 0x07, 0x0C}, {1, 1, 1}), fifteen},
        {"new_serial_number", kbr78, mfg, {0, 0, 0}, kWriteOnly},
        {"box_address", kbr6, rel, {1, 0, 0}, Ok("R", {0x02, 0x02, 0x01})},
        {"box_address", kbr6, mfg, {1, 0, 0}, Ok("R", {0x02, 0x02, 0x01})},
        {"box_address", kbr6, rel, {0, 9, 9}, kFw},
        {"box_address", kbr78, rel, {0, 9, 0}, Ok("R", {0x08, 0x02, 0x01})},
        {"box_address", kbr78, rel, {0, 8, 9}, kFw},
        {"box_address", kbr78, mfg, {0, 0, 0}, Ok("R", {0x07, 0x07, 0xB2})},
        {"mac_address", bar, mfg, {0, 0, 0}, Ok("RW", {0x07, 0x07, 0x03})},
        {"mac_address", hub, mfg, {0, 0, 0}, Ok("RW", {0x07, 0x07, 0x03}), address},
        {"mac_address", hub, rel, {0, 0, 0}, kFw},
        {"new_box_address", kbr78, mfg, {0, 0, 0}, Ok("W", {0x07, 0x07, 0x0D}, {1, 1, 1}), address},
        {"hw_revision", kbr5, rel, {1, 0, 0}, Ok("R", {0x05, 0x05, 0x0D})},
        {"hw_revision", kbr5, rel, {0, 9, 0}, kFw},
        {"hw_revision", kbr5, mfg, {0, 9, 0}, Ok("R", {0x04, 0x04, 0x0B})},
        {"hw_revision", kbr78, rel, {0, 0, 0}, Ok("R", {0x08, 0x08, 0x0D})},
        {"hw_revision", kbr78, mfg, {0, 0, 0}, Ok("R", {0x07, 0x07, 0x0B})},
        {"hw_revision", hub, rel, {1, 0, 0}, Ok("R", {0x08, 0x00, 0x04})},
        {"hw_revision", hub, dev, {0, 9, 0}, kFw},
        {"hw_revision", hub, mfg, {0, 9, 0}, Ok("R", {0x07, 0x00, 0x04})},
        {"hw_revision", bar, rel, {0, 0, 0}, Ok("R", {0x07, 0x00, 0x04})},
        {"hw_revision", pod, mfg, {0, 0, 0}, Ok("R", {0x07, 0x00, 0x04})},
        {"hw_revision_chip1", kbr78, mfg, {0, 0, 0}, Ok("R", {0x07, 0x07, 0x8B})},
        {"hw_revision_chip1", hub, mfg, {0, 0, 0}, Ok("R", {0x07, 0x00, 0x04})},
        {"hw_revision_chip1", hub, rel, {0, 0, 0}, kFw},
        {"primary_chip_id", kbr78, mfg, {0, 0, 0}, Ok("R", {0x07, 0x07, 0x28})},
        {"secondary_chip_id", kbr78, mfg, {0, 0, 0}, Ok("R", {0x07, 0x07, 0xA8})},
        {"secondary_chip_id", kbr78, rel, {0, 0, 0}, kFw},
        {"api_compat_ver", hub, rel, {0, 4, 0}, Ok("R hidden", {0x07, 0x00, 0x03})},
        {"api_compat_ver", hub, mfg, {0, 4, 0}, Ok("R hidden", {0x07, 0x00, 0x03})},
        {"api_compat_ver", hub, rel, {0, 3, 9}, kFw},
    });
}

TEST(PropertyRows, StatusErrorsBootImageAndClocks) {
    // The keys run from 0 to 4 without a gap and match the {0, 4, 1} limits of the hub rows.
    const Labels hubImages{{0, "SystemImage"}, {1, "App1Image"}, {2, "App2Image"}, {3, "MfgImage"}, {4, "RecoveryImage"}};
    // The keys skip 4 and 6, so the labels do not cover every number within the manufacturing
    // limits of 1 to 7. The release row uses the same table with limits of 1 to 3, which leaves F5
    // and F7 outside them.
    const Labels barImages{{1, "F1"}, {2, "F2"}, {3, "F3"}, {5, "F5"}, {7, "F7"}};
    // Cases are filled by position, so the empty braces before a final 3 or 4 hold the place of
    // the values. With that number the hub accepts device_status at 0.1.0, although 0.9.0 without
    // it is refused, so the version alone does not decide those rows. The limits do not bound
    // every value written: time has {1, 1, 1} and still accepts 2, 23, 59, 59.
    CheckAll({
        {"device_status", kbr78, rel, {0, 10, 0}, Ok("R", {0x08, 0x80, 0x00})},
        {"device_status", kbr78, rel, {0, 9, 9}, kFw},
        {"device_status", kbr78, mfg, {1, 0, 0}, kFw},
        {"device_status", hub, rel, {1, 0, 0}, Ok("R", {0x08, 0x80, 0x00})},
        {"device_status", hub, rel, {0, 9, 0}, kFw},
        {"device_status", hub, rel, {0, 1, 0}, Ok("R", {0x08, 0x80, 0x00}), {}, 3},
        {"device_status", hub, dev, {0, 1, 0}, Ok("R", {0x08, 0x80, 0x00}), {}, 4},
        {"sticky_errors", hub, rel, {0, 0, 0}, Ok("RW hidden", {0x00, 0x05, 0x00})},
        {"sticky_errors", bar, mfg, {0, 0, 0}, Ok("RW hidden", {0x00, 0x05, 0x00}), {1, 0x12, 0x34}},
        {"sticky_errors", kbr78, rel, {0, 0, 0}, kFw},
        {"active_boot_image", kbr5, rel, {1, 0, 0}, Ok("R", {0x05, 0x05, 0x32}, {1, 3, 1})},
        {"active_boot_image", kbr5, mfg, {0, 0, 0}, Ok("R", {0x04, 0x04, 0x1B}, {1, 3, 1})},
        {"active_boot_image", bar, rel, {1, 0, 0}, Ok("R", {0x05, 0x05, 0x32}, {1, 3, 1})},
        {"active_boot_image", pod, dev, {0, 9, 0}, kFw},
        {"active_boot_image", kbr78, rel, {0, 0, 0}, Ok("R", {0x08, 0x08, 0x32}, {1, 3, 1}, barImages)},
        {"active_boot_image", kbr78, mfg, {0, 0, 0}, Ok("R", {0x07, 0x07, 0x1B}, {1, 7, 1}, barImages)},
        {"active_boot_image", hub, rel, {0, 4, 0}, Ok("R hidden", {0x08, 0x01, 0x09}, {0, 4, 1}, hubImages)},
        {"active_boot_image", hub, mfg, {0, 4, 0}, Ok("R", {0x08, 0x01, 0x09}, {0, 4, 1}, hubImages)},
        {"active_boot_image", hub, mfg, {0, 3, 9}, kFw},
        {"active_boot_image", uvc, rel, {0, 0, 0}, kFw},
        {"active_boot_image", kbr78, rel, {0, 0, 0}, kReadOnly, {1}},
        {"up_time", kbr5, rel, {1, 0, 0}, Ok("R", {0x05, 0x05, 0x1D})},
        {"up_time", kbr5, mfg, {0, 0, 0}, Ok("R", {0x04, 0x04, 0x19})},
        {"up_time", kbr6, rel, {2, 5, 0}, Ok("R", {0x02, 0x01, 0x1D})},
        {"up_time", kbr6, rel, {2, 4, 9}, kFw},
        {"up_time", kbr78, rel, {0, 0, 0}, Ok("R", {0x08, 0x08, 0x1D})},
        {"up_time", kbr78, mfg, {0, 0, 0}, Ok("R", {0x07, 0x07, 0x19})},
        {"up_time_chip1", kbr78, mfg, {0, 0, 0}, Ok("R", {0x07, 0x07, 0x99})},
        {"up_time_chip1", kbr78, rel, {0, 0, 0}, kFw},
        {"real_time_clock", hub, rel, {0, 0, 0}, Ok("RW hidden", {0x08, 0x00, 0x05})},
        {"real_time_clock", hub, mfg, {0, 0, 0}, Ok("RW", {0x08, 0x00, 0x05}), {2024, 12, 31, 23, 59, 59}},
        {"real_time_clock", bar, mfg, {0, 0, 0}, kFw},
        {"time", kbr5, rel, {1, 0, 0}, Ok("RW", {0x05, 0x06, 0x03}, {1, 1, 1})},
        {"time", kbr5, rel, {1, 0, 0}, Ok("RW", {0x05, 0x06, 0x03}, {1, 1, 1}), {2, 23, 59, 59}},
        {"time", kbr5, mfg, {1, 0, 0}, kFw},
        {"time", kbr5, rel, {0, 9, 9}, kFw},
    });
}

// Creating "fw_build_type" never fails, whatever the record; a value is refused by the setter's
// not-writable text. It answers without a request.
TEST(PropertyRows, FirmwareBuildTypeForEveryRecord) {
    // Builds 3 and 7 have no name of their own and map to an empty text, which is still a
    // successful answer and not an error.
    const std::vector<std::pair<int, std::string>> texts{
        {0, "release"}, {1, "development"}, {2, "manufacturing"}, {3, ""}, {7, ""}};
    // Nine kinds times five builds give 45 combinations, all at version 0.0.0, so neither the kind
    // nor a low version may cause a refusal.
    for (int kind = 0; kind <= 8; ++kind) {
        for (const auto& [build, text] : texts) {
            // The failure message would otherwise not tell which pass failed; with this it shows,
            // for instance, "kind 4 build 7".
            SCOPED_TRACE("kind " + std::to_string(kind) + " build " + std::to_string(build));
            auto made = Create("fw_build_type", Record(kind, build, {0, 0, 0}),
                               std::make_shared<ScriptedFacade>(0));
            // This must stop the test rather than just record a failure, because the next lines
            // dereference the command. A failure also skips the remaining combinations.
            ASSERT_TRUE(made.command) << made.refusal;
            EXPECT_TRUE(made.command->IsReadable());
            EXPECT_FALSE(made.command->IsWritable());
            // The same record with a value must be refused, and the whole text is compared, so any
            // change to the wording breaks this check.
            auto refused = Create("fw_build_type", Record(kind, build, {0, 0, 0}),
                                  std::make_shared<ScriptedFacade>(0), {1});
            EXPECT_EQ(refused.refusal, "UnsupportedCommandException: this command is read-only.");

            // A new rig for each pass keeps the write count checked at the end limited to this one
            // run.
            AgentRig rig(kind, build, {0, 0, 0}, 0, false);
            // The mode is set before Run so that it already applies when the property is asked
            // for.
            rig.facade->SetMode(ScriptedFacade::Mode::kSilent);
            auto response = rig.Run("fw_build_type");
            ASSERT_TRUE(response);
            EXPECT_EQ(response->statusName, "Success");
            EXPECT_EQ(response->payloadKind, 0);
            EXPECT_EQ(response->valueText, text);
            // Together with the successful status above, a count of zero shows that the text was
            // produced without writing to the device.
            EXPECT_EQ(rig.facade->WriteCount(), 0u);
        }
    }
}

}  // namespace
}  // namespace zelkor::test::property
