/*
 * Describes the requests about the bars and pods of a room system and decodes their placement
 * replies. Each class has a static row with its names, products, firmware ranges and ids; the
 * classes that stand for several components share one row and take an index. Their constructors
 * hand row and index to Described, adjust the ids where these depend on the index, and call
 * Validate last. On the way back, the row's decoder fills the response, and ComponentsFamily
 * registers the classes, once per index where there is one.
 */
#include "configuration/Components.h"

#include "Utilities/BoundedTypes/value"
#include "configuration/Codecs.h"

namespace zelkor::device::configuration {

namespace {

using ComponentIndex = utilities::BoundedValue<0, 5>;

// Six 32-bit fields and four single bytes: 6 * 4 + 4 = 28. ComponentInfoBase::SetValues writes the
// same layout.
constexpr std::size_t kComponentRecordLength = 28;
// Three 32-bit coordinates and one orientation byte: 3 * 4 + 1 = 13.
constexpr std::size_t kSecondBarRecordLength = 13;

// The serial text of a component; fifteen zeros when the hub has none.
void DecodeComponentSerial(Response& response, const ReplyContext&) {
    response.payloadKind = command::kPayloadText;
    response.valueText = response.replyPayload.empty() ? std::string(15, '0')
                                                       : codec::SerialText(response.replyPayload);
}

// The kind is set before the length is tested, so a reply of another length is still marked as
// component geometry while the record keeps its earlier contents. Only an exact 28 bytes are
// decoded, which keeps the fixed offsets below inside the reply.
void DecodeComponentRecord(Response& response, const ReplyContext&) {
    response.payloadKind = command::kPayloadQmxComponentGeometry;
    const auto& bytes = response.replyPayload;
    if (bytes.size() != kComponentRecordLength) {
        return;
    }
    const auto word = [&bytes](std::size_t at) {
        return static_cast<std::int32_t>(codec::ReadBigEndian32(bytes, at));
    };
    auto& record = response.componentGeometry;
    record.x = word(0);
    record.y = word(4);
    record.z = word(8);
    record.orientation_to_bar0 = bytes[12];
    record.mount_type = bytes[13];
    // Offset 14 follows the two single bytes at 12 and 13, so the 32-bit fields are not all
    // aligned to four. Reading byte by byte makes that harmless. The last field starts at 24 and
    // ends at byte 27.
    record.wall_mount_fine = word(14);
    record.wall_mount_gross = bytes[18];
    record.ceiling_mount_gross = bytes[19];
    record.accelerometer = word(20);
    record.magnetometer = word(24);
}

void DecodeSecondBar(Response& response, const ReplyContext&) {
    response.payloadKind = command::kPayloadRoomDimensions;
    const auto& bytes = response.replyPayload;
    if (bytes.size() != kSecondBarRecordLength) {
        return;
    }
    auto& record = response.roomDimensions;
    // Resets only the Limits part of the shared room-dimensions record, since this reply carries
    // no limits. It comes before the bar1 fields are filled from the reply.
    static_cast<command::response::Limits&>(record) = {};
    record.bar1_x = static_cast<std::int32_t>(codec::ReadBigEndian32(bytes, 0));
    record.bar1_y = static_cast<std::int32_t>(codec::ReadBigEndian32(bytes, 4));
    record.bar1_z = static_cast<std::int32_t>(codec::ReadBigEndian32(bytes, 8));
    record.bar1_to_bar0_orientation = bytes[12];
}

// The order is the index order, bars at 0 to 3 and pods at 4 and 5, so it must not be rearranged:
// with "_info", index 4 is "pod_0_info".
std::vector<std::string> ComponentNames(const char* suffix) {
    std::vector<std::string> names;
    for (const char* component : {"bar_0", "bar_1", "bar_2", "bar_3", "pod_0", "pod_1"}) {
        names.push_back(std::string(component) + suffix);
    }
    return names;
}

}  // namespace

const Row PodGetterBase::kRow{
    .names = {"QMX_AudioBar_0", "QMX_AudioBar_1", "QMX_AudioBar_2", "QMX_AudioBar_3",
              "QMX_MicPod_0", "QMX_MicPod_1"},
    .hidden = true,
    .decoder = DecodeComponentSerial,
    .products = {kQmxHub},
    .builds = kAllBuilds,
    .cells = {On({kQmxHub}, kAnyVersion, {0x08, 0x09, 0x00})},
};

// The function id names the component: index + 1.
PodGetterBase::PodGetterBase(int index, std::vector<std::any> arguments,
                             const command::ResponseCallback& callback)
    : Described(kRow, std::move(arguments), callback, index) {
    // Holds the index to 0 to 5 before a function id is derived from it.
    ComponentIndex checked(index);
    // On the hub this replaces the 0x00 that the row gives as function: index 0 asks with 0x01,
    // index 5 with 0x06.
    if (Kind() == kQmxHub) {
        function_ = static_cast<std::uint8_t>(checked + 1);
    }
    // Stays after the change to function_, so that Validate runs with the final ids.
    Validate();
}

const Row ComponentInfoBase::kRow{
    .names = ComponentNames("_info"),
    .access = Access::kReadWrite,
    .decoder = DecodeComponentRecord,
    .factory = {.apply = Apply::kAllValues},
    .products = {kQmxHub},
    .cells = {On({kQmxHub}, From(1, 0, 0), {0x08, 0x08, 0x00})},
    .takes = "ten whole numbers: x, y and z, the orientation to the first bar and the mount type (0 "
             "to 255 each), the fine wall mount, the gross wall mount and the gross ceiling mount (0 "
             "to 255 each), the accelerometer and the magnetometer",
    .counts = {10, 10},
};

ComponentInfoBase::ComponentInfoBase(int index, std::vector<std::any> arguments,
                                     const command::ResponseCallback& callback)
    : Described(kRow, std::move(arguments), callback, index) {
    Validate();
}

// Ten fields: the 32-bit ones most significant byte first, the others one byte each.
void ComponentInfoBase::SetValues(const std::vector<std::uint32_t>& values) {
    // The count is tested before anything is appended, so a list of the wrong length leaves the
    // payload untouched.
    if (values.size() != 10) {
        throw command::UnsupportedCommandException(
            "UnsupportedCommandException: this function requires 10 integers as its arguments. ");
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        // These positions are the orientation, the mount type, the gross wall mount and the gross
        // ceiling mount. They land at offsets 12, 13, 18 and 19, where DecodeComponentRecord reads
        // them as single bytes.
        if (i == 3 || i == 4 || i == 6 || i == 7) {
            payload_->push_back(codec::CheckedByte(values[i]));
        } else {
            codec::AppendBigEndian32(*payload_, values[i]);
        }
    }
}

const Row CalibratedComponentInfoBase::kRow{
    .names = ComponentNames("_info_calibrated"),
    .decoder = DecodeComponentRecord,
    .products = {kQmxHub},
    .cells = {On({kQmxHub}, From(1, 0, 0), {0x08, 0x08, 0x00})},
};

CalibratedComponentInfoBase::CalibratedComponentInfoBase(int index,
                                                         std::vector<std::any> arguments,
                                                         const command::ResponseCallback& callback)
    : Described(kRow, std::move(arguments), callback, index) {
    Validate();
}

// The range from 1 to 1 leaves one accepted value: the request is a trigger and has no value for
// switching off.
const Row IdentifyQMXSoundModuleBase::kRow{
    .names = {"identify_bar_0", "identify_bar_1", "identify_bar_2", "identify_bar_3",
              "identify_pod_0", "identify_pod_1"},
    .access = Access::kWrite,
    .products = {kQmxHub},
    .bounds = Range(1, 1),
    .cells = {On({kQmxHub}, From(1, 0, 0), {0x08, 0x08, 0x43})},
};

IdentifyQMXSoundModuleBase::IdentifyQMXSoundModuleBase(int index, std::vector<std::any> arguments,
                                                       const command::ResponseCallback& callback)
    : Described(kRow, std::move(arguments), callback, index) {
    Validate();
}

// Indexes 2 to 5 pass the check but have neither a name nor ids.
const Row BarAddressBase::kRow{
    .names = {"bar_address_primary", "bar_address_secondary"},
    .decoder = codec::DecodeLowerHex,
    .products = {kKbr6, kKbr78},
    .cells = {On({kKbr6}, From(2, 0, 0)), On({kKbr78}, From(0, 11, 196188))},
};

BarAddressBase::BarAddressBase(int index, std::vector<std::any> arguments,
                               const command::ResponseCallback& callback)
    : Described(kRow, std::move(arguments), callback, index) {
    ComponentIndex checked(index);
    // The bar is told apart in a different id per product: kKbr6 changes the destination, 0x10 to
    // 0x11, while kKbr78 keeps the destination and changes the function, 0x01 to 0x02.
    static constexpr Ids kKbr6Ids[] = {{0x10, 0x03, 0x01}, {0x11, 0x03, 0x01}};
    static constexpr Ids kKbr78Ids[] = {{0x08, 0x03, 0x01}, {0x08, 0x03, 0x02}};
    // Both tests are needed. The tables have two entries, so a checked index of 2 to 5 would read
    // past them, and the choice below sends every kind other than kKbr6 to the kKbr78 table.
    if (checked <= 1 && (Kind() == kKbr6 || Kind() == kKbr78)) {
        const Ids& ids = (Kind() == kKbr6 ? kKbr6Ids : kKbr78Ids)[checked.Get()];
        // The cells of the row name no ids, so all three are set here, before Validate.
        destination_ = ids.destination;
        category_ = ids.category;
        function_ = ids.function;
    }
    Validate();
}

const Row CalibratedSecondBarInfo::kRow{
    .names = {"calibrated_second_bar_info"},
    .decoder = DecodeSecondBar,
    .products = {kKbr78},
    .cells = {On({kKbr78}, From(2, 0, 0), {0x08, 0x08, 0x48})},
};
ZELKOR_PLAIN_CONSTRUCTOR(CalibratedSecondBarInfo)

const Row SecondBarInfo::kRow{
    .names = {"second_bar_info"},
    .access = Access::kReadWrite,
    .products = {kKbr78},
    .cells = {On({kKbr78}, From(2, 0, 0))},
};
ZELKOR_PLAIN_CONSTRUCTOR(SecondBarInfo)

const Row IdentifyBarLed::kRow{
    .names = {"identify_bar_led"},
    .access = Access::kWrite,
    .products = {kKbr78},
    .bounds = Range(1, 1),
    .cells = {On({kKbr78}, From(1, 6, 255368), {0x08, 0x08, 0x46})},
};
ZELKOR_PLAIN_CONSTRUCTOR(IdentifyBarLed)

void ComponentsFamily(FamilyLists& lists) {
    // The bound matches the six names in each row and the 0 to 5 of ComponentIndex; a further
    // component has to be added in all of these places together.
    for (int index = 0; index < 6; ++index) {
        lists.Add<PodGetterBase>(index);
        lists.Add<ComponentInfoBase>(index);
        lists.Add<CalibratedComponentInfoBase>(index);
        lists.Add<IdentifyQMXSoundModuleBase>(index);
    }
    // Registered for 0 and 1 only, the two indexes that have a name and ids.
    lists.Add<BarAddressBase>(0);
    lists.Add<BarAddressBase>(1);
    lists.Add<CalibratedSecondBarInfo>();
    lists.Add<SecondBarInfo>();
    lists.Add<IdentifyBarLed>();
}

}  // namespace zelkor::device::configuration
