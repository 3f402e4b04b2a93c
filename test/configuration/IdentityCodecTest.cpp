// Own setters and reply decoders of the component, link, location, room, version, identity and
// status properties, as tables of exact cases at the record's length, one byte short and one
// long; and the behaviour these properties show through the agent.

#include <climits>
#include <mutex>

#include "PropertySupport.h"
#include "Utilities/BoundedTypes/BoundedValueException.h"
#include "Utilities/Time.h"
#include "configuration/Components.h"
#include "configuration/Identity.h"
#include "configuration/Versions.h"

namespace zelkor::test::property::identity_codec {
namespace {

namespace timing = utilities::timing;

// Checks byte layouts, value ranges and refusal texts against literal cases. Decoder tests hand
// reply bytes to a named property and read the part of the response that belongs to its payload
// kind; a fixed-size record of a refused length keeps its payload kind but leaves the fields at
// zero. Setter tests build a command from values and compare its payload or the refusal text.
// Agent tests use a rig with a scripted reply and look at the sent request, the waits or the
// decoded result. Sequence makes bytes equal to their own offsets, so a decoded number shows where
// it was read.
Bytes Sequence(std::size_t length) {
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i);
    }
    return bytes;
}

// The 28-byte component record of the example: x 100, y -100, z 0, orientation 3, mount 1,
// wall fine 5, wall gross 2, ceiling gross 4, accelerometer 7, magnetometer 8.
const Bytes kComponent{0x00, 0x00, 0x00, 0x64, 0xFF, 0xFF, 0xFF, 0x9C, 0x00, 0x00,
                       0x00, 0x00, 0x03, 0x01, 0x00, 0x00, 0x00, 0x05, 0x02, 0x04,
                       0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x08};

// The bar and the calibrated pod answer with the same 28-byte layout, numbers high byte first: x,
// y and z at 0, 4 and 8, single bytes at 12 and 13, the fine wall mount at 14, single bytes at 18
// and 19, then the accelerometer at 20 and the magnetometer at 24.
TEST(IdentityDecoders, ComponentRecords) {
    for (const char* name : {"bar_1_info", "pod_0_info_calibrated"}) {
        SCOPED_TRACE(name);
        auto full = Decode(name, hub, rel, {1, 0, 0}, kComponent);
        EXPECT_EQ(full->payloadKind, 18);
        const auto& c = full->componentGeometry;
        // Compared as one list, so a failure prints all ten fields together. The -100 comes from
        // FF FF FF 9C and shows that the coordinates are signed.
        EXPECT_EQ(std::vector<std::int32_t>({c.x, c.y, c.z, c.orientation_to_bar0, c.mount_type,
                                             c.wall_mount_fine, c.wall_mount_gross,
                                             c.ceiling_mount_gross, c.accelerometer,
                                             c.magnetometer}),
                  (std::vector<std::int32_t>{100, -100, 0, 3, 1, 5, 2, 4, 7, 8}));
        // One byte short cuts the last number, one byte long appends 0x11. Either way the record
        // is refused whole: x stays 0 although its four bytes are intact.
        for (std::size_t length : {std::size_t{27}, std::size_t{29}}) {
            Bytes other = kComponent;
            other.resize(length, 0x11);
            auto made = Decode(name, hub, rel, {1, 0, 0}, other);
            EXPECT_EQ(made->payloadKind, 18);
            EXPECT_EQ(made->componentGeometry.x, 0);
            EXPECT_EQ(made->componentGeometry.magnetometer, 0);
        }
    }
}

// The second-bar and the room record fill the same response structure (payload kind 10), the first
// of them only in part. The hub's room record has a structure of its own (kind 17).
TEST(IdentityDecoders, SecondBarAndRoomRecords) {
    // 13 bytes: bar1 x, y, z and the orientation; the limits read 0.
    const Bytes secondBar{0x00, 0x00, 0x00, 0xFA, 0xFF, 0xFF, 0xFF, 0x38, 0x00, 0x00, 0x01, 0x00, 0x03};
    auto second = Decode("calibrated_second_bar_info", kbr78, rel, {2, 0, 0}, secondBar);
    EXPECT_EQ(second->payloadKind, 10);
    EXPECT_EQ(second->roomDimensions.bar1_x, 250);
    EXPECT_EQ(second->roomDimensions.bar1_y, -200);
    // 00 00 01 00 is 256 with the high byte first; read the other way round it would be 65536.
    EXPECT_EQ(second->roomDimensions.bar1_z, 256);
    EXPECT_EQ(second->roomDimensions.bar1_to_bar0_orientation, 3);
    EXPECT_EQ(second->roomDimensions.x_limit_left, 0);
    // Twelve bytes still hold all three coordinates and lack only the orientation, yet none of
    // them may reach the response.
    for (std::size_t length : {std::size_t{12}, std::size_t{14}}) {
        Bytes other = secondBar;
        other.resize(length, 0x01);
        auto made = Decode("calibrated_second_bar_info", kbr78, rel, {2, 0, 0}, other);
        EXPECT_EQ(made->payloadKind, 10);
        EXPECT_EQ(made->roomDimensions.bar1_x, 0);
    }

    // 37 bytes: the six limits, bar1 x, y, z, then the orientation.
    Bytes room;
    for (std::int32_t v : {-1500, 1500, 0, 4000, -1000, 1500, 250, 3000, 500}) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            // The cast to an unsigned type makes the shift work on the two's complement bits:
            // -1500 goes out as FF FF FA 24, high byte first.
            room.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> shift));
        }
    }
    // The orientation takes a single byte, which brings the nine four-byte numbers to 37 bytes.
    room.push_back(0x03);
    auto full = Decode("room_dimensions_internal", kbr78, rel, {2, 0, 0}, room);
    EXPECT_EQ(full->payloadKind, 10);
    const auto& r = full->roomDimensions;
    EXPECT_EQ(std::vector<std::int32_t>({r.x_limit_left, r.x_limit_right, r.y_limit_near,
                                         r.y_limit_far, r.z_limit_down, r.z_limit_up, r.bar1_x,
                                         r.bar1_y, r.bar1_z, r.bar1_to_bar0_orientation}),
              (std::vector<std::int32_t>{-1500, 1500, 0, 4000, -1000, 1500, 250, 3000, 500, 3}));
    for (std::size_t length : {std::size_t{36}, std::size_t{38}}) {
        Bytes other = room;
        other.resize(length, 0x01);
        auto made = Decode("room_dimensions_internal", kbr78, rel, {2, 0, 0}, other);
        EXPECT_EQ(made->payloadKind, 10);
        EXPECT_EQ(made->roomDimensions.x_limit_left, 0);
    }

    // The first 24 bytes of the room record are its six limits, and that is the whole of the hub's
    // record, so the same bytes serve for both.
    const Bytes qmxRoom(room.begin(), room.begin() + 24);
    auto qmx = Decode("qmx_room_dimensions", hub, rel, {1, 0, 0}, qmxRoom);
    EXPECT_EQ(qmx->payloadKind, 17);
    EXPECT_EQ(qmx->qmxRoomDimensions.x_limit_left, -1500);
    EXPECT_EQ(qmx->qmxRoomDimensions.z_limit_up, 1500);
    // The two wrong lengths are cut from or added to the 24 bytes; at 23 only the last limit is
    // incomplete, but the first one stays 0 as well.
    for (std::size_t length : {std::size_t{23}, std::size_t{25}}) {
        Bytes other = qmxRoom;
        other.resize(length, 0x01);
        auto made = Decode("qmx_room_dimensions", hub, rel, {1, 0, 0}, other);
        EXPECT_EQ(made->payloadKind, 17);
        EXPECT_EQ(made->qmxRoomDimensions.x_limit_left, 0);
    }
}

