/*
 * Describes the pickup-zone properties as static rows and converts their values to and from
 * payload bytes. The row builders at the top fill in what a group of properties shares, such as
 * product, firmware and command prefix, and each class's kRow adds its own function byte and
 * range. On a write, a setter checks the values and appends bytes to payload_; on a reply, a
 * DecodeReply override passes the response to a codec function, which sets payloadKind and the
 * matching field. Byte order differs by group: limits and zone definitions put the most
 * significant byte first, flag sets the least significant. ZonesFamily registers the classes.
 */
#include "configuration/Zones.h"

#include <limits>
#include <string>

#include "Utilities/BoundedTypes/value"
#include "Utilities/Bytes.h"
#include "configuration/Codecs.h"

namespace zelkor::device::configuration {

namespace {

constexpr const char* kUint64Text =
    "UnsupportedCommandException: this function requires a UINT64 as its argument. ";
constexpr const char* kZoneEnableText =
    "UnsupportedCommandException: this function requires the zone index and state integers as "
    "its arguments. ";
constexpr const char* kZoneDefinitionText =
    "UnsupportedCommandException: this function requires the x,y,z byte values for each of the "
    "zone's 8 points, plus the byte values of the 'bit shift', 'zone priority' and 'number of "
    "vertices'(27 values). ";

// 8 points of 3 coordinates at 2 bytes each make 48, plus 3 single bytes for bit shift, priority
// and vertex count.
constexpr std::size_t kZoneDefinitionBytes = 51;

// Has to stay above ZoneDefinitionBase::kRow: both are initialised at run time in order of
// definition, and that row copies this list. The entries follow the indices 0 to 7 that
// ZonesFamily registers.
const std::vector<std::string> kZoneDefinitionNames{
    "zone_definition_index0", "zone_definition_index1", "zone_definition_index2",
    "zone_definition_index3", "zone_definition_index4", "zone_definition_index5",
    "zone_definition_index6", "zone_definition_index7"};

// A kbr5 zone-limit row: listed, but no firmware supports it.
Row LimitRow(std::string name, std::uint8_t function, Bounds bounds) {
    return Row{.names = {std::move(name)},
               .access = Access::kReadWrite,
               .products = {kKbr5},
               .bounds = bounds,
               .cells = {On({kKbr5}, kNoVersion, {0x05, 0x21, function})}};
}

// A kbr7/kbr8 zoning row, from firmware 1.3.0.
Row ZoningRow(std::string name, Access access, std::uint8_t function, Bounds bounds,
              FactoryRule factory = {}, Labels labels = {}) {
    return Row{.names = {std::move(name)},
               .access = access,
               .factory = factory,
               .products = {kKbr78},
               .bounds = bounds,
               .labels = std::move(labels),
               .cells = {On({kKbr78}, From(1, 3, 0), {0x08, 0x21, function})}};
}

// A zone flag set: any whole number of 64 bits without sign (one bit per zone), as one value or
// as its bytes.
Row FlagsRow(std::string name, std::uint8_t function) {
    // Range ends at the largest signed 64-bit number, one bit short of 64 flags, so the row is
    // also marked unsigned64 below.
    Row row = ZoningRow(std::move(name), Access::kReadWrite, function,
                        Range(0, std::numeric_limits<std::int64_t>::max()),
                        {.apply = Apply::kAllValues});
    row.unsigned64 = true;
    row.takes = "a number of up to 64 bits: one whole number, or its bytes, most significant first "
                "(two to eight whole numbers from 0 to 255)";
    // Matches ZoneFlagsCommand::SetValues, which takes one whole number or two to eight bytes.
    row.counts = {1, 8};
    return row;
}

// A zone gain of -12 to 12 dB: one byte that reads back with its sign.
Row GainRow(std::string name, std::uint8_t function) {
    Row row = ZoningRow(std::move(name), Access::kReadWrite, function, Range(-12, 12), {.apply = Apply::kAllValues});
    // A reply byte of 0xF4 means -12 here; read without sign it would be 244, outside the row's
    // range.
    row.decoder = codec::DecodeSigned8;
    return row;
}

// A bubble-distance row for the kbr6 from firmware 2.0.0. Its product, version and command prefix
// all differ from those of ZoningRow, so it is built separately.
Row BubbleRow(std::string name, std::uint8_t function) {
    return Row{.names = {std::move(name)},
               .access = Access::kReadWrite,
               .products = {kKbr6},
               .bounds = Range(0, 100),
               .cells = {On({kKbr6}, From(2, 0, 0), {0x10, 0x03, function})}};
}

// Joins two bytes, most significant first, and narrows to 16 bits so that the top bit becomes the
// sign: 0xFF 0x38 gives 0xFF38, which is -200. There is no bounds check; the caller must have made
// sure that at + 1 lies within b.
std::int16_t Signed16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]));
}

}  // namespace

