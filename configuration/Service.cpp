/*
 * Describes the service commands as static rows (names, products, firmware, message ids, value
 * counts) and supplies what a row cannot express. On the way out, a constructor works out the
 * request type where it depends on the number of values and then calls Validate, while SetValues
 * turns the numbers into payload bytes. On the way back, the decoder named in a row checks the
 * reply's length before reading it and fills the matching member of Response, or a failure text or
 * -1. Byte order belongs to each command: the UDP entry is big-endian, the opcode, the updater
 * argument and the block-transfer fields are little-endian. ServiceFamily finally adds the classes
 * to the lists.
 */
#include "configuration/Service.h"
#include "Utilities/Bytes.h"

#include <cstdio>

#include "configuration/Codecs.h"

namespace zelkor::device::configuration {

namespace {

// The rows below read this vector during their own initialisation. Objects of one translation unit
// are initialised in the order of their definitions, so it has to stay above them.
const std::vector<int> kQmxKinds{kQmxHub, kQmxBar, kQmxPod};

constexpr const char* kVectorOnlyText =
    "UnsupportedCommandException: this function requires a vector of integers as its argument. ";

// Puts the high byte first, so 0x1234 becomes 12 34. Bits above the sixteenth are dropped, which
// is why callers pass words that went through CheckedWord.
void AppendBigEndian16(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
    bytes.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

// Manufacturing builds address the service destination, the others the application.
std::vector<Cell> ByBuild(const std::vector<int>& kinds, std::uint8_t category,
                          std::uint8_t function) {
    // Only the first id byte and the condition differ between the two cells. With 0x02 and 0x03
    // they give 07 02 03 under kMfgOnly and 08 02 03 without a condition.
    return {Cell{.kinds = kinds,
                 .when = kMfgOnly,
                 .firmware = {kAnyVersion},
                 .ids = {0x07, category, function}},
            Cell{.kinds = kinds, .firmware = {kAnyVersion}, .ids = {0x08, category, function}}};
}

}  // namespace

namespace codec {

void DecodeDiscovery(Response& response, const ReplyContext&) {
    const auto& b = response.replyPayload;
    response.payloadKind = command::kPayloadText;
    static const char* const kComponents[] = {"", "QMX_SystemHub", "QMX_AudioBar", "QMX_MicPod"};
    static const char* const kBuilds[] = {"", "Release", "Manufacturing"};
    // The range tests also protect the table lookups below: both tables have an empty entry at
    // index 0, so valid indices start at 1. At least 15 bytes must follow the two index bytes.
    if (b.size() < 17 || b[0] < 1 || b[0] > 3 || b[1] < 1 || b[1] > 2) {
        response.valueText = kFailedToGetString;
        return;
    }
    // A reply starting 02 01 gives "QMX_AudioBar-Release: " followed by all the remaining bytes as
    // text.
    response.valueText = std::string(kComponents[b[0]]) + "-" + kBuilds[b[1]] + ": " +
                         std::string(b.begin() + 2, b.end());
}

void DecodeUdpInfo(Response& response, const ReplyContext&) {
    const auto& b = response.replyPayload;
    // The fields take 2 + 2 + 4 bytes. A shorter reply is reported as the number -1, so a caller
    // has to look at payloadKind before using udpInfo.
    if (b.size() < 8) {
        response.payloadKind = command::kPayloadNumber;
        response.value = -1;
        return;
    }
    response.payloadKind = command::kPayloadUdpInfo;
    response.udpInfo.first = ReadBigEndian16(b, 0);
    response.udpInfo.second = ReadBigEndian16(b, 2);
    response.udpInfo.third = ReadBigEndian32(b, 4);
}

void DecodePublishOpcode(Response& response, const ReplyContext&) {
    const auto& b = response.replyPayload;
    response.payloadKind = command::kPayloadText;
    if (b.size() < 3) {
        response.valueText = "failed to get publish opcode";
        return;
    }
    char token[8];
    // The opcode arrives low byte first: 34 12 prints as 1234. The largest value, ffff, needs five
    // characters with its terminator and fits the buffer.
    std::snprintf(token, sizeof token, "%x", static_cast<unsigned>(b[1]) * 256u + b[0]);
    response.valueText =
        std::string("Token: 0x") + token + " State: " + std::to_string(b[2]) + "\n";
}

void DecodeBlockTransferInfo(Response& response, const ReplyContext&) {
    const auto& b = response.replyPayload;
    if (b.size() < 8) {
        response.payloadKind = command::kPayloadText;
        response.valueText = "failed to get block transfer info";
        return;
    }
    response.payloadKind = command::kPayloadBlockTransferInfo;
    response.blockTransferInfo.first = b[0];
    response.blockTransferInfo.second = b[1];
    // The little-endian word is scaled by eight: bytes 40 00 are 64 and are stored as 512.
    response.blockTransferInfo.third =
        static_cast<std::uint16_t>((static_cast<unsigned>(b[2]) | (b[3] << 8)) * 8u);
    // Each byte is widened before its shift, since a plain b[7] << 24 would be done in signed int
    // and could reach the sign bit. Bytes 78 56 34 12 give 0x12345678.
    response.blockTransferInfo.fourth =
        static_cast<std::uint32_t>(b[4]) | static_cast<std::uint32_t>(b[5]) << 8 |
        static_cast<std::uint32_t>(b[6]) << 16 | static_cast<std::uint32_t>(b[7]) << 24;
}

void DecodeZfwupStatus(Response& response, const ReplyContext&) {
    const auto& b = response.replyPayload;
    // All five bytes are required; a shorter reply becomes the number -1 and leaves zfwupStatus
    // untouched.
    if (b.size() < 5) {
        response.payloadKind = command::kPayloadNumber;
        response.value = -1;
        return;
    }
    response.payloadKind = command::kPayloadZfwupStatus;
    response.zfwupStatus = {b[0], b[1], b[2], b[3], b[4]};
}

}  // namespace codec

const Row PjpDiscover::kRow{
    .names = {"pjp_discover"},
    .access = Access::kRead,
    .hidden = true,
    .decoder = codec::DecodeDiscovery,
    .factory = {.apply = Apply::kNothing},
    .products = kQmxKinds,
    .builds = kAllBuilds,
    .cells = {On(kQmxKinds, kAnyVersion, {0x00, 0x00, 0x08})},
};
ZELKOR_PLAIN_CONSTRUCTOR(PjpDiscover)

const Row PjpPing::kRow{
    .names = {"pjp_ping"},
    .access = Access::kWrite,
    .hidden = true,
    .factory = {.apply = Apply::kNothing},
    .products = kQmxKinds,
    .builds = kAllBuilds,
    .bounds = Range(1, 1),
    .cells = {On(kQmxKinds, kAnyVersion, {0x07, 0x00, 0x00})},
};

PjpPing::PjpPing(std::vector<std::any> arguments, const command::ResponseCallback& callback)
    : Described(kRow, std::move(arguments), callback) {
    // Set ahead of Validate so that the check sees the final request type.
    requestType_ = kRequestSet;
    Validate();
}

const Row UdpInfo::kRow{
    .names = {"udp_info"},
    .access = Access::kReadWrite,
    .decoder = codec::DecodeUdpInfo,
    .factory = {.apply = Apply::kAllValuesAlways},
    .products = {kQmxHub},
    .cells = {On({kQmxHub}, From(0, 5, 0), {0x00, 0x02, 0x07})},
    .takes = "one whole number (the entry to read, 0 to 65535), or two or three to set: two numbers "
             "from 0 to 65535 and a 32-bit number",
    .counts = {1, 3},
};

UdpInfo::UdpInfo(std::vector<std::any> arguments, const command::ResponseCallback& callback)
    : Described(kRow, std::move(arguments), callback) {
    // {7} is a get of entry 7 and {7, 80} a set. An empty list also counts as a get.
    requestType_ = values_.size() < 2 ? kRequestGet : kRequestSet;
    Validate();
}

void UdpInfo::SetValues(const std::vector<std::uint32_t>& values) {
    if (values.empty()) {
        return;
    }
    // Both words are converted before anything is appended, so a value refused here leaves no
    // half-written payload.
    const std::uint16_t first = codec::CheckedWord(values[0]);
    const std::uint16_t second = values.size() > 1 ? codec::CheckedWord(values[1]) : 0;
    AppendBigEndian16(*payload_, first);
    if (values.size() == 1) {
        return;
    }
    // A set always has eight bytes, in the layout DecodeUdpInfo reads; a missing third number is
    // sent as 0. {0x1234, 16, 5} becomes 12 34 00 10 00 00 00 05.
    AppendBigEndian16(*payload_, second);
    codec::AppendBigEndian32(*payload_, values.size() > 2 ? values[2] : 0);
}

const Row PublishOpcode::kRow{
    .names = {"publish_opcode"},
    .access = Access::kReadWrite,
    .hidden = true,
    .decoder = codec::DecodePublishOpcode,
    .factory = {.apply = Apply::kAllValuesAlways},
    .products = kQmxKinds,
    .builds = kAllBuilds,
    .cells = ByBuild(kQmxKinds, 0x02, 0x03),
    .takes = "the opcode (0 to 65535) to read its state, or the opcode and its state (0 to 255) to "
             "set it",
    .counts = {1, 2},
};

PublishOpcode::PublishOpcode(std::vector<std::any> arguments,
                             const command::ResponseCallback& callback)
    : Described(kRow, std::move(arguments), callback) {
    requestType_ = values_.empty() ? 0x00 : values_.size() == 1 ? kRequestGet : kRequestSet;
    Validate();
}

// Writes the opcode low byte first, with the state byte behind it for a set, and derives the
// request type again from the list it is given. Type and payload thus agree even when the list
// differs from the constructor's values. {0x1234, 1} gives 34 12 01 and a set.
void PublishOpcode::SetValues(const std::vector<std::uint32_t>& values) {
    if (values.empty()) {
        return;
    }
    const std::uint16_t opcode = codec::CheckedWord(values[0]);
    if (values.size() == 1) {
        AppendLittleEndian(*payload_, opcode, 2);
        requestType_ = kRequestGet;
        return;
    }
    // Checked before the opcode is appended, so a refused state adds no bytes.
    const std::uint8_t state = codec::CheckedByte(values[1]);
    AppendLittleEndian(*payload_, opcode, 2);
    payload_->push_back(state);
    requestType_ = kRequestSet;
}

const Row BlockTransferInfo::kRow{
    .names = {"block_transfer_info"},
    .access = Access::kRead,
    .decoder = codec::DecodeBlockTransferInfo,
    .products = kQmxKinds,
    .builds = kAllBuilds,
    .cells = ByBuild(kQmxKinds, 0x04, 0x00),
};

// Listed only in manufacturing builds.
BlockTransferInfo::BlockTransferInfo(std::vector<std::any> arguments,
                                     const command::ResponseCallback& callback)
    : Described(kRow, std::move(arguments), callback) {
    // Without a firmware record the command stays hidden. The null test has to come first because
    // the second operand dereferences the pointer.
    hidden_ = !firmware_ || firmware_->buildType != kManufacturing;
    Validate();
}

const Row ZfwupCmd::kRow{
    .names = {"zfwup"},
    .access = Access::kWrite,
    .factory = {.apply = Apply::kAllValues},
    .products = {kQmxHub},
    .builds = kAllBuilds,
    .labels = {{0, "Validate"}, {1, "LinuxFwup"}, {2, "Decrypt"}, {3, "StartParse"}},
    .cells = {On({kQmxHub}, kAnyVersion, {0x00, 0x00, 0x0A})},
    .takes = "two whole numbers: the action 3 (\"StartParse\") and its argument (0 to 65535)",
    .counts = {2, 2},
};
ZELKOR_PLAIN_CONSTRUCTOR(ZfwupCmd)

void ZfwupCmd::SetValues(const std::vector<std::uint32_t>& values) {
    if (values.empty()) {
        return;
    }
    // The action is the number of one of the labels, not any number whose low byte is one.
    if (values[0] > 0xFF || valueLabels_.count(static_cast<std::uint8_t>(values[0])) == 0) {
        throw command::UnsupportedCommandException(
            "UnsupportedCommandException: invalid action type. ");
    }
    const auto action = static_cast<std::uint8_t>(values[0]);
    payload_->push_back(action);
    // Actions 0 to 2 have labels and pass the test above, but end here; only 3 goes on to its
    // argument.
    if (action != 3) {
        throw command::UnsupportedCommandException("UnsupportedCommandException: not implemented. ");
    }
    if (values.size() < 2) {
        throw command::UnsupportedCommandException(
            "UnsupportedCommandException: invalid number of arguments. ");
    }
    if (values[1] > 0xFFFF) {
        utilities::ThrowBoundedValue(0, 0xFFFF, static_cast<int>(values[1]));
    }
    // The argument follows the action byte, low byte first: {3, 0x1234} gives 03 34 12.
    AppendLittleEndian(*payload_, values[1], 2);
}

void ZfwupCmd::SetValue(int) {
    throw command::UnsupportedCommandException(kVectorOnlyText);
}

const Row ZfwupStat::kRow{
    .names = {"zfwup_stat"},
    .access = Access::kRead,
    .decoder = codec::DecodeZfwupStatus,
    .factory = {.apply = Apply::kAllValues},
    .products = {kQmxHub},
    .builds = kAllBuilds,
    .cells = {On({kQmxHub}, kAnyVersion, {0x00, 0x00, 0x0B})},
    .takes = "one or two whole numbers from 0 to 255",
    .counts = {1, 2},
};

ZfwupStat::ZfwupStat(std::vector<std::any> arguments, const command::ResponseCallback& callback)
    : Described(kRow, std::move(arguments), callback) {
    // One value makes a get, two or more a set. With none, the request type stays as the base
    // constructor left it.
    if (values_.size() == 1) {
        requestType_ = kRequestGet;
    } else if (values_.size() >= 2) {
        requestType_ = kRequestSet;
    }
    Validate();
}

void ZfwupStat::SetValues(const std::vector<std::uint32_t>& values) {
    if (values.empty()) {
        return;
    }
    // One payload byte per value, in the order given.
    codec::AppendCheckedBytes(*payload_, values);
}

void ZfwupStat::SetValue(int) {
    throw command::UnsupportedCommandException(kVectorOnlyText);
}

void ServiceFamily(FamilyLists& lists) {
    // A command reaches the lists through this function only if it has its own line here.
    lists.Add<PjpDiscover>();
    lists.Add<PjpPing>();
    lists.Add<UdpInfo>();
    lists.Add<PublishOpcode>();
    lists.Add<BlockTransferInfo>();
    lists.Add<ZfwupCmd>();
    lists.Add<ZfwupStat>();
}

}  // namespace zelkor::device::configuration