// The plain location is read low byte first, unlike the component and room records: FE FF FF FF is
// -2 and 64 00 00 00 is 100. The extended and the TDOA record are high byte first again.
TEST(IdentityDecoders, LocationRecords) {
    const Bytes location{0x01, 0x00, 0x00, 0x00, 0xFE, 0xFF, 0xFF, 0xFF,
                         0x00, 0x00, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00};
    // A longer reply is accepted here: the seventeenth byte is ignored and the four numbers come
    // out the same. The other records of this test insist on their exact length.
    for (std::size_t length : {std::size_t{16}, std::size_t{17}}) {
        Bytes reply = location;
        reply.resize(length, 0x77);
        auto r = Decode("location_information", kbr78, rel, {1, 0, 0}, reply);
        EXPECT_EQ(r->payloadKind, 3);
        EXPECT_EQ(std::vector<std::int32_t>({r->location.x, r->location.y, r->location.z, r->location.power}),
                  (std::vector<std::int32_t>{1, -2, 0, 100}));
    }
    // With 15 bytes only the power is incomplete, but x stays 0 too, so nothing is decoded from a
    // short reply.
    auto shortLocation = Decode("location_information", kbr78, rel, {1, 0, 0}, Bytes(location.begin(), location.end() - 1));
    EXPECT_EQ(shortLocation->payloadKind, 3);
    EXPECT_EQ(shortLocation->location.x, 0);

    // x 1, y -1, z 2, smooth 3, raw 4, flags 00 01.
    const Bytes ex{0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0x00, 0x01};
    // One reply length and firmware version with the flags and the x they have to give; both are 0
    // where the length is refused.
    struct ExCase {
        Version version;
        std::size_t length;
        std::uint16_t flags;
        std::int32_t x;
    };
    // The same flag bytes 00 01 read 0x11 on version 1.5.206500 and 0x01 on 1.8.0 and 2.0.0, so
    // bit 0x10 is added for the older firmware. The rows pin one version on the old side and two
    // on the new side, not the exact point of the change.
    for (const auto& c : std::vector<ExCase>{{{1, 5, 206500}, 22, 0x11, 1},
                                             {{1, 8, 0}, 22, 0x01, 1},
                                             {{2, 0, 0}, 22, 0x01, 1},
                                             {{1, 5, 206500}, 21, 0, 0},
                                             {{1, 5, 206500}, 23, 0, 0}}) {
        SCOPED_TRACE(std::to_string(c.version.minor) + " length " + std::to_string(c.length));
        Bytes reply = ex;
        reply.resize(c.length, 0x00);
        auto r = Decode("location_infoext", kbr78, rel, c.version, reply);
        EXPECT_EQ(r->payloadKind, 6);
        EXPECT_EQ(r->locationEx.flags, c.flags);
        EXPECT_EQ(r->locationEx.x, c.x);
        // The other lengths leave the record at zero, so only the 22-byte rows have these fields
        // to compare.
        if (c.length == 22) {
            EXPECT_EQ(r->locationEx.y, -1);
            EXPECT_EQ(r->locationEx.bp_level_raw, 4);
        }
    }
    // The hub keeps the flags as sent, although its version 1.5.0 is lower than the one that gets
    // the added bit above.
    auto hubEx = Decode("location_infoext", hub, rel, {1, 5, 0}, ex);
    EXPECT_EQ(hubEx->locationEx.flags, 0x01);

    // The TDOA record begins with the 22 bytes of the extended one. The ten bytes added next are
    // two signed 32-bit numbers, 5 and -5, and the 16-bit number 0x1234 at offset 30.
    Bytes tdoa = ex;
    for (std::uint8_t b : {0x00, 0x00, 0x00, 0x05, 0xFF, 0xFF, 0xFF, 0xFB, 0x12, 0x34}) {
        tdoa.push_back(b);
    }
    for (int i = 0; i < 16; ++i) {
        // The bytes 0 to 15 form four 32-bit numbers from offset 32 on: the first reads
        // 0x00010203, the last 0x0C0D0E0F.
        tdoa.push_back(static_cast<std::uint8_t>(i));
    }
    tdoa.push_back(0xAB);
    tdoa.push_back(0xCD);
    // 22 + 10 + 16 + 2 = 50. A slip in building the reply stops the test here instead of looking
    // like a decoder error.
    ASSERT_EQ(tdoa.size(), 50u);
    auto t = Decode("location_info_tdoa", kbr78, rel, {2, 0, 0}, tdoa);
    EXPECT_EQ(t->payloadKind, 7);
    EXPECT_EQ(t->locationTdoa.flags, 0x01);
    EXPECT_EQ(t->locationTdoa.tdoa_x, 5);
    EXPECT_EQ(t->locationTdoa.tdoa_y, -5);
    EXPECT_EQ(t->locationTdoa.extra16a, 0x1234);
    EXPECT_EQ(t->locationTdoa.extra32[0], 0x00010203);
    EXPECT_EQ(t->locationTdoa.extra32[3], 0x0C0D0E0F);
    EXPECT_EQ(t->locationTdoa.extra16b, 0xABCD);
    for (std::size_t length : {std::size_t{49}, std::size_t{51}}) {
        Bytes other = tdoa;
        other.resize(length, 0x01);
        auto made = Decode("location_info_tdoa", kbr78, rel, {2, 0, 0}, other);
        EXPECT_EQ(made->payloadKind, 7);
        EXPECT_EQ(made->locationTdoa.x, 0);
    }
}

// Covers two records: one of twelve signed 32-bit numbers and an orientation byte, 12 * 4 + 1 = 49
// bytes, and the hub's larger one of 191 bytes, which holds a whole mounting record for each
// component.
TEST(IdentityDecoders, GeometryRecords) {
    Bytes geometry;
    for (std::int32_t v = 1; v <= 12; ++v) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            // The numbers are -1 to -12 in wire order, so a decoded value tells its own position:
            // -7 is the seventh number, at offset 24, right after the six limits.
            geometry.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(-v) >> shift));
        }
    }
    geometry.push_back(2);
    auto g = Decode("geometry_info", kbr78, rel, {1, 2, 0}, geometry);
    EXPECT_EQ(g->payloadKind, 8);
    EXPECT_EQ(g->geometry.x_limit_left, -1);
    EXPECT_EQ(g->geometry.z_limit_up, -6);
    EXPECT_EQ(g->geometry.bar0_x, -7);
    EXPECT_EQ(g->geometry.bar1_z, -12);
    EXPECT_EQ(g->geometry.bar1_to_bar0_orientation, 2);
    for (std::size_t length : {std::size_t{48}, std::size_t{50}}) {
        Bytes other = geometry;
        other.resize(length, 0x01);
        auto made = Decode("geometry_info", kbr78, rel, {1, 2, 0}, other);
        EXPECT_EQ(made->payloadKind, 8);
        EXPECT_EQ(made->geometry.x_limit_left, 0);
    }

    // Each byte holds its own offset, so every field shows where it was read from.
    const Bytes qmx = Sequence(191);
    // The six limits take bytes 0 to 23, bar0 takes 27 bytes from 24, and the records from bar1 on
    // start at 51 and take 28 bytes each. So pod1, four records after bar1, starts at 51 + 4 * 28
    // = 163 (0xA3) and ends with the reply at byte 190.
    auto q = Decode("qmx_geometry_info", hub, rel, {1, 0, 0}, qmx);
    EXPECT_EQ(q->payloadKind, 16);
    const auto& r = q->qmxGeometry;
    EXPECT_EQ(r.x_limit_left, 0x00010203);
    EXPECT_EQ(r.z_limit_up, 0x14151617);
    EXPECT_EQ(r.bar0.x, 0x18191A1B);
    EXPECT_EQ(r.bar0.mount_type, 36);
    // bar0 has no orientation byte on the wire, which makes its record one byte shorter: the mount
    // type is at 36 and the gross wall mount follows at 37. The field keeps its zero, while bar1
    // reads its orientation from 64.
    EXPECT_EQ(r.bar0.orientation_to_bar0, 0);
    EXPECT_EQ(r.bar0.wall_mount_gross, 37);
    // Here the fine wall mount comes after the gross one; in the 28-byte component record it comes
    // before it. The two layouts cannot share one reader without regard to this order.
    EXPECT_EQ(r.bar0.wall_mount_fine, 0x26272829);
    EXPECT_EQ(r.bar0.ceiling_mount_gross, 42);
    EXPECT_EQ(r.bar0.magnetometer, 0x2F303132);
    EXPECT_EQ(r.bar1.x, 0x33343536);
    EXPECT_EQ(r.bar1.mount_type, 63);
    EXPECT_EQ(r.bar1.orientation_to_bar0, 64);
    EXPECT_EQ(r.bar1.wall_mount_gross, 65);
    // 0xA3A4A5A6 is above the largest signed 32-bit number, so the expected value is cast to the
    // negative number with the same bits.
    EXPECT_EQ(r.pod1.x, static_cast<std::int32_t>(0xA3A4A5A6));
    EXPECT_EQ(r.pod1.magnetometer, static_cast<std::int32_t>(0xBBBCBDBE));
    for (std::size_t length : {std::size_t{190}, std::size_t{192}}) {
        auto made = Decode("qmx_geometry_info", hub, rel, {1, 0, 0}, Sequence(length));
        EXPECT_EQ(made->payloadKind, 16);
        // Decoding the part that is present would give 0x18191A1B here, so the zero proves that
        // the length is checked first.
        EXPECT_EQ(made->qmxGeometry.bar0.x, 0);
    }
}