namespace codec {

// A wrong length is reported as -1 under kPayloadNumber, while a real flag set uses
// kPayloadNumber64. The kind has to be looked at first, since a set with all 64 flags on is also
// stored as -1.
void DecodeZoneFlags(Response& response) {
    const auto& b = response.replyPayload;
    if (b.size() != 8) {
        response.payloadKind = command::kPayloadNumber;
        response.value = -1;
        return;
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        // The widening comes before the shift because a byte would otherwise be promoted to int,
        // which cannot be shifted by 32 or more. Bytes 01 02 followed by six zeros give 0x0201, or
        // 513.
        value |= static_cast<std::uint64_t>(b[i]) << (8 * i);
    }
    response.payloadKind = command::kPayloadNumber64;
    response.value64 = static_cast<std::int64_t>(value);
    // value64 is a signed field, so this mark tells a reader to take its bits as a number without
    // sign.
    response.value64Unsigned = true;
}

void DecodeZoneDefinition(Response& response, int index) {
    const auto& b = response.replyPayload;
    if (b.size() != kZoneDefinitionBytes) {
        response.payloadKind = command::kPayloadNumber;
        response.value = -1;
        return;
    }
    response.payloadKind = command::kPayloadZone;
    auto& zone = response.zone;
    // Each point takes 6 bytes, so point 7 fills bytes 42 to 47 and the three single bytes start
    // at 48. The length check above keeps these reads in range.
    for (std::size_t point = 0; point < 8; ++point) {
        zone.points[point].x = Signed16(b, point * 6);
        zone.points[point].y = Signed16(b, point * 6 + 2);
        zone.points[point].z = Signed16(b, point * 6 + 4);
    }
    zone.bitShift = b[48];
    zone.zonePriority = b[49];
    zone.numberOfVertices = b[50];
    // The reply does not carry the zone's index; it comes from the command that asked.
    zone.index = static_cast<std::uint8_t>(index);
}

}  // namespace codec

// The range check comes before the first push, so a refused value leaves payload_ as it was. A
// negative value travels in two's complement: -2250 is sent as 0xF7 0x36.
void ZoneLimits::SetValue(int value) {
    if (static_cast<std::int64_t>(value) < minimum_ || static_cast<std::int64_t>(value) > maximum_) {
        utilities::ThrowBoundedValue(static_cast<int>(minimum_), static_cast<int>(maximum_), value);
    }
    payload_->push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
    payload_->push_back(static_cast<std::uint8_t>(value & 0xFF));
}

void ZoneLimits::DecodeReply(std::shared_ptr<Response> response) {
    // A non-empty payload_ tells the decoder that this request carried a value.
    codec::DecodeSigned16(*response, ReplyContext{valueLabels_, !payload_->empty()});
}

void ZoneFlagsCommand::SetValues(const std::vector<std::uint32_t>& values) {
    const std::size_t n = values.size();
    if (n == 0 || n > 8) {
        throw command::UnsupportedCommandException(kUint64Text);
    }
    if (n == 1) {
        // The cast brings back the sign of a negative argument: -1 arrives as 4294967295 and is -1
        // again, which SetValue refuses. Flags from bit 31 up therefore need the byte form.
        SetValue(static_cast<int>(values[0]));
        return;
    }
    // The values are the number's bytes, most significant first, leading zero bytes omitted.
    std::vector<std::uint8_t> bytes;
    // Walks backwards to turn the caller's order into least significant first; testing i before
    // decrementing it keeps the unsigned counter from wrapping. The values {1, 2} mean 0x0102 and
    // are sent as 02 01 and six zeros. Bytes gather in a local vector so that a refused one leaves
    // payload_ untouched.
    for (std::size_t i = n; i-- > 0;) {
        bytes.push_back(codec::CheckedByte(values[i]));
    }
    payload_->insert(payload_->end(), bytes.begin(), bytes.end());
    payload_->insert(payload_->end(), 8 - n, 0x00);
}

void ZoneFlagsCommand::SetValue(int value) {
    // A flag set has no sign: a negative number is refused, not sent as the bits of its 32-bit
    // form.
    if (value < 0) {
        // An int cannot hold the upper limit of 64 bits without sign, so -1 stands in its place
        // and the message spells out the real number.
        throw utilities::BoundedValueException<int>(
            0, -1, value,
            "BoundedValueException: !(0<=" + std::to_string(value) + "<=" +
                std::to_string(std::numeric_limits<std::uint64_t>::max()) + ")");
    }
    AppendLittleEndian(*payload_, static_cast<std::uint32_t>(value), 4);
    // Fills the upper half, since the flag set is 8 bytes long: 258 becomes 02 01 and six zeros,
    // the same as the byte form {1, 2}.
    payload_->insert(payload_->end(), 4, 0x00);
}

