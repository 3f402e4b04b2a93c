/*
 * Decodes location and geometry replies into the matching record of the Response. Each decoder
 * first sets the payload kind, then checks the reply length, and only then reads the fields in the
 * order they arrive, so a reply of unsuitable length leaves the record untouched but still typed.
 * All records but the plain location are big-endian and go through Reader, whose position moves
 * with each call; the order of the assignments is therefore the wire format. The rows tie the
 * decoders to products and command bytes, except for LocationInfoEx, which overrides DecodeReply.
 */
#include "configuration/Location.h"

#include "configuration/Codecs.h"

namespace zelkor::device::configuration {

namespace {

// Four 32-bit fields: x, y, z and power.
constexpr std::size_t kLocationLength = 16;
// Five 32-bit fields and the 16-bit flags: 5 * 4 + 2 = 22.
constexpr std::size_t kLocationExLength = 22;
// The 22 bytes of the extended location, 8 for the two tdoa fields, 2 for extra16a, 16 for extra32
// and 2 for extra16b.
constexpr std::size_t kLocationTdoaLength = 50;
// Six limits and six bar coordinates of 4 bytes each, plus one orientation byte: 12 * 4 + 1 = 49.
constexpr std::size_t kGeometryLength = 49;
// Limits take 24 bytes, the reference bar 27 and the five other components 28 each: 24 + 27 + 5 *
// 28 = 191. Any change to ReadComponent has to be matched here.
constexpr std::size_t kQmxGeometryLength = 191;
constexpr std::uint16_t kVoiceActivityDetected = 1u << 4;

// Reads big-endian fields one after another.
class Reader {
  public:
    // Keeps a reference, not a copy, so the byte vector must outlive the reader and stay unchanged
    // while it is in use.
    explicit Reader(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
    std::int32_t Signed32() { return static_cast<std::int32_t>(Unsigned32()); }
    std::uint32_t Unsigned32() {
        const auto value = codec::ReadBigEndian32(bytes_, at_);
        at_ += 4;
        return value;
    }
    std::uint16_t Unsigned16() {
        const auto value = codec::ReadBigEndian16(bytes_, at_);
        at_ += 2;
        return value;
    }
    // Does no length check of its own; the decoders compare the reply with the exact record length
    // before they create a Reader.
    std::uint8_t Byte() { return bytes_[at_++]; }

  private:
    const std::vector<std::uint8_t>& bytes_;
    std::size_t at_ = 0;
};

// Needs four bytes from `at` on. Each byte is widened to unsigned before its shift, so a high top
// byte does not shift into the sign of an int. For example 10 27 00 00 gives 10000 and FF FF FF FF
// gives -1.
std::int32_t LittleEndian32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return static_cast<std::int32_t>(
        static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
        static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
        static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

// The only little-endian record; a reply shorter than the record leaves it as made.
void DecodeLocation(Response& response, const ReplyContext&) {
    response.payloadKind = command::kPayloadLocation;
    const auto& bytes = response.replyPayload;
    // Accepts a longer reply and ignores the extra bytes, whereas the other decoders insist on the
    // exact length.
    if (bytes.size() < kLocationLength) {
        return;
    }
    auto& location = response.location;
    location.x = LittleEndian32(bytes, 0);
    location.y = LittleEndian32(bytes, 4);
    location.z = LittleEndian32(bytes, 8);
    location.power = LittleEndian32(bytes, 12);
}

// Reads the 22 bytes that the extended and the tdoa location have in common. It is a template so
// that both record types can be filled by the same code.
template <class Record>
void ReadLocationEx(Reader& reader, Record& record) {
    record.x = reader.Signed32();
    record.y = reader.Signed32();
    record.z = reader.Signed32();
    record.bp_level_smooth = reader.Signed32();
    record.bp_level_raw = reader.Signed32();
    record.flags = reader.Unsigned16();
}

void DecodeLocationTdoa(Response& response, const ReplyContext&) {
    response.payloadKind = command::kPayloadLocationTdoa;
    if (response.replyPayload.size() != kLocationTdoaLength) {
        return;
    }
    Reader reader(response.replyPayload);
    auto& record = response.locationTdoa;
    ReadLocationEx(reader, record);
    record.tdoa_x = reader.Signed32();
    record.tdoa_y = reader.Signed32();
    record.extra16a = reader.Unsigned16();
    // The size of extra32 decides how many bytes are consumed here, so it has to agree with
    // kLocationTdoaLength.
    for (auto& field : record.extra32) {
        field = reader.Signed32();
    }
    record.extra16b = reader.Unsigned16();
}

// Consumes the 24 bytes that open both geometry records, so it must run before any other read.
void ReadLimits(Reader& reader, command::response::Limits& limits) {
    limits.x_limit_left = reader.Signed32();
    limits.x_limit_right = reader.Signed32();
    limits.y_limit_near = reader.Signed32();
    limits.y_limit_far = reader.Signed32();
    limits.z_limit_down = reader.Signed32();
    limits.z_limit_up = reader.Signed32();
}

void DecodeGeometry(Response& response, const ReplyContext&) {
    response.payloadKind = command::kPayloadGeometry;
    if (response.replyPayload.size() != kGeometryLength) {
        return;
    }
    Reader reader(response.replyPayload);
    auto& record = response.geometry;
    ReadLimits(reader, record);
    record.bar0_x = reader.Signed32();
    record.bar0_y = reader.Signed32();
    record.bar0_z = reader.Signed32();
    record.bar1_x = reader.Signed32();
    record.bar1_y = reader.Signed32();
    record.bar1_z = reader.Signed32();
    record.bar1_to_bar0_orientation = reader.Byte();
}

// A component block; the reference bar's block has no orientation byte.
void ReadComponent(Reader& reader, command::response::Component& component, bool oriented) {
    component.x = reader.Signed32();
    component.y = reader.Signed32();
    component.z = reader.Signed32();
    component.mount_type = reader.Byte();
    // Skipping this byte for the reference bar makes its block 27 bytes instead of 28. Reading it
    // anyway would shift every later field by one.
    if (oriented) {
        component.orientation_to_bar0 = reader.Byte();
    }
    component.wall_mount_gross = reader.Byte();
    component.wall_mount_fine = reader.Signed32();
    component.ceiling_mount_gross = reader.Byte();
    component.accelerometer = reader.Signed32();
    component.magnetometer = reader.Signed32();
}

void DecodeQmxGeometry(Response& response, const ReplyContext&) {
    response.payloadKind = command::kPayloadQmxGeometry;
    if (response.replyPayload.size() != kQmxGeometryLength) {
        return;
    }
    Reader reader(response.replyPayload);
    auto& record = response.qmxGeometry;
    ReadLimits(reader, record);
    ReadComponent(reader, record.bar0, false);
    // The list order is the order of the blocks in the reply; rearranging it would put values into
    // the wrong component.
    for (auto* component : {&record.bar1, &record.bar2, &record.bar3, &record.pod0, &record.pod1}) {
        ReadComponent(reader, *component, true);
    }
}

}  // namespace

const Row BubbleLocation::kRow{
    .names = {"location_information"},
    .decoder = DecodeLocation,
    .products = {kKbr5, kKbr6, kKbr78},
    .cells = {On({kKbr5}, kNoVersion, {0x05, 0x21, 0x02}),
              On({kKbr6}, From(2, 0, 0), {0x02, 0x01, 0x09}),
              On({kKbr78}, From(0, 10, 0), {0x08, 0x08, 0x09})},
};
ZELKOR_PLAIN_CONSTRUCTOR(BubbleLocation)

const Row LocationInfoEx::kRow{
    .names = {"location_infoext"},
    .products = {kKbr5, kKbr6, kKbr78, kQmxHub},
    .cells = {On({kKbr5}, kNoVersion, {0x05, 0x05, 0x19}),
              On({kKbr6}, kNoVersion, {0x02, 0x01, 0x19}),
              On({kKbr78}, From(1, 1, 206439), {0x08, 0x08, 0x19}),
              On({kQmxHub}, From(1, 0, 0), {0x08, 0x08, 0x00})},
};
ZELKOR_PLAIN_CONSTRUCTOR(LocationInfoEx)

void LocationInfoEx::DecodeReply(std::shared_ptr<Response> response) {
    response->payloadKind = command::kPayloadLocationEx;
    if (response->replyPayload.size() != kLocationExLength) {
        return;
    }
    Reader reader(response->replyPayload);
    ReadLocationEx(reader, response->locationEx);
    // Affects versions 1.0 to 1.7 only; 1.8 and other major versions keep the flags as received.
    // The bit is added with OR, so flags of 0x0001 become 0x0011 and the others survive.
    if (Kind() == kKbr78 && firmware_->major == 1 && firmware_->minor < 8) {
        response->locationEx.flags |= kVoiceActivityDetected;
    }
}

const Row LocationInfoTDoA::kRow{
    .names = {"location_info_tdoa"},
    .decoder = DecodeLocationTdoa,
    .products = {kKbr78},
    .cells = {On({kKbr78}, From(2, 0, 0), {0x08, 0x08, 0x16})},
};
ZELKOR_PLAIN_CONSTRUCTOR(LocationInfoTDoA)

const Row GeometryInfo::kRow{
    .names = {"geometry_info"},
    .decoder = DecodeGeometry,
    .products = {kKbr78},
    .cells = {On({kKbr78}, From(1, 1, 206439), {0x08, 0x08, 0x18})},
};
ZELKOR_PLAIN_CONSTRUCTOR(GeometryInfo)

const Row GeometryQMXInfo::kRow{
    .names = {"qmx_geometry_info"},
    .decoder = DecodeQmxGeometry,
    .products = {kQmxHub},
    .cells = {On({kQmxHub}, From(1, 0, 0), {0x08, 0x08, 0x00})},
};
ZELKOR_PLAIN_CONSTRUCTOR(GeometryQMXInfo)

void LocationFamily(FamilyLists& lists) {
    lists.Add<BubbleLocation>();
    lists.Add<LocationInfoEx>();
    lists.Add<LocationInfoTDoA>();
    lists.Add<GeometryInfo>();
    lists.Add<GeometryQMXInfo>();
}

}  // namespace zelkor::device::configuration