// One reply and the response it has to give. The value defaults to 0, so a row that expects a text
// also checks that no number was set beside it.
struct TextCase {
    std::string name;
    int kind;
    int build;
    Version version;
    Bytes reply;
    int payloadKind;
    std::string text;
    std::int32_t value = 0;
};

// The text rows fix what is dropped from a string. Serial numbers lose their spaces and the zeros
// at the end, but the zero inside X 0 Y is kept. An empty reply does not mean the same everywhere:
// QMX_AudioBar_3 gives fifteen zeros, serial_number the failure text. box_address prints its hex
// digits in upper case, mac_address and bar_address_secondary in lower case.
TEST(IdentityDecoders, TextsAndNumbers) {
    // A 16-byte version reply holds major and minor at 4 and 5 and the build in the four bytes up
    // to 9, giving 3.1.7. The row with 15 bytes is read from offset 0 instead: bytes 2 to 5 (00 00
    // 03 01) become the build 769. On kbr6 four bytes are enough and the third is skipped, so 02
    // 05 07 09 is 2.5.9. On kbr5 and kbr78 two bytes are followed by an unsigned 32-bit build, so
    // FF FF FF FE is 4294967294.
    Bytes qmxVersion(16, 0x00);
    qmxVersion[4] = 3;
    qmxVersion[5] = 1;
    qmxVersion[9] = 7;
    // Byte order differs between the rows: api_compat_ver and the year of real_time_clock are low
    // byte first (03 01 is 259, E8 07 is 2024), while up_time is high byte first and signed, so 80
    // 00 00 00 is INT32_MIN. For time, mode 1 is the 12-hour clock: hour 0 shows as 12 AM, hour 12
    // as 12 PM and hour 13 as 01 PM; mode 2 prints 13 as it is.
    const std::vector<TextCase> cases{
        {"QMX_MicPod_0", hub, rel, {1, 0, 0}, {'A', ' ', 'B', ' ', '1', '2', ' ', '3', 0, 0}, 0, "AB123"},
        {"QMX_AudioBar_3", hub, rel, {1, 0, 0}, {}, 0, "000000000000000"},
        {"QMX_AudioBar_3", hub, rel, {1, 0, 0}, {' ', 0, '\t', 0}, 0, ""},
        {"serial_number", kbr78, rel, {1, 0, 0}, {'A', 'B', ' ', '1', '2', ' ', '3', '4', 0, 0}, 0, "AB1234"},
        {"serial_number", kbr78, rel, {1, 0, 0}, {' ', ' ', 0, 0}, 0, ""},
        {"serial_number", kbr78, rel, {1, 0, 0}, {}, 0, "failed to get string"},
        {"board_serial_number", bar, mfg, {1, 0, 0}, {'X', 0, 'Y', ' ', 0}, 0, std::string("X\0Y", 3)},
        {"bar_address_secondary", kbr6, rel, {2, 0, 0}, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, 0, "001a2b3c4d5e"},
        {"bar_address_primary", kbr78, rel, {1, 0, 0}, {}, 0, "failed to get string"},
        {"box_address", kbr78, rel, {1, 0, 0}, {0x00, 0x1a, 0xff}, 0, "001AFF"},
        {"mac_address", hub, mfg, {1, 0, 0}, {0x00, 0x1A, 0xFF}, 0, "001aff"},
        {"mac_address", hub, mfg, {1, 0, 0}, {}, 0, "failed to get string"},
        {"api_compat_ver", hub, rel, {1, 0, 0}, {0x03, 0x00, 0x01, 0x00}, 0, "Ver: 3 CompatVer: 1"},
        {"api_compat_ver", hub, rel, {1, 0, 0}, {0x03, 0x01, 0xFF, 0xFF, 0x09}, 0, "Ver: 259 CompatVer: 65535"},
        {"api_compat_ver", hub, rel, {1, 0, 0}, {0x03, 0x00, 0x01}, 0, "failed to get string"},
        {"hw_revision", hub, rel, {1, 0, 0}, {0x07}, 1, "", 7},
        {"hw_revision", hub, rel, {1, 0, 0}, {}, 1, "", -1},
        {"firmware_version", kbr6, rel, {1, 0, 0}, {0x02, 0x05, 0x07, 0x09}, 0, "2.5.9"},
        {"firmware_version", kbr6, rel, {1, 0, 0}, {0x02, 0x05, 0x07, 0x09, 0x01}, 0, "2.5.9"},
        {"firmware_version", kbr6, rel, {1, 0, 0}, {0x02, 0x05, 0x07}, 0, "failed to get string"},
        {"firmware_version", kbr5, rel, {1, 0, 0}, {0x02, 0x05, 0x00, 0x00, 0x00, 0x09}, 0, "2.5.9"},
        {"firmware_version", kbr5, rel, {1, 0, 0}, {0x02, 0x05, 0x00, 0x00, 0x00}, 0, "failed to get string"},
        {"firmware_version", kbr78, rel, {1, 0, 0}, {0x01, 0x04, 0x00, 0x00, 0x01, 0x2C}, 0, "1.4.300"},
        {"firmware_version", kbr78, rel, {1, 0, 0}, {0x01, 0x04, 0xFF, 0xFF, 0xFF, 0xFE, 0x00}, 0, "1.4.4294967294"},
        {"firmware_version", bar, rel, {1, 0, 0}, qmxVersion, 0, "3.1.7"},
        {"firmware_version", pod, rel, {1, 0, 0}, Bytes(qmxVersion.begin(), qmxVersion.end() - 1), 0, "0.0.769"},
        {"firmware_version", hub, rel, {1, 0, 0}, {}, 0, "failed to get string"},
        {"bootloader_version_chip1", kbr78, mfg, {1, 0, 0}, {0x09, 0x08, 0x00, 0x00, 0x00, 0x07}, 0, "9.8.7"},
        {"usb_connection_status", hub, rel, {1, 0, 0}, {0x01}, 1, "USB status: connected", 1},
        {"usb_connection_status", hub, rel, {1, 0, 0}, {0x00}, 1, "USB status: disconnected", 0},
        {"usb_speed_mode", kbr78, rel, {2, 0, 0}, {0x02}, 1, "high", 2},
        {"spi_status", kbr78, mfg, {1, 0, 0}, {0x01}, 0, "success"},
        {"spi_status", kbr78, mfg, {1, 0, 0}, {0x00, 0x01}, 0, "failure"},
        {"spi_status", kbr78, mfg, {1, 0, 0}, {0x02}, 0, "undefined"},
        {"spi_status", kbr78, mfg, {1, 0, 0}, {}, 1, "", -1},
        {"accel_temp", pod, mfg, {1, 0, 0}, {0x32, 0x33, 0x2E, 0x35}, 0, "23.5"},
        {"mag_position", bar, mfg, {1, 0, 0}, {}, 0, "failed to get string"},
        {"active_boot_image", hub, mfg, {1, 0, 0}, {0x01, 0x09}, 0, "Current image: App1Image; Next image: 9"},
        {"active_boot_image", hub, rel, {1, 0, 0}, {0x04, 0x00, 0x05}, 0, "Current image: RecoveryImage; Next image: SystemImage"},
        {"active_boot_image", hub, rel, {1, 0, 0}, {0x01}, 1, "", -1},
        {"active_boot_image", kbr78, rel, {1, 0, 0}, {0x05}, 1, "F5", 5},
        {"active_boot_image", kbr5, rel, {1, 0, 0}, {0x02}, 1, "", 2},
        {"up_time", kbr78, rel, {1, 0, 0}, {0x00, 0x00, 0x01, 0x00}, 1, "", 256},
        {"up_time", kbr78, rel, {1, 0, 0}, {0x80, 0x00, 0x00, 0x00, 0x01}, 1, "", INT32_MIN},
        {"up_time_chip1", kbr78, mfg, {1, 0, 0}, {0x00, 0x01, 0x00}, 1, "", -1},
        {"real_time_clock", hub, rel, {1, 0, 0}, {0xE8, 0x07, 0x0C, 0x1F, 0x17, 0x3B, 0x3B}, 0, "2024-12-31 23:59:59"},
        {"real_time_clock", hub, rel, {1, 0, 0}, {0xE8, 0x07, 0x03, 0x07, 0x09, 0x05, 0x00}, 0, "2024-03-07 09:05:00"},
        {"real_time_clock", hub, rel, {1, 0, 0}, {0xE8, 0x07, 0x0C, 0x1F, 0x17, 0x3B}, 1, "", -1},
        {"real_time_clock", hub, rel, {1, 0, 0}, {0xE8, 0x07, 0x0C, 0x1F, 0x17, 0x3B, 0x3B, 0x00}, 1, "", -1},
        {"time", kbr5, rel, {1, 0, 0}, {0x01, 0x00, 0x00, 0x00}, 0, "12:00:00 AM"},
        {"time", kbr5, rel, {1, 0, 0}, {0x01, 0x0C, 0x1E, 0x00}, 0, "12:30:00 PM"},
        {"time", kbr5, rel, {1, 0, 0}, {0x01, 0x0D, 0x05, 0x09}, 0, "01:05:09 PM"},
        {"time", kbr5, rel, {1, 0, 0}, {0x02, 0x0D, 0x05, 0x3B}, 0, "13:05:59"},
        {"time", kbr5, rel, {1, 0, 0}, {0x01, 0x0D, 0x05}, 0, "failed to get time data"},
        {"time", kbr5, rel, {1, 0, 0}, {0x01, 0x0D, 0x05, 0x09, 0x00}, 0, "failed to get time data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " reply of " + std::to_string(c.reply.size()) + " bytes");
        auto r = Decode(c.name, c.kind, c.build, c.version, c.reply);
        // A reply that cannot be decoded ends in one of two ways: kind 0 with a failure text, as
        // for firmware_version, or kind 1 with the value -1 and no text, as for up_time_chip1. The
        // kind has to be checked along with the text to tell them apart.
        EXPECT_EQ(r->payloadKind, c.payloadKind);
        // The comparison covers the full length of the string, zeros included. This is why the
        // expected text with a zero inside is built with an explicit length of 3.
        EXPECT_EQ(r->valueText, c.text);
        EXPECT_EQ(r->value, c.value);
    }
}

// Calls the version formatter directly with a product-kind number. Kind 3 needs three bytes and
// fails with two. Kinds 4 and 8 give an empty text for six bytes, while an empty reply gives the
// failure text even for kind 4.
TEST(IdentityDecoders, VersionTextByProductKind) {
    const std::vector<std::tuple<int, Bytes, std::string>> cases{
        {3, {0x04, 0x02, 0x01}, "4.2.1"},
        {3, {0x04, 0x02}, "failed to get string"},
        {4, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, ""},
        {8, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, ""},
        {4, {}, "failed to get string"},
    };
    for (const auto& [kind, bytes, text] : cases) {
        EXPECT_EQ(device::configuration::VersionText(kind, bytes), text) << kind;
    }
}

// Two replies that are not plain numbers or texts: a status block of exactly 16 raw bytes, and an
// error word that is sent packed, with only its marked bytes present.
TEST(IdentityDecoders, StatusBlockAndStickyErrors) {
    const Bytes block = Sequence(16);
    auto full = Decode("device_status", kbr78, rel, {1, 0, 0}, block);
    EXPECT_EQ(full->payloadKind, 5);
    EXPECT_EQ(Bytes(full->hexBytes.begin(), full->hexBytes.end()), block);
    EXPECT_EQ(full->valueText, "");
    for (std::size_t length : {std::size_t{15}, std::size_t{17}}) {
        auto made = Decode("device_status", kbr78, rel, {1, 0, 0}, Sequence(length));
        EXPECT_EQ(made->payloadKind, 5);
        EXPECT_EQ(made->valueText, "failed to get string");
        // Byte 1 is the one to look at: the sequence has 0 at byte 0 in any case, whereas a copied
        // block would show 1 here.
        EXPECT_EQ(made->hexBytes[1], 0);
        EXPECT_EQ(made->replyPayload, Sequence(length));  // kept for the status poll to refuse
    }

    // Byte 0 of the reply is skipped and byte 1 is a mask of the bytes that follow: bit n says
    // that the next data byte belongs in byte n of the 64-bit value. Mask 05 has bits 0 and 2, so
    // 11 goes to byte 0 and 22 to byte 2, which gives 0x220011. Data beyond the mask is ignored,
    // and mask bits without data leave zeros, so FF with 01 02 03 gives 0x030201. Without a mask
    // byte the value is -1.
    const std::vector<std::pair<Bytes, std::int64_t>> sticky{
        {{0x00, 0x05, 0x11, 0x22}, 0x220011},
        {{0x00, 0x05, 0x11, 0x22, 0x33}, 0x220011},
        {{0x00, 0x05, 0x11}, 0x11},
        {{0x00, 0x00, 0xAA}, 0},
        {{0x00, 0xFF, 0x01, 0x02, 0x03}, 0x030201},
        {{0x00, 0x80, 0x7F}, std::int64_t{0x7F} << 56},
        {{0x00, 0x02}, 0},
        {{0x00}, -1},
        {{}, -1},
    };
    for (const auto& [reply, value] : sticky) {
        auto r = Decode("sticky_errors", hub, rel, {1, 0, 0}, reply);
        EXPECT_EQ(r->payloadKind, 2);
        EXPECT_EQ(r->value64, value) << reply.size();
    }
}

// One set and its outcome. The variant tells the two outcomes apart: bytes mean that the command
// was made with this payload, a string is the full text of the refusal.
struct SetCase {
    std::string name;
    int kind;
    int build;
    Version version;
    std::vector<int> values;
    std::variant<Bytes, std::string> expected;
};

// Each row creates a command from integers, as a caller would, and nothing is sent. The rows test
// both ends of the accepted count or range where the property has one, and the texts are compared
// in full.
TEST(IdentitySetters, PayloadsAndRefusals) {
    const std::vector<int> room{-1500, 1500, 0, 4000, -1000, 1500, 250, 3000, 500, 2};
    const Bytes roomBytes{0xFF, 0xFF, 0xFA, 0x24, 0x00, 0x00, 0x05, 0xDC, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x00, 0x0F, 0xA0, 0xFF, 0xFF, 0xFC, 0x18, 0x00, 0x00, 0x05, 0xDC, 0x00, 0x00,
                          0x00, 0xFA, 0x00, 0x00, 0x0B, 0xB8, 0x00, 0x00, 0x01, 0xF4, 0x02};
    // A list of another length than the property takes is refused whole, saying what it takes.
    const auto takes = [](const std::string& name, const std::string& form) {
        return [name, form](std::size_t count) {
            return "ValueFormException: " + name + " takes " + form + ", not " +
                   (count == 1 ? std::string("one value") : "a list of " + std::to_string(count) + " values") + ".";
        };
    };
    const auto roomTakes = takes("room_dimensions_internal",
                                 "ten whole numbers: the room's x left, x right, y near, y far, z down and z "
                                 "up limits, the second bar's x, y and z, and its orientation to the first "
                                 "bar (0 to 255)");
    const auto componentTakes = takes("pod_1_info",
                                      "ten whole numbers: x, y and z, the orientation to the first bar and the "
                                      "mount type (0 to 255 each), the fine wall mount, the gross wall mount and "
                                      "the gross ceiling mount (0 to 255 each), the accelerometer and the "
                                      "magnetometer");
    const auto exactly15 = takes("serial_number", "a text of exactly 15 characters, or their 15 character codes");
    const auto exactly19 = takes("board_serial_number", "a text of exactly 19 characters, or their 19 character codes");
    const auto maximum16 = takes("new_serial_number",
                                 "a text of 1 to 16 printable ASCII characters without spaces, or their "
                                 "character codes (33 to 126)");
    const auto stickyTakes = takes("sticky_errors",
                                   "three whole numbers: 0 to read or another number to set, then the two bytes "
                                   "of the request (0 to 255 each)");
    // The refusal shows the code as the decimal number that was given: 'A' + 256 is reported as
    // 321, not as the 65 of its low byte.
    const auto serialCode = [](int code) {
        return "ValueFormException: new_serial_number takes a text of 1 to 16 printable ASCII characters "
               "without spaces, or their character codes (33 to 126), not a list holding the character "
               "code " + std::to_string(code) + ".";
    };
    const auto addressTakes = [&takes](const std::string& name) {
        return takes(name, "the six bytes of the address: six whole numbers from 0 to 255, or a text such as "
                           "aa:bb:cc:dd:ee:ff");
    };
    // The four-value text is written out instead of built by takes, and the caller supplies the
    // end, either a list of n values or one value.
    const auto fourIntegers = [](const char* values) {
        return "ValueFormException: time takes four whole numbers: the clock mode (1: 12-hour, 2: "
               "24-hour), the hour (0 to 23), the minute and the second (0 to 59), not " +
               std::string(values) + ".";
    };
    const auto clockValues = [](const char* values) {
        return "ValueFormException: real_time_clock takes six whole numbers: the year (1970 to "
               "9999), the month (1 to 12), the day (1 to the days of the month), the hour (0 to "
               "23), the minute and the second (0 to 59), not " +
               std::string(values) + ".";
    };
    // One value less and one more than the ten that the room takes.
    std::vector<int> nine(room.begin(), room.end() - 1);
    std::vector<int> eleven = room;
    eleven.push_back(1);
    const std::vector<int> component{100, -100, 0, 3, 1, 5, 2, 4, 7, 8};
    // Numbers are sent high byte first and signed, so the limit -2 becomes FF FF FF FE.
    // sticky_errors sends only its last two values; the first chooses between reading and setting.
    // The checks of real_time_clock start with the year, so month 13 is reported although the
    // fields after it are out of range too. The last day depends on month and year: 29 February
    // passes in 2024 and is refused in 2100, which is divisible by 100 but not by 400.
    const std::vector<SetCase> cases{
        {"room_dimensions_internal", kbr78, rel, {2, 0, 0}, room, roomBytes},
        {"room_dimensions_internal", kbr78, rel, {2, 0, 0}, nine, roomTakes(9)},
        {"room_dimensions_internal", kbr78, rel, {2, 0, 0}, eleven, roomTakes(11)},
        {"room_dimensions_internal", kbr78, rel, {2, 0, 0}, {5}, roomTakes(1)},
        {"room_dimensions_internal", kbr78, rel, {2, 0, 0}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 256}, Bounded(0, 256, 255)},
        {"qmx_room_dimensions", hub, rel, {1, 0, 0}, {1, 2, 3, 4, 5, -2},
         Bytes{0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5, 0xFF, 0xFF, 0xFF, 0xFE}},
        {"qmx_room_dimensions", hub, rel, {1, 0, 0}, {1, 2, 3, 4, 5},
         takes("qmx_room_dimensions", "six whole numbers: the room's x left, x right, y near, y far, z down and z "
                                      "up limits")(5)},
        {"room_dimensions", kbr78, rel, {2, 0, 0}, {0}, Bytes{0x00}},
        {"room_dimensions", kbr78, rel, {2, 0, 0}, {1}, Bounded(0, 1, 0)},
        {"room_dimensions", kbr78, rel, {2, 0, 0}, {0, 0}, takes("room_dimensions", "one whole number from 0 to 0")(2)},
        {"fast_calibration", kbr78, rel, {1, 0, 0}, {1}, Bytes{0x01}},
        {"fast_calibration", kbr78, rel, {1, 0, 0}, {0}, Bounded(1, 0, 1)},
        {"fast_calibration", kbr78, rel, {1, 0, 0}, {1, 1},
         "ValueFormException: fast_calibration takes one whole number from 1 to 1, not a list of 2 values."},
        {"bar_1_info", hub, rel, {1, 0, 0}, component, kComponent},
        {"pod_1_info", hub, rel, {1, 0, 0}, std::vector<int>(component.begin(), component.end() - 1), componentTakes(9)},
        {"pod_1_info", hub, rel, {1, 0, 0}, {100, -100, 0, 3, 256, 5, 2, 4, 7, 8}, Bounded(0, 256, 255)},
        {"identify_bar_3", hub, rel, {1, 0, 0}, {1}, Bytes{0x01}},
        {"identify_pod_0", hub, rel, {1, 0, 0}, {2}, Bounded(1, 2, 1)},
        {"identify_bar_led", kbr78, rel, {2, 0, 0}, {1}, Bytes{0x01}},
        {"usb_speed_mode", kbr78, rel, {1, 5, 0}, {2}, Bytes{0x02}},
        {"usb_speed_mode", kbr78, rel, {1, 5, 0}, {3}, Bounded(1, 3, 2)},
        {"usb_reset", hub, mfg, {1, 0, 0}, {2}, Bounded(1, 2, 1)},
        {"serial_number", hub, mfg, {1, 0, 0}, std::vector<int>(15, 'S'), Bytes(15, 'S')},
        {"serial_number", hub, mfg, {1, 0, 0}, std::vector<int>(14, 'S'), exactly15(14)},
        {"serial_number", hub, mfg, {1, 0, 0}, std::vector<int>(16, 'S'), exactly15(16)},
        {"serial_number", hub, mfg, {1, 0, 0}, {'S'}, exactly15(1)},
        {"board_serial_number", bar, mfg, {1, 0, 0}, std::vector<int>(19, 0x41), Bytes(19, 0x41)},
        // A character code is a byte: one past it is refused, not stored by its low byte.
        {"board_serial_number", bar, mfg, {1, 0, 0}, std::vector<int>(19, 0x141), Bounded(0, 0x141, 255)},
        {"serial_number", hub, mfg, {1, 0, 0}, {'S', 'S', 'S', 'S', 'S', 'S', 'S', 'S', 'S', 'S', 'S', 'S', 'S', 'S', -1},
         Bounded(0, -1, 255)},
        {"board_serial_number", bar, mfg, {1, 0, 0}, std::vector<int>(18, 'B'), exactly19(18)},
        {"new_serial_number", kbr78, mfg, {1, 0, 0}, std::vector<int>(16, 'N'), Bytes(16, 'N')},
        {"new_serial_number", kbr78, mfg, {1, 0, 0}, {'N'}, Bytes{'N'}},
        {"new_serial_number", kbr78, mfg, {1, 0, 0}, std::vector<int>(17, 'N'), maximum16(17)},
        // The characters of a serial number are printable ASCII: a control character, a space or
        // a code past 126 is refused, not stored by its low byte.
        {"new_serial_number", kbr78, mfg, {1, 0, 0}, {'A', 1}, serialCode(1)},
        {"new_serial_number", kbr78, mfg, {1, 0, 0}, {' '}, serialCode(32)},
        {"new_serial_number", kbr78, mfg, {1, 0, 0}, {-1}, serialCode(-1)},
        {"new_serial_number", kbr78, mfg, {1, 0, 0}, {'A' + 256}, serialCode(321)},
        {"new_serial_number", kbr78, mfg, {1, 0, 0}, {'!', '~'}, Bytes{'!', '~'}},
        {"mac_address", pod, mfg, {1, 0, 0}, {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0xFF}, Bytes{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0xFF}},
        {"mac_address", pod, mfg, {1, 0, 0}, {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x1FF}, Bounded(0, 0x1FF, 255)},
        {"mac_address", pod, mfg, {1, 0, 0}, {1, 2, 3, 4, 5}, addressTakes("mac_address")(5)},
        {"new_box_address", kbr78, mfg, {1, 0, 0}, {1, 2, 3, 4, 5, 6}, Bytes{1, 2, 3, 4, 5, 6}},
        {"new_box_address", kbr78, mfg, {1, 0, 0}, {1, 2, 3, 4, 5, 6, 7}, addressTakes("new_box_address")(7)},
        {"new_box_address", kbr78, mfg, {1, 0, 0}, {1, 2, 3, 4, 5, -1}, Bounded(0, -1, 255)},
        {"sticky_errors", hub, rel, {1, 0, 0}, {1, 0x12, 0x34}, Bytes{0x12, 0x34}},
        {"sticky_errors", hub, rel, {1, 0, 0}, {0, 5, 6}, Bytes{0x05, 0x06}},
        {"sticky_errors", hub, rel, {1, 0, 0}, {0, 5, 6, 7}, stickyTakes(4)},
        {"sticky_errors", hub, rel, {1, 0, 0}, {1}, stickyTakes(1)},
        {"sticky_errors", hub, rel, {1, 0, 0}, {1, 2}, stickyTakes(2)},
        {"sticky_errors", hub, rel, {1, 0, 0}, {1, 0x112, 2}, Bounded(0, 0x112, 255)},
        {"real_time_clock", hub, mfg, {1, 0, 0}, {2024, 12, 31, 23, 59, 59}, Bytes{0xE8, 0x07, 0x0C, 0x1F, 0x17, 0x3B, 0x3B}},
        {"real_time_clock", hub, mfg, {1, 0, 0}, {2024, 2, 29, 0, 0, 0}, Bytes{0xE8, 0x07, 2, 29, 0, 0, 0}},
        {"real_time_clock", hub, mfg, {1, 0, 0}, {2024, 13, 99, 99, 99, 99}, Bounded(1, 13, 12) + " - the month"},
        {"real_time_clock", hub, mfg, {1, 0, 0}, {2100, 2, 29, 0, 0, 0}, Bounded(1, 29, 28) + " - the day"},
        {"real_time_clock", hub, mfg, {1, 0, 0}, {70000, 1, 1, 0, 0, 0}, Bounded(1970, 70000, 9999) + " - the year"},
        {"real_time_clock", hub, mfg, {1, 0, 0}, {2024, 12, 31, 23, 59}, clockValues("a list of 5 values")},
        {"real_time_clock", hub, mfg, {1, 0, 0}, {2024}, clockValues("one value")},
        {"time", kbr5, rel, {1, 0, 0}, {2, 23, 59, 59, 7}, fourIntegers("a list of 5 values")},
        {"time", kbr5, rel, {1, 0, 0}, {1, 0, 0, 0}, Bytes{0x01, 0x00, 0x00, 0x00}},
        {"time", kbr5, rel, {1, 0, 0}, {1, 2, 3}, fourIntegers("a list of 3 values")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " with " + std::to_string(c.values.size()) + " values");
        // Comparing the variants also compares which kind of outcome they hold, so a payload
        // cannot pass for a refusal.
        EXPECT_EQ(SetPayload(c.name, c.kind, c.build, c.version, c.values), c.expected);
    }

    // The time checks run in order: the clock mode, the hour, the minute, the second.
    const std::vector<std::pair<std::vector<int>, std::string>> times{
        {{3, 24, 60, 60}, Bounded(1, 3, 2)},
        {{1, 24, 60, 60}, Bounded(0, 24, 23)},
        {{1, 23, 60, 60}, Bounded(0, 60, 59)},
        {{1, 23, 59, 60}, Bounded(0, 60, 59)},
        {{0, 0, 0, 0}, Bounded(1, 0, 2)},
    };
    for (const auto& [values, prefix] : times) {
        auto made = Create("time", Record(kbr5, rel, {1, 0, 0}), std::make_shared<ScriptedFacade>(0), values);
        EXPECT_FALSE(made.command);
        // Finding the text at position 0, with the search limited to that position, means that the
        // refusal starts with it. The line number after the colon is left open.
        EXPECT_EQ(made.refusal.rfind(prefix + " - BOUNDED_VALUE_ASSERTION at include/Utilities/BoundedTypes/value:", 0), 0u)
            << made.refusal;
    }
}