void ZoneFlagsCommand::DecodeReply(std::shared_ptr<Response> response) {
    codec::DecodeZoneFlags(*response);
}

const Row XLimitLeft::kRow = LimitRow("x_limit_left", 0x0A, Range(-2250, 2250));
ZELKOR_PLAIN_CONSTRUCTOR(XLimitLeft)
const Row XLimitRight::kRow = LimitRow("x_limit_right", 0x0B, Range(-2250, 2250));
ZELKOR_PLAIN_CONSTRUCTOR(XLimitRight)
const Row YLimitNear::kRow = LimitRow("y_limit_near", 0x0C, Range(0, 4500));
ZELKOR_PLAIN_CONSTRUCTOR(YLimitNear)
const Row YLimitFar::kRow = LimitRow("y_limit_far", 0x0D, Range(0, 4500));
ZELKOR_PLAIN_CONSTRUCTOR(YLimitFar)
const Row ZLimitHigh::kRow = LimitRow("z_limit_high", 0x0E, Range(750, 2080));
ZELKOR_PLAIN_CONSTRUCTOR(ZLimitHigh)
const Row ZLimitLow::kRow = LimitRow("z_limit_low", 0x0F, Range(750, 2080));
ZELKOR_PLAIN_CONSTRUCTOR(ZLimitLow)
const Row ZoningFlags::kRow = LimitRow("zoning_flags", 0x08, Range(0, 65535));
ZELKOR_PLAIN_CONSTRUCTOR(ZoningFlags)

const Row ZoneDefinitionFlags::kRow = FlagsRow("zone_definition_flags", 0x10);
ZELKOR_PLAIN_CONSTRUCTOR(ZoneDefinitionFlags)
const Row ZoneEnableFlags::kRow = FlagsRow("zone_enable_flags", 0x11);
ZELKOR_PLAIN_CONSTRUCTOR(ZoneEnableFlags)
const Row ZoneTypeFlags::kRow = FlagsRow("zone_type_flags", 0x12);
ZELKOR_PLAIN_CONSTRUCTOR(ZoneTypeFlags)
const Row ZonePermanenceFlags::kRow = FlagsRow("zone_permanence_flags", 0x13);
ZELKOR_PLAIN_CONSTRUCTOR(ZonePermanenceFlags)

const Row ZoneEnable::kRow = [] {
    // The range of 1 to 1 does not describe the arguments; SetValues checks zone and state against
    // limits of its own.
    Row row = ZoningRow("zone_enable", Access::kWrite, 0x02, Range(1, 1), {.apply = Apply::kAllValues});
    row.takes = "two whole numbers: the zone (0 to 63) and its state (0 or 1)";
    row.counts = {2, 2};
    return row;
}();
ZELKOR_PLAIN_CONSTRUCTOR(ZoneEnable)

void ZoneEnable::SetValues(const std::vector<std::uint32_t>& values) {
    if (values.size() < 2) {
        throw command::UnsupportedCommandException(kZoneEnableText);
    }
    // The values have no sign, so a negative zone arrives as a huge number and fails this test
    // too; the cast shows it as negative again in the error. Both tests precede the first push.
    if (values[0] > 63) {
        utilities::ThrowBoundedValue(0, 63, static_cast<int>(values[0]));
    }
    if (values[1] > 1) {
        utilities::ThrowBoundedValue(0, 1, static_cast<int>(values[1]));
    }
    for (std::uint32_t value : values) {
        payload_->push_back(static_cast<std::uint8_t>(value & 0xFF));
    }
}

// One number cannot name both a zone and its state.
void ZoneEnable::SetValue(int) { throw command::UnsupportedCommandException(kZoneEnableText); }

const Row ZoneDefinitionBase::kRow = [] {
    Row row = ZoningRow("zone_definition_index0", Access::kReadWrite, 0x20, Range(1, 1),
                        {.apply = Apply::kAllValues});
    // One row serves all eight definitions, so the single name given above is replaced by the full
    // list.
    row.names = kZoneDefinitionNames;
    row.takes = "27 whole numbers: x, y and z of each of the zone's eight points (-32768 to 32767), "
                "then the bit shift, the zone priority and the number of vertices (0 to 255 each)";
    row.counts = {27, 27};
    return row;
}();

