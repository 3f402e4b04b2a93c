/*
 * Packs room limits and a second bar's placement into big-endian payloads, unpacks the matching
 * replies, and describes the calibration and orientation sensor properties. Writing and reading
 * share one layout: SetValues appends the values in the order in which ReadLimits and the decoders
 * pick them up, so a change on one side needs the same change on the other. The sensor properties
 * need no code of their own, as their rows name a shared text decoder. RoomFamily adds every class
 * here to the lists.
 */
#include "configuration/Room.h"

#include "configuration/Codecs.h"

namespace zelkor::device::configuration {

namespace {

constexpr std::size_t kRoomValues = 10;
// Nine 32-bit values and one orientation byte: 9 * 4 + 1 = 37. The QMX form has the six limits
// only: 6 * 4 = 24.
constexpr std::size_t kRoomLength = 37;
constexpr std::size_t kQmxRoomValues = 6;
constexpr std::size_t kQmxRoomLength = 24;

// Reads bytes 0 to 23, so callers check the length first. Both room layouts begin with these six
// limits, which is why they share this. Each word is taken as signed: FF FF FF 38 gives -200.
void ReadLimits(const std::vector<std::uint8_t>& bytes, command::response::Limits& limits) {
    const auto word = [&bytes](std::size_t at) {
        return static_cast<std::int32_t>(codec::ReadBigEndian32(bytes, at));
    };
    limits.x_limit_left = word(0);
    limits.x_limit_right = word(4);
    limits.y_limit_near = word(8);
    limits.y_limit_far = word(12);
    limits.z_limit_down = word(16);
    limits.z_limit_up = word(20);
}

void DecodeRoom(Response& response, const ReplyContext&) {
    response.payloadKind = command::kPayloadRoomDimensions;
    const auto& bytes = response.replyPayload;
    // The payload kind is already set at this point, so a reply of another length still counts as
    // room dimensions, but with the record left as it was.
    if (bytes.size() != kRoomLength) {
        return;
    }
    auto& record = response.roomDimensions;
    ReadLimits(bytes, record);
    record.bar1_x = static_cast<std::int32_t>(codec::ReadBigEndian32(bytes, 24));
    record.bar1_y = static_cast<std::int32_t>(codec::ReadBigEndian32(bytes, 28));
    record.bar1_z = static_cast<std::int32_t>(codec::ReadBigEndian32(bytes, 32));
    record.bar1_to_bar0_orientation = bytes[36];
}

void DecodeQmxRoom(Response& response, const ReplyContext&) {
    response.payloadKind = command::kPayloadQmxRoomDimensions;
    // As in DecodeRoom, a wrong length leaves the record untouched while the kind is already set.
    if (response.replyPayload.size() == kQmxRoomLength) {
        ReadLimits(response.replyPayload, response.qmxRoomDimensions);
    }
}

}  // namespace

// This row has no packet ids, decoder or value counts; those stand in the internal row below,
// which has the same product and firmware floor.
const Row RoomDimensions::kRow{
    .names = {"room_dimensions"},
    .access = Access::kReadWrite,
    .factory = {.apply = Apply::kAllValues},
    .products = {kKbr78},
    .bounds = Range(0, 0),
    .cells = {On({kKbr78}, From(2, 0, 0))},
};
ZELKOR_PLAIN_CONSTRUCTOR(RoomDimensions)

// Left out of the property list: the device writes it through "room_dimensions" and
// "second_bar_info".
const Row RoomDimensionsInternal::kRow{
    .names = {"room_dimensions_internal"},
    .access = Access::kReadWrite,
    .hidden = true,
    .decoder = DecodeRoom,
    .factory = {.apply = Apply::kAllValues},
    .products = {kKbr78},
    .cells = {On({kKbr78}, From(2, 0, 0), {0x08, 0x08, 0x17})},
    .takes = "ten whole numbers: the room's x left, x right, y near, y far, z down and z up limits, "
             "the second bar's x, y and z, and its orientation to the first bar (0 to 255)",
    .counts = {10, 10},
};
ZELKOR_PLAIN_CONSTRUCTOR(RoomDimensionsInternal)

void RoomDimensionsInternal::SetValue(int) {
    throw command::UnsupportedCommandException(
        "UnsupportedCommandException: this function requires an array of integers as its "
        "arguments. ");
}

void RoomDimensionsInternal::SetValues(const std::vector<std::uint32_t>& values) {
    if (values.size() != kRoomValues) {
        throw command::UnsupportedCommandException(
            "UnsupportedCommandException: this function requires 10 integers as its arguments. ");
    }
    // Converted before the loop so that, if it throws, no limits have been appended yet.
    const std::uint8_t orientation = codec::CheckedByte(values[kRoomValues - 1]);
    // Stops before the last value, which is the orientation and takes one byte instead of four.
    // Together they make the 37 bytes that DecodeRoom expects.
    for (std::size_t i = 0; i + 1 < kRoomValues; ++i) {
        codec::AppendBigEndian32(*payload_, values[i]);
    }
    payload_->push_back(orientation);
}

const Row RoomDimensionsQMX::kRow{
    .names = {"qmx_room_dimensions"},
    .access = Access::kReadWrite,
    .decoder = DecodeQmxRoom,
    .factory = {.apply = Apply::kAllValues},
    .products = {kQmxHub},
    .bounds = Range(0, 1),
    .cells = {On({kQmxHub}, From(1, 0, 0), {0x08, 0x08, 0x00})},
    .takes = "six whole numbers: the room's x left, x right, y near, y far, z down and z up limits",
    .counts = {6, 6},
};
ZELKOR_PLAIN_CONSTRUCTOR(RoomDimensionsQMX)

void RoomDimensionsQMX::SetValues(const std::vector<std::uint32_t>& values) {
    if (values.size() != kQmxRoomValues) {
        throw command::UnsupportedCommandException(
            "UnsupportedCommandException: this function requires 6 integers as its arguments. ");
    }
    for (std::uint32_t value : values) {
        codec::AppendBigEndian32(*payload_, value);
    }
}

// Works as a trigger: it can only be written, and 1 is the sole value within bounds. The ids and
// the lowest firmware differ for each product, so a new product needs its own cell.
const Row FastCalibration::kRow{
    .names = {"fast_calibration"},
    .access = Access::kWrite,
    .products = {kKbr5, kKbr6, kKbr78},
    .bounds = Range(1, 1),
    .cells = {On({kKbr5}, From(1, 0, 0), {0x05, 0x05, 0x0A}),
              On({kKbr6}, From(2, 0, 0), {0x10, 0x03, 0x02}),
              On({kKbr78}, From(0, 9, 0), {0x08, 0x08, 0x0A})},
};
ZELKOR_PLAIN_CONSTRUCTOR(FastCalibration)

const Row AccelPosition::kRow{
    .names = {"accel_position"},
    .decoder = codec::DecodeRawText,
    .products = {kQmxBar, kQmxPod},
    .builds = kMfgOnly,
    .cells = {On({kQmxBar, kQmxPod}, kAnyVersion, {0x07, 0x07, 0x12})},
};
ZELKOR_PLAIN_CONSTRUCTOR(AccelPosition)

const Row AccelTemp::kRow{
    .names = {"accel_temp"},
    .decoder = codec::DecodeRawText,
    .products = {kQmxBar, kQmxPod},
    .builds = kMfgOnly,
    .cells = {On({kQmxBar, kQmxPod}, kAnyVersion, {0x07, 0x07, 0x11})},
};
ZELKOR_PLAIN_CONSTRUCTOR(AccelTemp)

const Row MagPosition::kRow{
    .names = {"mag_position"},
    .decoder = codec::DecodeRawText,
    .products = {kQmxBar, kQmxPod},
    .builds = kMfgOnly,
    .cells = {On({kQmxBar, kQmxPod}, kAnyVersion, {0x07, 0x07, 0x13})},
};
ZELKOR_PLAIN_CONSTRUCTOR(MagPosition)

void RoomFamily(FamilyLists& lists) {
    lists.Add<RoomDimensions>();
    lists.Add<RoomDimensionsInternal>();
    lists.Add<RoomDimensionsQMX>();
    lists.Add<FastCalibration>();
    lists.Add<AccelPosition>();
    lists.Add<AccelTemp>();
    lists.Add<MagPosition>();
}

}  // namespace zelkor::device::configuration