// Calls the setters of commands that already exist. A property that takes a list or a text has to
// refuse a single integer with its own message, and a text is checked again when it is set this
// way.
TEST(IdentitySetters, SingleValuesAndTexts) {
    using device::configuration::ParseAddressText;
    auto serial = Create("serial_number", Record(hub, mfg, {1, 0, 0}), std::make_shared<ScriptedFacade>(0), std::vector<int>(15, 'S'));
    ASSERT_TRUE(serial.command) << serial.refusal;
    // Turns the outcome of a call into a string, so that refusals and successes can be compared
    // alike: the exception's text, or "accepted" if nothing was thrown.
    const auto refusalOf = [](const std::function<void()>& call) {
        try {
            call();
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string("accepted");
    };
    EXPECT_EQ(refusalOf([&] { serial.command->SetValue(1); }),
              "UnsupportedCommandException: this function requires a string of maximum 15 "
              "characters as its argument. ");
    // Fourteen characters, one short. The message says "exactly", while the one for a single
    // integer above says "maximum".
    EXPECT_EQ(refusalOf([&] { serial.command->SetText("ABCDEFGHIJKLMN"); }),
              "UnsupportedCommandException: this function requires a string of exactly 15 "
              "characters as its argument. ");

    // Created without values, so the command starts out as a read; the text set below still ends
    // up in its payload.
    auto board = Create("board_serial_number", Record(hub, mfg, {1, 0, 0}), std::make_shared<ScriptedFacade>(0));
    ASSERT_TRUE(board.command);
    EXPECT_EQ(refusalOf([&] { board.command->SetValue(1); }),
              "UnsupportedCommandException: this function requires a string of 19 characters as "
              "its argument. ");
    EXPECT_EQ(refusalOf([&] { board.command->SetText("0123456789012345678"); }), "accepted");
    EXPECT_EQ(*board.command->Payload(), Bytes({'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '0',
                                                '1', '2', '3', '4', '5', '6', '7', '8'}));

    auto newBox = Create("new_box_address", Record(kbr78, mfg, {1, 0, 0}), std::make_shared<ScriptedFacade>(0), {1, 2, 3, 4, 5, 6});
    ASSERT_TRUE(newBox.command);
    EXPECT_EQ(refusalOf([&] { newBox.command->SetValue(1); }),
              "UnsupportedCommandException: this function requires a vector of integers as its "
              "argument. ");

    // Shared by all texts that do not have the form of six hex fields; a field with a value
    // outside a byte gets the range message instead.
    const std::string hexText =
        "UnsupportedCommandException: this function requires a hex string of the form "
        "<aa:bb:cc:dd:ee:ff>.";
    // The fields are read leniently: a leading space, a plus sign, 0x or 0X and trailing letters
    // are accepted, so ffzz is FF and +2 is 02. What counts is six fields parted by colons, each
    // starting with a number. 7fffffff is the largest int, so it is read and then refused by its
    // range as 2147483647; 80000000 does not fit an int and is refused for its form. A colon after
    // the sixth field is refused as well.
    const std::vector<std::pair<std::string, std::variant<Bytes, std::string>>> texts{
        {"0a:1b:2c:3d:4e:5f", Bytes{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}},
        {" 0x10:+2:0Xa:ffzz:7:0", Bytes{0x10, 0x02, 0x0A, 0xFF, 0x07, 0x00}},
        // A field is a byte: past 255 (or below 0) it is refused, not cut to its low byte.
        {"1ff:0:0:0:0:0", std::string("BoundedValueException: !(0<=511<=255)")},
        {"10:-1:2:a:ff:7", std::string("BoundedValueException: !(0<=-1<=255)")},
        {"7fffffff:-80000000:0x:0:0:0", std::string("BoundedValueException: !(0<=2147483647<=255)")},
        {"80000000:0:0:0:0:0", hexText},
        {"0a:1b:2c:3d:4e", hexText},
        {"0a:1b:2c:3d:4e:5f:", hexText},
        {"0a-1b-2c-3d-4e-5f", hexText},
        {"<aa:bb:cc:dd:ee:ff>", hexText},
        {"::::: ", hexText},
        {"g:0:0:0:0:0", hexText},
    };
    for (const auto& [textCase, expected] : texts) {
        SCOPED_TRACE(textCase);
        // A lambda cannot capture a structured binding before C++20, so the text is copied into an
        // ordinary variable first.
        const std::string text = textCase;
        // Both address properties have to agree on each text. They are tried on different product
        // kinds, the first on the hub and the second on kbr78.
        for (const char* name : {"mac_address", "new_box_address"}) {
            const int kind = std::string(name) == "mac_address" ? hub : kbr78;
            auto made = Create(name, Record(kind, mfg, {1, 0, 0}), std::make_shared<ScriptedFacade>(0), {1, 2, 3, 4, 5, 6});
            ASSERT_TRUE(made.command) << made.refusal;
            // Creation has already stored the bytes 1 to 6. They are removed so that the payload
            // compared below can only come from SetText.
            made.command->Payload()->clear();
            const std::string outcome = refusalOf([&] { made.command->SetText(text); });
            if (const auto* bytes = std::get_if<Bytes>(&expected)) {
                EXPECT_EQ(outcome, "accepted");
                EXPECT_EQ(*made.command->Payload(), *bytes);
            } else {
                EXPECT_EQ(outcome, std::get<std::string>(expected));
            }
        }
    }
    // The parser reports five fields through an empty result; the exception with the message is
    // raised by the setters.
    EXPECT_FALSE(ParseAddressText("1:2:3:4:5"));
}

// The serial-text and bar-address classes check their index against 0..5 before they are made;
// the factories only pass the indexes that have names.
TEST(IdentitySetters, ComponentIndexOutsideZeroToFive) {
    using device::configuration::BarAddressBase;
    using device::configuration::PodGetterBase;
    const device::command::ResponseCallback ignore = [](std::shared_ptr<Response>) {};
    // Makes fresh arguments for each construction, with a record of a kind and version that suits
    // the class under test; the pair of functions differs only in that record.
    const auto hubArguments = [] {
        return Arguments(Record(hub, rel, {1, 0, 0}), std::make_shared<ScriptedFacade>(0));
    };
    const auto pairArguments = [] {
        return Arguments(Record(kbr6, rel, {2, 0, 0}), std::make_shared<ScriptedFacade>(0));
    };
    // Catches only the range exception for integers. Anything else that is thrown escapes and
    // fails the test, so "created" cannot hide another error.
    const auto outcome = [](const std::function<void()>& make) -> std::string {
        try {
            make();
        } catch (const utilities::BoundedValueException<int>& e) {
            return e.what();
        }
        return "created";
    };
    const std::string where = " - BOUNDED_VALUE_ASSERTION at include/Utilities/BoundedTypes/value:29";
    // The constructor does the check, so a temporary is enough; the cast to void shows that it is
    // dropped on purpose. 6 and -1 lie just outside the range, and the 5 further down is the last
    // index accepted.
    EXPECT_EQ(outcome([&] { (void)PodGetterBase(6, hubArguments(), ignore); }), Bounded(0, 6, 5) + where);
    EXPECT_EQ(outcome([&] { (void)PodGetterBase(-1, hubArguments(), ignore); }), Bounded(0, -1, 5) + where);
    EXPECT_EQ(outcome([&] { (void)BarAddressBase(6, pairArguments(), ignore); }), Bounded(0, 6, 5) + where);
    EXPECT_EQ(outcome([&] { (void)PodGetterBase(5, hubArguments(), ignore); }), "created");
    EXPECT_EQ(outcome([&] { (void)BarAddressBase(5, pairArguments(), ignore); }), "created");
}

// "room_dimensions_internal" takes its ten values as a vector only.
TEST(IdentitySetters, RoomDimensionsRefuseASingleValue) {
    // The ten values are valid, so the command exists and the refusal below comes from SetValue
    // and not from the creation.
    auto made = Create("room_dimensions_internal", Record(kbr78, rel, {2, 0, 0}),
                       std::make_shared<ScriptedFacade>(0),
                       {-1500, 1500, 0, 4000, -1000, 1500, 250, 3000, 500, 2});
    ASSERT_TRUE(made.command) << made.refusal;
    try {
        made.command->SetValue(1);
        // Reached only if SetValue returns. Without this line a missing exception would let the
        // test pass.
        ADD_FAILURE() << "a single value was taken";
    } catch (const device::command::UnsupportedCommandException& e) {
        EXPECT_STREQ(e.what(),
                     "UnsupportedCommandException: this function requires an array of integers "
                     "as its arguments. ");
    }
}

// A value for "spi_status" makes its creation a set of a read-only property. Only a command
// without a request type (source 0) reaches the factory's setter, which raises the class's
// not-writable text; without a value it is a plain get.
TEST(IdentitySetters, SpiStatusTakesNoValue) {
    // Goes to the registry directly, because the source number has to be handed to the arguments:
    // 0 stands for no request type, 1 for a normal caller.
    const auto outcome = [](std::vector<int> values, std::uint8_t source) -> std::string {
        try {
            auto made = Registry().Create(
                "spi_status",
                Arguments(Record(kbr78, mfg, {1, 0, 0}), std::make_shared<ScriptedFacade>(0),
                          std::move(values), source),
                [](std::shared_ptr<Response>) {});
            // The payload tells the two apart: a get leaves it empty. A missing command would be
            // reported as "set" and fail the rows that expect "get".
            return made && made->Payload()->empty() ? "get" : "set";
        } catch (const std::exception& e) {
            return e.what();
        }
    };
    // With a request type the general read-only refusal comes first; with source 0 it is passed
    // over and the class's own text appears.
    EXPECT_EQ(outcome({1}, 1), kReadOnly);
    EXPECT_EQ(outcome({1}, 0), "UnsupportedCommandException: this command is read-only.");
    EXPECT_EQ(outcome({}, 1), "get");
    EXPECT_EQ(outcome({}, 0), "get");
}

// The first value is never sent. A number other than 0 makes the request a set ('='), 0 makes it a
// read ('?'), and in both cases the two remaining values are the payload. Without values it is a
// read with an empty payload. The category and function ids stay the same throughout.
TEST(IdentityAgent, StickyErrorsChooseTheRequestType) {
    struct StickyCase {
        std::vector<int> values;
        char getSet;
        Bytes payload;
    };
    timing::ScopedScale fast(0.01);
    for (const auto& c : std::vector<StickyCase>{{{1, 0x12, 0x34}, '=', {0x12, 0x34}},
                                                 {{0, 5, 6}, '?', {0x05, 0x06}},
                                                 {{}, '?', {}}}) {
        SCOPED_TRACE(c.values.size());
        AgentRig rig(hub, rel, {1, 0, 0}, 0, true);
        // A valid packed reply: mask 01 marks byte 0, which holds 07. The same reply serves for
        // the set and the reads.
        rig.reply = {0x00, 0x01, 0x07};
        auto response = rig.Run("sticky_errors", c.values);
        ASSERT_TRUE(response);
        auto sent = rig.LastSent();
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->getSet, c.getSet);
        EXPECT_EQ(sent->category, 0x05);
        EXPECT_EQ(sent->function, 0x00);
        EXPECT_EQ(sent->payload, c.payload);
    }
}

