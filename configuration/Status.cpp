/*
 * Decodes status, clock and boot image replies into a Response, and builds the payloads for the
 * properties that can be set. Each property pairs a static Row, holding its names, products,
 * builds, firmware ranges and ids, with a class whose constructor hands that Row to Described.
 * Replies go to the Row's decoder, except in ActiveBootImage, which overrides DecodeReply because
 * the hub answers with two images. Sets go through SetValues, where the clocks test every value
 * before the first byte is appended to payload_. StatusFamily enters the classes in the family
 * lists.
 */
#include "configuration/Status.h"

#include <cstdio>

#include "Utilities/BoundedTypes/value"
#include "configuration/Codecs.h"

namespace zelkor::device::configuration {

namespace {

// The three lengths are exact: a reply that is longer is rejected just like one that is shorter.
constexpr std::size_t kStatusBlockLength = 16;
constexpr std::size_t kClockLength = 7;
constexpr std::size_t kTimeLength = 4;

// The kind is set before the length test, so a reply of the wrong length still has the hex kind;
// its failure shows in valueText, and hexBytes is left as it was.
void DecodeStatusBlock(Response& response, const ReplyContext&) {
    response.payloadKind = command::kPayloadHexBytes;
    const auto& bytes = response.replyPayload;
    if (bytes.size() != kStatusBlockLength) {
        response.valueText = codec::kFailedToGetString;
        return;
    }
    // Copies 16 bytes without a further test, so hexBytes must have room for at least
    // kStatusBlockLength elements.
    std::copy(bytes.begin(), bytes.end(), response.hexBytes.begin());
}

// Byte 1 is a presence mask; the bytes from 2 on fill the byte positions whose mask bit is set,
// lowest first.
void DecodeStickyErrors(Response& response, const ReplyContext&) {
    response.payloadKind = command::kPayloadNumber64;
    const auto& bytes = response.replyPayload;
    // Byte 0 is not used, but the mask in byte 1 must be there; a reply without it gives -1.
    if (bytes.size() < 2) {
        response.value64 = -1;
        return;
    }
    const std::uint8_t mask = bytes[1];
    std::uint64_t value = 0;
    int bit = 0;
    // With mask 0x05 and the bytes 0xAA, 0xBB, the first goes to position 0, position 1 is skipped
    // and the second goes to position 2, which gives 0xBB00AA. Positions whose byte did not arrive
    // stay 0, and bytes left over once the mask is used up are ignored.
    for (std::size_t at = 2; at < bytes.size(); ++at) {
        while (bit < 8 && (mask & (1u << bit)) == 0) {
            ++bit;
        }
        if (bit >= 8) {
            break;
        }
        // Widened before the shift because position 7 shifts by 56 bits, more than an int holds.
        value |= static_cast<std::uint64_t>(bytes[at]) << (8 * bit);
        ++bit;
    }
    response.value64 = static_cast<std::int64_t>(value);
}

// A good reply is text and a bad one is the number -1, so the payload kind must be looked at
// before the value. The seven bytes are the year in two, low byte first, then month, day, hour,
// minute and second: E8 07 02 1D 0D 05 09 reads "2024-02-29 13:05:09".
void DecodeClock(Response& response, const ReplyContext&) {
    const auto& bytes = response.replyPayload;
    if (bytes.size() != kClockLength) {
        response.payloadKind = command::kPayloadNumber;
        response.value = -1;
        return;
    }
    response.payloadKind = command::kPayloadText;
    char text[40];
    std::snprintf(text, sizeof text, "%u-%02u-%02u %02u:%02u:%02u",
                  static_cast<unsigned>(bytes[0] | bytes[1] << 8), bytes[2], bytes[3], bytes[4],
                  bytes[5], bytes[6]);
    response.valueText = text;
}

// Byte 0 is the clock mode, followed by hour, minute and second. The hour arrives as 0 to 23 in
// both modes, and only mode 1 turns it into a 12-hour text.
void DecodeTimeOfDay(Response& response, const ReplyContext&) {
    response.payloadKind = command::kPayloadText;
    const auto& bytes = response.replyPayload;
    if (bytes.size() != kTimeLength) {
        response.valueText = "failed to get time data";
        return;
    }
    unsigned hour = bytes[1];
    const char* suffix = "";
    if (bytes[0] == 1) {
        // The suffix must be chosen before the hour is folded, since 13 becomes 1 and would then
        // read as AM. Hour 0 gives "12 AM", 12 gives "12 PM" and 13 gives "01 PM", with the
        // minutes and seconds in between.
        suffix = hour >= 12 ? " PM" : " AM";
        hour = (hour == 0 || hour == 12) ? 12 : hour % 12;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u%s", hour, static_cast<unsigned>(bytes[2]),
                  static_cast<unsigned>(bytes[3]), suffix);
    response.valueText = text;
}

const Labels kHubImages{{0, "SystemImage"},
                        {1, "App1Image"},
                        {2, "App2Image"},
                        {3, "MfgImage"},
                        {4, "RecoveryImage"}};
// The numbers have gaps: 4 and 6 lie within the 1 to 7 bounds of the manufacturing cell that uses
// these labels, but have no text.
const Labels kBarImages{{1, "F1"}, {2, "F2"}, {3, "F3"}, {5, "F5"}, {7, "F7"}};

// An image number without a label is shown as its decimal digits, so an unknown image still
// appears in the text.
std::string ImageName(std::uint8_t image, const Labels& labels) {
    const auto label = labels.find(image);
    return label != labels.end() ? label->second : std::to_string(image);
}

// Gives one product kind two cells, because manufacturing firmware answers under other ids, and
// from other versions, than release and development firmware.
std::vector<Cell> StatusCells(int kind, VersionRange releaseRange, Ids releaseIds,
                              VersionRange mfgRange, Ids mfgIds) {
    return {{.kinds = {kind}, .when = {kRelease, kDevelopment}, .firmware = {releaseRange}, .ids = releaseIds},
            {.kinds = {kind}, .when = {kManufacturing}, .firmware = {mfgRange}, .ids = mfgIds}};
}

// Throws the bounded-value exception for a value outside Minimum..Maximum.
template <int Minimum, int Maximum>
void InRange(std::uint32_t value) {
    // The check is the construction itself; the object is not used afterwards. A value of 2^31 or
    // more turns negative in the cast and so falls below the minimums used here.
    const utilities::BoundedValue<Minimum, Maximum> checked(static_cast<int>(value));
    static_cast<void>(checked);
}

// The same for bounds known when the value is, with the name of the part that is out of range.
void InRange(int minimum, int maximum, int value, const char* part) {
    if (value < minimum || value > maximum) {
        utilities::ThrowBoundedValue(minimum, maximum, value, part);
    }
}

// The years of the calendar clock: four digits, from the epoch of the host's clock on.
constexpr int kFirstClockYear = 1970;
constexpr int kLastClockYear = 9999;

// The month must already be known to be 1 to 12, since it indexes the table. Century years are
// leap only when divisible by 400: February has 29 days in 2000 but 28 in 1900.
int DaysInMonth(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// Flattens the groups in the order given, so that cells from StatusCells and cells written out by
// hand can stand in one Row.
std::vector<Cell> Join(std::initializer_list<std::vector<Cell>> parts) {
    std::vector<Cell> cells;
    for (const auto& part : parts) {
        cells.insert(cells.end(), part.begin(), part.end());
    }
    return cells;
}

}  // namespace

const Row DeviceStatus::kRow{
    .names = {"device_status"},
    .decoder = DecodeStatusBlock,
    .products = {kKbr78, kQmxHub},
    .cells = {On({kKbr78}, From(0, 10, 0), {0x08, 0x80, 0x00}),
              On({kQmxHub}, From(1, 0, 0), {0x08, 0x80, 0x00})},
};

// A mock hub answers the status block whatever its firmware.
DeviceStatus::DeviceStatus(std::vector<std::any> arguments,
                           const command::ResponseCallback& callback)
    : Described(kRow, std::move(arguments), callback) {
    // The range is replaced before Validate runs, so that the check works with the widened one.
    if (Kind() == kQmxHub && OnMockTransport()) {
        versionRanges_ = {kAnyVersion};
    }
    Validate();
}

const Row StickyErrors::kRow{
    .names = {"sticky_errors"},
    .access = Access::kReadWrite,
    .hidden = true,
    .decoder = DecodeStickyErrors,
    .factory = {.apply = Apply::kAllValuesAlways},
    .products = {kQmxHub, kQmxBar, kQmxPod},
    .builds = kAllBuilds,
    .cells = {On({kQmxHub, kQmxBar, kQmxPod}, kAnyVersion, {0x00, 0x05, 0x00})},
    .takes = "three whole numbers: 0 to read or another number to set, then the two bytes of the "
             "request (0 to 255 each)",
    .counts = {3, 3},
};

// A first value whose low byte is 0 reads, any other sets.
StickyErrors::StickyErrors(std::vector<std::any> arguments,
                           const command::ResponseCallback& callback)
    : Described(kRow, std::move(arguments), callback) {
    // The request type must be settled before Validate. Only the low byte counts: 1 sets, while 0
    // and 256 both read.
    if (source_ != 0 && !values_.empty()) {
        requestType_ = (values_.front() & 0xFF) != 0 ? kRequestSet : kRequestGet;
    }
    Validate();
}

// The first value has already chosen the request type in the constructor and is not sent. With
// fewer than three values nothing is appended.
void StickyErrors::SetValues(const std::vector<std::uint32_t>& values) {
    if (values.size() >= 3) {
        // Both values are checked before either is appended, so an exception from the second check
        // cannot leave half a request in payload_.
        const std::uint8_t first = codec::CheckedByte(values[1]);
        const std::uint8_t second = codec::CheckedByte(values[2]);
        payload_->push_back(first);
        payload_->push_back(second);
    }
}

// The Row's bounds of 1 to 3 serve the cells that give none of their own; the kbr78 manufacturing
// cell widens them to 1 to 7 and the hub cells use 0 to 4. The two hub cells have the same ids,
// bounds and labels, and differ in the build they name and in the hidden flag.
const Row ActiveBootImage::kRow{
    .names = {"active_boot_image"},
    .products = {kKbr5, kKbr78, kQmxHub, kQmxBar, kQmxPod},
    .builds = kAllBuilds,
    .bounds = Range(1, 3),
    .cells = Join({StatusCells(kKbr5, From(1, 0, 0), {0x05, 0x05, 0x32}, kAnyVersion, {0x04, 0x04, 0x1B}),
                   StatusCells(kQmxBar, From(1, 0, 0), {0x05, 0x05, 0x32}, kAnyVersion, {0x04, 0x04, 0x1B}),
                   StatusCells(kQmxPod, From(1, 0, 0), {0x05, 0x05, 0x32}, kAnyVersion, {0x04, 0x04, 0x1B}),
                   {{.kinds = {kKbr78},
                     .when = {kRelease, kDevelopment},
                     .firmware = {kAnyVersion},
                     .ids = {0x08, 0x08, 0x32},
                     .labels = kBarImages},
                    {.kinds = {kKbr78},
                     .when = {kManufacturing},
                     .firmware = {kAnyVersion},
                     .ids = {0x07, 0x07, 0x1B},
                     .bounds = Range(1, 7),
                     .labels = kBarImages},
                    {.kinds = {kQmxHub},
                     .when = {kManufacturing},
                     .firmware = {From(0, 4, 0)},
                     .ids = {0x08, 0x01, 0x09},
                     .bounds = Range(0, 4),
                     .labels = kHubImages},
                    {.kinds = {kQmxHub},
                     .firmware = {From(0, 4, 0)},
                     .ids = {0x08, 0x01, 0x09},
                     .bounds = Range(0, 4),
                     .labels = kHubImages,
                     .hidden = true}}}),
};
ZELKOR_PLAIN_CONSTRUCTOR(ActiveBootImage)

// No bounds or label test: the property is read-only, so Validate refuses a set before this.
void ActiveBootImage::SetValue(int value) {
    payload_->push_back(static_cast<std::uint8_t>(value));
}

// The hub reports the running and the next image; the others the running image alone.
void ActiveBootImage::DecodeReply(std::shared_ptr<Response> response) {
    if (Kind() != kQmxHub) {
        codec::DecodeByte(*response, {valueLabels_, !payload_->empty()});
        return;
    }
    const auto& bytes = response->replyPayload;
    // Both images are needed for the text, so a hub reply with only one is answered with the
    // number -1. The bytes 1 and 4 read "Current image: App1Image; Next image: RecoveryImage" with
    // the hub labels.
    if (bytes.size() < 2) {
        response->payloadKind = command::kPayloadNumber;
        response->value = -1;
        return;
    }
    response->payloadKind = command::kPayloadText;
    response->valueText = "Current image: " + ImageName(bytes[0], valueLabels_) +
                          "; Next image: " + ImageName(bytes[1], valueLabels_);
}

// kbr5 and kbr78 have separate ids for manufacturing firmware, while kbr6 has a single cell, from
// 2.5.0.
const Row Uptime::kRow{
    .names = {"up_time"},
    .decoder = codec::DecodeSigned32,
    .products = {kKbr5, kKbr6, kKbr78},
    .builds = kAllBuilds,
    .cells = Join({StatusCells(kKbr5, From(1, 0, 0), {0x05, 0x05, 0x1D}, kAnyVersion, {0x04, 0x04, 0x19}),
                   {On({kKbr6}, From(2, 5, 0), {0x02, 0x01, 0x1D})},
                   StatusCells(kKbr78, kAnyVersion, {0x08, 0x08, 0x1D}, kAnyVersion, {0x07, 0x07, 0x19})}),
};
ZELKOR_PLAIN_CONSTRUCTOR(Uptime)

const Row UptimeChip1::kRow{
    .names = {"up_time_chip1"},
    .decoder = codec::DecodeSigned32,
    .products = {kKbr78},
    .builds = kMfgOnly,
    .cells = {On({kKbr78}, kAnyVersion, {0x07, 0x07, 0x99})},
};
ZELKOR_PLAIN_CONSTRUCTOR(UptimeChip1)

const Row RealTimeClock::kRow{
    .names = {"real_time_clock"},
    .access = Access::kReadWrite,
    .decoder = DecodeClock,
    .factory = {.apply = Apply::kAllValues},
    .products = {kQmxHub},
    .builds = kAllBuilds,
    .cells = {{.kinds = {kQmxHub}, .when = {kManufacturing}, .firmware = {kAnyVersion}, .ids = {0x08, 0x00, 0x05}},
              {.kinds = {kQmxHub}, .firmware = {kAnyVersion}, .ids = {0x08, 0x00, 0x05}, .hidden = true}},
    .takes = "six whole numbers: the year (1970 to 9999), the month (1 to 12), the day (1 to the "
             "days of the month), the hour (0 to 23), the minute and the second (0 to 59)",
    .counts = {6, 6},
};
ZELKOR_PLAIN_CONSTRUCTOR(RealTimeClock)

// Exactly six values, each a valid part of a date and time (no 30 February, no hour 24): a date
// that the clock cannot hold is refused, not carried over into another one. Sent as the year
// little-endian, then month, day, hour, minute and second.
void RealTimeClock::SetValues(const std::vector<std::uint32_t>& values) {
    if (values.size() != 6) {
        // Does not return, so the indexes 0 to 5 below exist.
        RefuseValueForm(*this, ListText(values.size()));
    }
    const auto year = static_cast<int>(values[0]);
    const auto month = static_cast<int>(values[1]);
    InRange(kFirstClockYear, kLastClockYear, year, "the year");
    // The month has to be tested before the day, because DaysInMonth uses it as a table index. For
    // 2023 the limit for February is 28, for 2024 it is 29.
    InRange(1, 12, month, "the month");
    InRange(1, DaysInMonth(year, month), static_cast<int>(values[2]), "the day");
    InRange(0, 23, static_cast<int>(values[3]), "the hour");
    InRange(0, 59, static_cast<int>(values[4]), "the minute");
    InRange(0, 59, static_cast<int>(values[5]), "the second");
    // 2024 is 0x07E8 and goes out as E8 07. With the five single bytes that follow, the payload
    // has the same seven-byte layout that DecodeClock reads.
    payload_->push_back(static_cast<std::uint8_t>(values[0]));
    payload_->push_back(static_cast<std::uint8_t>(values[0] >> 8));
    for (std::size_t i = 1; i < values.size(); ++i) {
        payload_->push_back(static_cast<std::uint8_t>(values[i]));
    }
}

// The counts tell the generic code that a set takes exactly four values; SetValues tests the
// length again for itself.
const Row Time::kRow{
    .names = {"time"},
    .access = Access::kReadWrite,
    .decoder = DecodeTimeOfDay,
    .factory = {.apply = Apply::kAllValues},
    .products = {kKbr5},
    .bounds = Range(1, 1),
    .cells = {On({kKbr5}, From(1, 0, 0), {0x05, 0x06, 0x03})},
    .takes = "four whole numbers: the clock mode (1: 12-hour, 2: 24-hour), the hour (0 to 23), "
             "the minute and the second (0 to 59)",
    .counts = {4, 4},
};
ZELKOR_PLAIN_CONSTRUCTOR(Time)

void Time::SetValue(int) {
    // A single number cannot say both a mode and a time, so it is refused whatever its value.
    RefuseValueForm(*this, ListText(1));
}

// Exactly four values: clock mode 1..2, hour 0..23, minute and second 0..59, tested in that
// order.
void Time::SetValues(const std::vector<std::uint32_t>& values) {
    if (values.size() != kTimeLength) {
        RefuseValueForm(*this, ListText(values.size()));
    }
    // The hour is held to 0 to 23 in both modes; a 12-hour clock is not given 1 to 12. The values
    // 1, 13, 5, 9 are sent as those four bytes, and DecodeTimeOfDay shows the same bytes as
    // "01:05:09 PM".
    InRange<1, 2>(values[0]);
    InRange<0, 23>(values[1]);
    InRange<0, 59>(values[2]);
    InRange<0, 59>(values[3]);
    for (std::uint32_t value : values) {
        payload_->push_back(static_cast<std::uint8_t>(value));
    }
}

void StatusFamily(FamilyLists& lists) {
    // A property class added to this family needs its own line here to enter the lists.
    lists.Add<DeviceStatus>();
    lists.Add<StickyErrors>();
    lists.Add<ActiveBootImage>();
    lists.Add<Uptime>();
    lists.Add<UptimeChip1>();
    lists.Add<RealTimeClock>();
    lists.Add<Time>();
}

}  // namespace zelkor::device::configuration
