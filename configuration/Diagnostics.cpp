/*
 * Describes the manufacturing tests, the two 50-byte storage blocks and the rpi status requests.
 * Small row builders produce the table entries of requests that differ in little more than name
 * and function id, and each class binds one such row. Where the plain setter does not fit the
 * payload, the class overrides it: two-byte values for the eMMC tests, a pair for the GPIO test, a
 * whole block for storage. Replies go through the decoder named in the row, and DiagnosticsFamily
 * registers the classes.
 */
#include "configuration/Diagnostics.h"

#include <cstdio>

#include "configuration/Codecs.h"

namespace zelkor::device::configuration {

namespace {

// The encoder, the decoder and the error texts use this length. StorageRow spells the 50 out again
// in its takes text and its counts, so a change has to reach both places.
constexpr std::size_t kStorageBytes = 50;

constexpr const char* kGpioTestArguments =
    "UnsupportedCommandException: this function requires the enable/disable argument and the "
    "test mode argument.";

// Ends with a space because AppendStorageBlock continues the sentence with the number of values it
// received.
const std::string kStorageArguments =
    "UnsupportedCommandException: this function requires a vector of " +
    std::to_string(kStorageBytes) + " integers as its argument. ";

// Has to stay above TestEEPROM::kRow, which reads it while being initialized: objects in one
// source file are initialized from top to bottom, and an earlier row would find this list not yet
// built.
const std::vector<int> kQmxKinds{kQmxHub, kQmxBar, kQmxPod};

// A kbr7/kbr8 manufacturing test (the hub lists the loopback tests but no firmware runs them).
Row LoopbackRow(std::string name, std::uint8_t function) {
    // Destination and category are 0x07 for these tests; only the name and the function byte tell
    // them apart. The reply is one outcome byte, shown as text by DecodeResultText.
    return Row{.names = {std::move(name)},
               .access = Access::kReadWrite,
               .decoder = codec::DecodeResultText,
               .factory = {.apply = Apply::kOwnMaximum},
               .products = {kKbr78, kQmxHub},
               .builds = kMfgOnly,
               .bounds = Range(1, 1),
               .cells = {On({kKbr78}, kAnyVersion, {0x07, 0x07, function}),
                         On({kQmxHub}, kNoVersion)}};
}

// Differs from the loopback rows in its reply, a 16-bit number instead of an outcome byte. The
// classes using this row also send their value in two bytes.
Row EmmcRow(std::string name, std::uint8_t function) {
    return Row{.names = {std::move(name)},
               .access = Access::kReadWrite,
               .decoder = codec::DecodeUnsigned16,
               .factory = {.apply = Apply::kOwnMaximum},
               .products = {kKbr78},
               .builds = kMfgOnly,
               .bounds = Range(1, 1),
               .cells = {On({kKbr78}, kAnyVersion, {0x07, 0x07, function})}};
}

Row StorageRow(std::string name, std::uint8_t function) {
    return Row{.names = {std::move(name)},
               .access = Access::kReadWrite,
               .decoder = codec::DecodeStorageBlock,
               .factory = {.apply = Apply::kAllValues},
               .products = {kKbr78},
               .cells = {On({kKbr78}, From(0, 9, 0), {0x08, 0x08, function})},
               .takes = "50 whole numbers from 0 to 255 (the bytes of the block)",
               .counts = {50, 50}};
}

// Release and development builds from major 100 (after the version reduction, 200 and up);
// manufacturing builds at the service destination.
Row StatusRow(std::string name, Access access, std::uint8_t function, VersionRange mfgFirmware) {
    // Both cells use the same function byte and differ in destination and category, 0x07 for
    // manufacturing builds and 0x08 otherwise. The mfgFirmware range applies to the manufacturing
    // cell alone.
    return Row{.names = {std::move(name)},
               .access = access,
               .products = {kKbr78},
               .builds = kAllBuilds,
               .bounds = Range(1, 1),
               .cells = {Cell{.kinds = {kKbr78},
                              .when = kMfgOnly,
                              .firmware = {mfgFirmware},
                              .ids = {0x07, 0x07, function}},
                         On({kKbr78}, From(100, 0, 0), {0x08, 0x08, function})}};
}

// Keeps the low 16 bits of the value, high byte first. The eMMC rows admit only 1, which goes out
// as 00 01.
void AppendBigEndian16(std::vector<std::uint8_t>& payload, int value) {
    payload.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
    payload.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

}  // namespace

namespace codec {

// The payload kind is text in both outcomes, so a reply of the wrong length shows up only in the
// wording, which gives the number of bytes received.
void DecodeStorageBlock(Response& response, const ReplyContext&) {
    const auto& b = response.replyPayload;
    response.payloadKind = command::kPayloadText;
    if (b.size() != kStorageBytes) {
        response.valueText = "Invalid answer: only " + std::to_string(b.size()) +
                             "bytes received out of " + std::to_string(kStorageBytes) + ".";
        return;
    }
    std::string text;
    for (std::uint8_t byte : b) {
        // Room for two digits, the space and the terminating NUL. The byte 0x0A becomes "0A ", so
        // a full block gives 150 characters, the last one a space.
        char pair[4];
        std::snprintf(pair, sizeof pair, "%02X ", static_cast<unsigned>(byte));
        text += pair;
    }
    response.valueText = text;
}

// The count is checked here and the range of each value in AppendCheckedBytes, both before the
// first byte is appended, so a refused block leaves the payload as it was.
void AppendStorageBlock(std::vector<std::uint8_t>& payload,
                        const std::vector<std::uint32_t>& values) {
    if (values.size() != kStorageBytes) {
        throw command::UnsupportedCommandException(kStorageArguments + "Received only " +
                                                   std::to_string(values.size()));
    }
    AppendCheckedBytes(payload, values);
}

// Shared by the number and text setters of both storage classes, so each of them refuses with the
// message that asks for 50 integers.
void RefuseStorageSingleValue() { throw command::UnsupportedCommandException(kStorageArguments); }

}  // namespace codec

const Row TestAuxLoopback::kRow = LoopbackRow("test_aux_loopback", 0xB5);
ZELKOR_PLAIN_CONSTRUCTOR(TestAuxLoopback)

const Row TestEthernetLoopback::kRow = LoopbackRow("test_ethernet_loopback", 0x0F);
ZELKOR_PLAIN_CONSTRUCTOR(TestEthernetLoopback)

const Row TestEEPROM::kRow{
    .names = {"test_eeprom"},
    .access = Access::kReadWrite,
    .factory = {.apply = Apply::kOwnMaximum},
    .products = {kKbr78, kQmxHub, kQmxBar, kQmxPod},
    .builds = kMfgOnly,
    .bounds = Range(1, 1),
    .cells = {On({kKbr78}, kAnyVersion, {0x07, 0x07, 0x0E}),
              {.kinds = kQmxKinds,
               .firmware = {kAnyVersion},
               .ids = {0x07, 0x07, 0x00},
               .access = Access::kWrite}},
};
ZELKOR_PLAIN_CONSTRUCTOR(TestEEPROM)

void TestEEPROM::SetValue(int value) {
    // The split follows the cells of the row: kKbr78 has function 0x0E and sends its value through
    // the inherited setter, while the other kinds use function 0x00, for writing only.
    if (Kind() == kKbr78) {
        Described::SetValue(value);
    }
    // The room-system kinds take the test as a set without payload.
}

const Row TestEMMC::kRow = EmmcRow("test_emmc", 0x18);
ZELKOR_PLAIN_CONSTRUCTOR(TestEMMC)
void TestEMMC::SetValue(int value) { AppendBigEndian16(*payload_, value); }

const Row TestEMMCChip1::kRow = EmmcRow("test_emmc_chip1", 0x98);
ZELKOR_PLAIN_CONSTRUCTOR(TestEMMCChip1)
void TestEMMCChip1::SetValue(int value) { AppendBigEndian16(*payload_, value); }

const Row EmacSnakeTest::kRow{
    .names = {"emac_snake_test"},
    .access = Access::kWrite,
    .token = true,
    .products = {kQmxHub},
    .builds = kMfgOnly,
    .bounds = Range(0, 1),
    .cells = {On({kQmxHub}, kAnyVersion, {0x07, 0x07, 0x10})},
};
ZELKOR_PLAIN_CONSTRUCTOR(EmacSnakeTest)

const Row RpiGpioTest::kRow{
    .names = {"rpi_gpio_test"},
    .access = Access::kWrite,
    .factory = {.apply = Apply::kAllValues},
    .products = {kQmxHub},
    .builds = kMfgOnly,
    .cells = {On({kQmxHub}, From(0, 3, 0), {0x07, 0x07, 0x0F})},
    .takes = "two whole numbers: a flag and the GPIO (0 to 255)",
    .counts = {2, 2},
};
ZELKOR_PLAIN_CONSTRUCTOR(RpiGpioTest)

void RpiGpioTest::SetValues(const std::vector<std::uint32_t>& values) {
    // Guards the two element reads below. Values after the second are not looked at here; the
    // row's counts ask for exactly two.
    if (values.size() < 2) {
        throw command::UnsupportedCommandException(kGpioTestArguments);
    }
    // Both values are checked before the first is appended, so a refused GPIO does not leave a
    // lone flag in the payload.
    const std::uint8_t flag = codec::CheckedByte(values[0]);
    const std::uint8_t gpio = codec::CheckedByte(values[1]);
    // Any flag from 1 to 255 is sent as 1: the values 5 and 17 go out as 01 11 in hexadecimal. A
    // flag of 256 is refused by the check above, not taken as set.
    payload_->push_back(flag != 0 ? 1 : 0);
    payload_->push_back(gpio);
}

// One number cannot carry both the flag and the GPIO, so this form is refused with the same text
// as a list that is too short.
void RpiGpioTest::SetValue(int) { throw command::UnsupportedCommandException(kGpioTestArguments); }

const Row RpiDataStorage01::kRow = StorageRow("rpi_data_storage_1", 0x43);
ZELKOR_PLAIN_CONSTRUCTOR(RpiDataStorage01)
void RpiDataStorage01::SetValues(const std::vector<std::uint32_t>& values) {
    codec::AppendStorageBlock(*payload_, values);
}
// Number and text setters are both overridden, so that neither reaches the inherited one and puts
// something other than a whole block into the payload.
void RpiDataStorage01::SetValue(int) { codec::RefuseStorageSingleValue(); }
void RpiDataStorage01::SetText(const std::string&) { codec::RefuseStorageSingleValue(); }

const Row RpiDataStorage02::kRow = StorageRow("rpi_data_storage_2", 0x44);
ZELKOR_PLAIN_CONSTRUCTOR(RpiDataStorage02)
void RpiDataStorage02::SetValues(const std::vector<std::uint32_t>& values) {
    codec::AppendStorageBlock(*payload_, values);
}
void RpiDataStorage02::SetValue(int) { codec::RefuseStorageSingleValue(); }
void RpiDataStorage02::SetText(const std::string&) { codec::RefuseStorageSingleValue(); }

// The last argument limits manufacturing firmware only: any version here, from 0.9.0 for the
// running status below. The start at 100.0.0 for other builds is fixed in StatusRow.
const Row RpiDetectStatus::kRow = StatusRow("rpi_detect_status", Access::kRead, 0x40, kAnyVersion);
ZELKOR_PLAIN_CONSTRUCTOR(RpiDetectStatus)

const Row RpiRunningStatus::kRow =
    StatusRow("rpi_running_status", Access::kWrite, 0x41, From(0, 9, 0));
ZELKOR_PLAIN_CONSTRUCTOR(RpiRunningStatus)

void DiagnosticsFamily(FamilyLists& lists) {
    lists.Add<TestAuxLoopback>();
    lists.Add<TestEthernetLoopback>();
    lists.Add<TestEEPROM>();
    lists.Add<TestEMMC>();
    lists.Add<TestEMMCChip1>();
    lists.Add<EmacSnakeTest>();
    lists.Add<RpiGpioTest>();
    lists.Add<RpiDataStorage01>();
    lists.Add<RpiDataStorage02>();
    lists.Add<RpiDetectStatus>();
    lists.Add<RpiRunningStatus>();
}

}  // namespace zelkor::device::configuration
