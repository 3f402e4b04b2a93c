#pragma once

// The one outcome record of every command, handed by shared pointer to the command's callback.
// A response starts zeroed: payload kind 0 and every value member 0 until a decoder fills one.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zelkor::device::command {

namespace response {

struct AudioStreamingInfo {
    std::uint32_t first = 0;
    std::uint32_t channels = 0;
    std::uint32_t format = 0;
};

struct Location {
    std::int32_t x = 0, y = 0, z = 0, power = 0;
};

struct LocationEx {
    std::int32_t x = 0, y = 0, z = 0, bp_level_smooth = 0, bp_level_raw = 0;
    std::uint16_t flags = 0;
};

struct LocationTdoa {
    std::int32_t x = 0, y = 0, z = 0, bp_level_smooth = 0, bp_level_raw = 0;
    std::uint16_t flags = 0;
    std::int32_t tdoa_x = 0, tdoa_y = 0;
    std::uint16_t extra16a = 0;
    std::int32_t extra32[4] = {0, 0, 0, 0};
    std::uint16_t extra16b = 0;
};

struct Limits {
    std::int32_t x_limit_left = 0, x_limit_right = 0, y_limit_near = 0, y_limit_far = 0,
                 z_limit_down = 0, z_limit_up = 0;
};

struct Geometry : Limits {
    std::int32_t bar0_x = 0, bar0_y = 0, bar0_z = 0, bar1_x = 0, bar1_y = 0, bar1_z = 0;
    std::uint8_t bar1_to_bar0_orientation = 0;
};

struct Component {
    std::int32_t x = 0, y = 0, z = 0;
    std::uint8_t orientation_to_bar0 = 0, mount_type = 0;
    std::int32_t wall_mount_fine = 0;
    std::uint8_t wall_mount_gross = 0, ceiling_mount_gross = 0;
    std::int32_t accelerometer = 0, magnetometer = 0;
};

struct QmxGeometry : Limits {
    Component bar0, bar1, bar2, bar3, pod0, pod1;
};

struct RoomDimensions : Limits {
    std::int32_t bar1_x = 0, bar1_y = 0, bar1_z = 0;
    std::uint8_t bar1_to_bar0_orientation = 0;
};

struct ZonePoint {
    std::int16_t x = 0, y = 0, z = 0;
};

struct Zone {
    std::array<ZonePoint, 8> points{};
    std::uint8_t bitShift = 0, zonePriority = 0, numberOfVertices = 0, index = 0;
};

struct MicrophoneEq {
    std::int32_t low = 0, mid = 0, high = 0;
    std::uint8_t lowerMidLimit = 0, upperMidLimit = 0;
};

struct BlockTransferInfo {
    std::uint8_t first = 0, second = 0;
    std::uint16_t third = 0;
    std::uint32_t fourth = 0;
};

struct ZfwupStatus {
    std::uint8_t gstat = 0, fwProg = 0, comp = 0, state = 0, stProg = 0;
};

struct UdpInfo {
    std::uint16_t first = 0, second = 0;
    std::uint32_t third = 0;
};

}  // namespace response

// Which value member of a Response a decoder filled.
enum PayloadKind : int {
    kPayloadText = 0,
    kPayloadNumber = 1,
    kPayloadNumber64 = 2,
    kPayloadLocation = 3,
    kPayloadHexBytes = 5,
    kPayloadLocationEx = 6,
    kPayloadLocationTdoa = 7,
    kPayloadGeometry = 8,
    kPayloadZone = 9,
    kPayloadRoomDimensions = 10,
    kPayloadAudioStreamingInfo = 11,
    kPayloadAudioFrames = 12,
    kPayloadAttachment = 13,
    kPayloadMicrophoneEq = 14,
    kPayloadBlockTransferInfo = 15,
    kPayloadQmxGeometry = 16,
    kPayloadQmxRoomDimensions = 17,
    kPayloadQmxComponentGeometry = 18,
    kPayloadZfwupStatus = 19,
    kPayloadUdpInfo = 20,
};

struct Response {
    std::string statusName;
    std::uint16_t code = 0;
    std::string message;
    std::string detail;
    bool retry = false;           // the caller that repeats a command may send it again
    std::int64_t retryDelay = 0;  // milliseconds to wait before sending again
    std::vector<std::uint8_t> replyPayload;
    int payloadKind = 0;
    std::string valueText;
    std::int32_t value = 0;
    std::int64_t value64 = 0;
    // value64 holds the bits of a number without sign (0 to 2^64 - 1).
    bool value64Unsigned = false;
    response::Location location;
    response::LocationEx locationEx;
    response::LocationTdoa locationTdoa;
    response::Geometry geometry;
    response::QmxGeometry qmxGeometry;
    response::RoomDimensions roomDimensions;
    response::Limits qmxRoomDimensions;
    response::Component componentGeometry;
    std::array<std::uint8_t, 16> hexBytes{};
    response::Zone zone;
    response::AudioStreamingInfo audioStreamingInfo;
    std::uint16_t audioStreamingExtra = 0;
    std::shared_ptr<std::vector<std::uint8_t>> attachment;
    response::MicrophoneEq microphoneEq;
    response::BlockTransferInfo blockTransferInfo;
    response::ZfwupStatus zfwupStatus;
    response::UdpInfo udpInfo;
};

// The table's code for a status name (exact, case-sensitive); 499 for a name it does not hold.
std::uint16_t StatusCodeOf(const std::string& statusName);

// A new zeroed response carrying the status name and its code.
std::shared_ptr<Response> MakeResponse(const std::string& statusName);

}  // namespace zelkor::device::command