// A device-pushed message with the ids 05 15 is decoded by "usb_connection_status".
TEST(IdentityAgent, PushedUsbStatusFoundByIds) {
    AgentRig rig(hub, rel, {1, 0, 0}, 0, true);
    auto command = rig.agent.FindCommandByIds(0x05, 0x15);
    ASSERT_TRUE(command);
    EXPECT_EQ(command->Name(), "usb_connection_status");
    // No request was made for a pushed message, so the response is built by hand and given the
    // received bytes before it is decoded.
    auto response = device::command::MakeResponse("Success");
    response->replyPayload = {0x01};
    command->DecodeReply(response);
    EXPECT_EQ(response->value, 1);
    EXPECT_EQ(response->valueText, "USB status: connected");
    // An id pair that no property has gives a null command instead of an error.
    EXPECT_FALSE(rig.agent.FindCommandByIds(0x05, 0x16));

    // The lookup by ids depends on the firmware too: at version 0.4.0 the hub does not offer the
    // property, so the same ids find nothing.
    AgentRig older(hub, rel, {0, 4, 0}, 0, true);
    EXPECT_FALSE(older.agent.FindCommandByIds(0x05, 0x15));
}

// A set of the room dimensions waits 2000 ms before its first read, except over the mock-server
// socket; a get does not.
TEST(IdentityAgent, RoomDimensionsSetWaitsBeforeItsFirstRead) {
    // One transport and value list with the wait expected before the first read: 2000 ms for the
    // delayed set, 1 ms for the others. Transport 4 is the mock-server socket.
    struct WaitCase {
        std::int32_t transport;
        std::vector<int> values;
        long long firstWaitMs;
    };
    const std::vector<int> room{-1500, 1500, 0, 4000, -1000, 1500, 250, 3000, 500, 2};
    // The observer can be called from a thread of the agent, so the list of waits is touched only
    // under this lock.
    std::mutex mutex;
    std::vector<timing::Duration> sleeps;
    timing::ScopedScale fast(0.001);
    // The observer is given the wait as it was requested. The test can therefore look for 2000 ms
    // although the scale of 0.001 makes the real pause about 2 ms.
    timing::SetSleepObserver([&](timing::Duration requested) {
        std::lock_guard<std::mutex> lock(mutex);
        sleeps.push_back(requested);
    });
    for (const auto& c : std::vector<WaitCase>{{0, room, 2000}, {3, room, 2000}, {4, room, 1}, {0, {}, 1}}) {
        SCOPED_TRACE("transport " + std::to_string(c.transport));
        AgentRig rig(kbr78, rel, {2, 0, 0}, c.transport, false);
        // 37 bytes are the exact length of the room record, so the read after the set decodes and
        // the run ends in success.
        rig.reply = Bytes(37, 0);
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Clears the waits of the previous case and of setting up this rig, so that only those
            // of the run below are judged.
            sleeps.clear();
        }
        auto response = rig.Run("room_dimensions_internal", c.values);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->statusName, "Success") << response->message;
        std::lock_guard<std::mutex> lock(mutex);
        bool found = false;
        for (auto d : sleeps) {
            if (d == std::chrono::milliseconds(c.firstWaitMs)) {
                found = true;
            }
            // The two first waits exclude each other: where 1 ms is expected no wait of 2000 ms
            // may occur, and the other way round. Other durations are ignored.
            EXPECT_NE(d, c.firstWaitMs == 1 ? std::chrono::milliseconds(2000) : std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(found);
    }
    // The observer refers to the local mutex and list, so it is removed before they go out of
    // scope.
    timing::SetSleepObserver(nullptr);
}

// The token 1, 1, 2, 2 needs both conditions, the hub and a chip1 property. The rows for kbr78
// show that the name alone is not enough, and the last row shows the same for the hub.
TEST(IdentityAgent, ChipOneCommandsOfTheHubCarryTheToken) {
    const std::vector<std::tuple<std::string, int, std::array<std::uint8_t, 4>>> cases{
        {"firmware_version_chip1", hub, {1, 1, 2, 2}},
        {"hw_revision_chip1", hub, {1, 1, 2, 2}},
        {"firmware_version_chip1", kbr78, {0, 0, 0, 0}},
        {"hw_revision_chip1", kbr78, {0, 0, 0, 0}},
        {"firmware_version", hub, {0, 0, 0, 0}},
    };
    for (const auto& [name, kind, token] : cases) {
        // The command is only created, not sent: the token is already set at this point.
        auto made = Create(name, Record(kind, mfg, {1, 0, 0}), std::make_shared<ScriptedFacade>(0, "pjp"));
        ASSERT_TRUE(made.command) << made.refusal;
        EXPECT_EQ(made.command->Token(), token) << name << " kind " << kind;
    }
}

}  // namespace
}  // namespace zelkor::test::property::identity_codec