ZoneDefinitionBase::ZoneDefinitionBase(int index, std::vector<std::any> arguments,
                                       const command::ResponseCallback& callback)
    : Described(kRow, std::move(arguments), callback, index) {
    // The unsigned cast lets one comparison refuse negative indices as well: -1 becomes
    // 4294967295.
    if (static_cast<unsigned>(index) > 7) {
        utilities::ThrowBoundedValue(0, 7, index);
    }
    if (Kind() == kKbr78) {
        // The shared row holds the function byte of index 0, and each definition adds its index:
        // index 3 uses 0x23.
        function_ = static_cast<std::uint8_t>(0x20 + index);
    }
    Validate();
}

void ZoneDefinitionBase::SetValues(const std::vector<std::uint32_t>& values) {
    if (values.size() != 27) {
        throw command::UnsupportedCommandException(kZoneDefinitionText);
    }
    // The coordinates travel as 16-bit numbers with their sign, the last three as bytes: a value
    // past either is refused, not cut.
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < 24; ++i) {
        // Coordinates arrive as unsigned words, so the cast restores their sign before the check:
        // 4294967295 is -1 and is sent as FF FF. 40000 is refused; cut to 16 bits it would read
        // back as -25536.
        const auto coordinate = static_cast<std::int32_t>(values[i]);
        if (coordinate < -32768 || coordinate > 32767) {
            utilities::ThrowBoundedValue(-32768, 32767, coordinate);
        }
        bytes.push_back(static_cast<std::uint8_t>((values[i] >> 8) & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(values[i] & 0xFF));
    }
    for (std::size_t i = 24; i < 27; ++i) {
        bytes.push_back(codec::CheckedByte(values[i]));
    }
    // Appended only once all 27 values have passed, in the 51-byte layout that
    // DecodeZoneDefinition reads.
    payload_->insert(payload_->end(), bytes.begin(), bytes.end());
}

void ZoneDefinitionBase::SetValue(int) {
    throw command::UnsupportedCommandException(kZoneDefinitionText);
}

void ZoneDefinitionBase::DecodeReply(std::shared_ptr<Response> response) {
    codec::DecodeZoneDefinition(*response, Index());
}

const Row ZoneInclusionMaxGain::kRow = GainRow("zone_inclusion_max_gain", 0x14);
ZELKOR_PLAIN_CONSTRUCTOR(ZoneInclusionMaxGain)
const Row ZoneExclusionMinGain::kRow = GainRow("zone_exclusion_min_gain", 0x15);
ZELKOR_PLAIN_CONSTRUCTOR(ZoneExclusionMinGain)
const Row ZoneUndefinedMinGain::kRow = GainRow("zone_undefined_min_gain", 0x16);
ZELKOR_PLAIN_CONSTRUCTOR(ZoneUndefinedMinGain)
const Row ZoningControlMode::kRow =
    ZoningRow("zoning_control_mode", Access::kReadWrite, 0x00, Range(0, 2), {},
              {{0, "Disable"}, {1, "Enable"}, {2, "Config"}});
ZELKOR_PLAIN_CONSTRUCTOR(ZoningControlMode)
const Row ZoningMasterSwitch::kRow = ZoningRow("zoning_master_switch", Access::kReadWrite, 0x01,
                                               Range(0, 1), {}, {{0, "Off"}, {1, "On"}});
ZELKOR_PLAIN_CONSTRUCTOR(ZoningMasterSwitch)
const Row XBubbleDistance::kRow = BubbleRow("maximum_bubble_distance_x", 0x10);
ZELKOR_PLAIN_CONSTRUCTOR(XBubbleDistance)
const Row YBubbleDistance::kRow = BubbleRow("maximum_bubble_distance_y", 0x11);
ZELKOR_PLAIN_CONSTRUCTOR(YBubbleDistance)

void ZonesFamily(FamilyLists& lists) {
    lists.Add<XLimitLeft>();
    lists.Add<XLimitRight>();
    lists.Add<YLimitNear>();
    lists.Add<YLimitFar>();
    lists.Add<ZLimitHigh>();
    lists.Add<ZLimitLow>();
    lists.Add<ZoningFlags>();
    lists.Add<ZoneDefinitionFlags>();
    lists.Add<ZoneEnableFlags>();
    lists.Add<ZoneTypeFlags>();
    lists.Add<ZonePermanenceFlags>();
    lists.Add<ZoneEnable>();
    // The one class is registered once per index. This bound, the constructor's limit of 7 and the
    // list of names have to change together.
    for (int index = 0; index < 8; ++index) {
        lists.Add<ZoneDefinitionBase>(index);
    }
    lists.Add<ZoneInclusionMaxGain>();
    lists.Add<ZoneExclusionMinGain>();
    lists.Add<ZoneUndefinedMinGain>();
    lists.Add<ZoningControlMode>();
    lists.Add<ZoningMasterSwitch>();
    lists.Add<XBubbleDistance>();
    lists.Add<YBubbleDistance>();
}

}  // namespace zelkor::device::configuration
