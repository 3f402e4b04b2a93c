/*
 * Builds manufacturing-build commands that read two input states and read or write hardware
 * registers, and turns their reply bytes into a number or a text. Static rows hold names, ids and
 * supported products. For registers, an index from 0 to 4 also selects the ids, the number of
 * address values, the payload layout and the reply layout, so SetValues and DecodeRegister each
 * switch on it. The register constructor settles ids and request type before it validates;
 * SetValues then appends address and value bytes to the shared payload, and DecodeReply passes the
 * answer to DecodeRegister with the same index.
 */
#include "configuration/Registers.h"

#include "configuration/Codecs.h"

namespace zelkor::device::configuration {

namespace {

// The order is the register index used throughout this file. The list must stay above
// HwRegistersBase::kRow, which is initialized from it: within one source file such objects are
// built in order of definition.
const std::vector<std::string> kRegisterNames{"audio_codec_register", "poe_direct_register",
                                              "emac_direct_register",
                                              "emac_physical_direct_register",
                                              "emac_direct_mmd_register"};

// The one space addressed by three values; the others take two.
constexpr int kMmdIndex = 4;

[[noreturn]] void Invalid(const std::string& text) {
    throw command::UnsupportedCommandException("InvalidCommandArgument: " + text);
}

// Only the first reply byte counts: 1 gives "active", 0 "not active", anything else "undefined",
// each after the prefix. An empty reply yields the number -1 instead of a text, so a reader has to
// look at payloadKind first.
void StateText(Response& response, const char* prefix) {
    const auto& b = response.replyPayload;
    if (b.empty()) {
        response.payloadKind = command::kPayloadNumber;
        response.value = -1;
        return;
    }
    response.payloadKind = command::kPayloadText;
    response.valueText = std::string(prefix) + (b[0] == 1   ? "active"
                                                : b[0] == 0 ? "not active"
                                                            : "undefined");
}

std::uint8_t Low(std::uint32_t value) { return static_cast<std::uint8_t>(value & 0xFF); }

}  // namespace

namespace codec {

void DecodeCalibButton(Response& response, const ReplyContext&) {
    StateText(response, "status: ");
}

void DecodeGpioStatus(Response& response, const ReplyContext&) {
    StateText(response, "GPIO status: ");
}

// An empty reply gives the number -1 for each index. Otherwise the index decides where the value
// starts, as some replies carry other bytes before it.
void DecodeRegister(Response& response, int index) {
    const auto& b = response.replyPayload;
    response.payloadKind = command::kPayloadNumber;
    if (b.empty()) {
        response.value = -1;
        return;
    }
    // Does no bounds check, so each caller first makes sure that byte at + 1 exists. The result
    // lies between 0 and 65535: bytes 34 12 give 0x1234, or 4660.
    const auto little16 = [&b](std::size_t at) {
        return static_cast<std::int32_t>(b[at] | (b[at + 1] << 8));
    };
    switch (index) {
        case 0:
        case 1:
            // The value starts at byte 2. A shorter reply switches the payload to a text that
            // reports its size, and value is not set.
            if (b.size() < 3) {
                response.payloadKind = command::kPayloadText;
                response.valueText =
                    "Invalid response data size (" + std::to_string(b.size()) + ").";
            } else if (index == 0 || b.size() == 3) {
                // Index 0 takes one byte however long the reply is; index 1 does so only when the
                // reply ends there. With index 1, the reply 00 10 34 12 takes the other branch and
                // gives 4660.
                response.value = b[2];
            } else {
                response.value = little16(2);
            }
            break;
        case 2: {
            // One little-endian unsigned number; a register holds at most four bytes.
            std::uint32_t value = 0;
            for (std::size_t i = 0; i < b.size() && i < 4; ++i) {
                value |= static_cast<std::uint32_t>(b[i]) << (8 * i);
            }
            // Bytes 01 02 give 0x0201, or 513. With four bytes and the top bit set, the signed
            // result is negative.
            response.value = static_cast<std::int32_t>(value);
            break;
        }
        case 3:
            // Three bytes precede the value, so five are needed. The -1 for a shorter reply cannot
            // be mistaken for a 16-bit value, which is never negative here.
            response.value = b.size() >= 5 ? little16(3) : -1;
            break;
        default:
            response.value = b.size() >= 2 ? little16(0) : -1;
            break;
    }
}

}  // namespace codec

const Row GpioCalibButton::kRow{
    .names = {"gpio_calib_button"},
    .access = Access::kRead,
    .token = true,
    .decoder = codec::DecodeCalibButton,
    .factory = {.apply = Apply::kNothing},
    .products = {kQmxHub},
    .builds = kMfgOnly,
    .cells = {On({kQmxHub}, kAnyVersion, {0x07, 0x07, 0x05})},
};
ZELKOR_PLAIN_CONSTRUCTOR(GpioCalibButton)

const Row GpioStatus::kRow{
    .names = {"gpio_status"},
    .access = Access::kRead,
    .decoder = codec::DecodeGpioStatus,
    .factory = {.apply = Apply::kOwnMaximum64},
    .products = {kKbr78},
    .builds = kMfgOnly,
    .cells = {On({kKbr78}, kAnyVersion, {0x07, 0x07, 0xB4})},
};
ZELKOR_PLAIN_CONSTRUCTOR(GpioStatus)

const Row HwRegistersBase::kRow{
    .names = kRegisterNames,
    .access = Access::kReadWrite,
    .factory = {.apply = Apply::kAllValuesAlways},
    .products = {kQmxHub},
    .builds = kMfgOnly,
    .cells = {On({kQmxHub}, kAnyVersion, {0x07, 0x01, 0x0A})},
};

// Returns the read count and the write count: 2 and 3, or 3 and 4 for the MMD space. SetValues and
// the constructor use the same split, so the three must change together.
ValueCounts HwRegistersBase::CountsTaken() const {
    const std::size_t addressValues = Index() == kMmdIndex ? 3 : 2;
    return {addressValues, addressValues + 1};
}

std::string HwRegistersBase::OwnValueForm() const {
    return Index() == kMmdIndex
               ? "three whole numbers that address the register and, to write it, a fourth: its value"
               : "two whole numbers that address the register and, to write it, a third: its value";
}

HwRegistersBase::HwRegistersBase(int index, std::vector<std::any> arguments,
                                 const command::ResponseCallback& callback)
    : Described(kRow, std::move(arguments), callback, index) {
    struct Space {
        std::uint8_t category, function;
        bool token;
    };
    // Indexed by register space. The row has a single cell for all five, so its ids fit index 0
    // only and are replaced here for the others. The flag marks the spaces that also take their
    // packet flags from the channel: all but index 0.
    static constexpr Space kSpaces[5] = {
        {0x01, 0x0A, false}, {0x07, 0x0A, true}, {0x01, 0x0B, true}, {0x01, 0x0C, true},
        {0x01, 0x0D, true}};
    if (Kind() == kQmxHub && index >= 0 && index < 5) {
        category_ = kSpaces[index].category;
        function_ = kSpaces[index].function;
        if (kSpaces[index].token) {
            SetPacketFlagsFromChannel();
        }
    }
    // The read form carries the address values only.
    const std::size_t addressValues = index == kMmdIndex ? 3 : 2;
    // A request with arguments can arrive as a set although it only addresses a register. Two
    // values for index 0 turn into a get and three stay a set; for index 4 the limit is three. A
    // set without values is left as it is.
    if (requestType_ == kRequestSet && values_.size() >= 1 && values_.size() <= addressValues) {
        requestType_ = kRequestGet;
    }
    // Runs last so that it sees the ids and the request type chosen above.
    Validate();
}

HwRegistersBase::~HwRegistersBase() = default;

// Appends to payload_ without clearing it, so a second call would add a second set of bytes. Too
// few address values throw before anything is appended.
void HwRegistersBase::SetValues(const std::vector<std::uint32_t>& values) {
    if (requestType_ == kRequestNone) {
        return;
    }
    const int index = Index();
    const std::size_t addressValues = index == kMmdIndex ? 3 : 2;
    if (values.size() < addressValues) {
        throw command::UnsupportedCommandException(
            index == kMmdIndex
                ? "UnsupportedCommandException: this function requires 3 (three) integer "
                  "arguments for \"Get\" and 4 (four) for \"Set\". "
                : "UnsupportedCommandException: this function requires 2 (two) integer arguments "
                  "for \"Get\" and 3 (three) for \"Set\". ");
    }
    // One value beyond the address makes this a write. Each values[2] below, or values[3] for the
    // MMD space, is read as the register value only when this holds.
    const bool set = values.size() > addressValues;
    auto& p = *payload_;
    switch (index) {
        case 0:
        case 1: {
            const char* first = index == 0 ? "(Codec A) or " : "(Sel A) or ";
            const char* firstEnd = index == 0 ? " (Codec B). " : " (Sel B). ";
            const std::uint32_t registerMax = index == 0 ? 109 : 255;
            const std::uint32_t valueMax = index == 0 ? 255 : 65535;
            if (values[0] > 1) {
                Invalid(std::string("the first argument of this command should be either 0 ") +
                        first + "1" + firstEnd);
            }
            if (values[1] > registerMax) {
                Invalid("the second argument of this command (Register#) should be between: 0 and " +
                        std::to_string(registerMax) + ". ");
            }
            p.push_back(Low(values[0]));
            p.push_back(Low(values[1]));
            if (set) {
                if (values[2] > valueMax) {
                    Invalid(
                        "the third argument of this command (Register value) should be between: 0 "
                        "and " +
                        std::to_string(valueMax) + ". ");
                }
                p.push_back(Low(values[2]));
                // Index 1 has 16-bit values, sent low byte first: 1, 16, 0x1234 becomes 01 10 34
                // 12. Index 0 stops after one byte, which its maximum of 255 guarantees is enough.
                if (index == 1) {
                    p.push_back(Low(values[2] >> 8));
                }
            }
            break;
        }
        case 2: {
            const std::uint16_t address = codec::CheckedWord(values[0]);
            // A size above 4 is cut to 4, which also keeps the shift in the loop below 32 bits.
            // Address 0x0110, size 2 and value 0x1234 become 10 01 02 34 12; value bits beyond the
            // size are not sent.
            const std::uint8_t size = std::min<std::uint8_t>(codec::CheckedByte(values[1]), 4);
            p.push_back(Low(address));
            p.push_back(Low(address >> 8));
            p.push_back(size);
            if (set) {
                for (std::uint8_t i = 0; i < size; ++i) {
                    p.push_back(Low(values[2] >> (8 * i)));
                }
            }
            break;
        }
        case 3: {
            const std::uint8_t first = codec::CheckedByte(values[0]);
            const std::uint16_t address = codec::CheckedWord(values[1]);
            // All conversions come before the first push_back, so if one throws, the payload is
            // still untouched.
            const std::uint16_t value = set ? codec::CheckedWord(values[2]) : 0;
            p.push_back(first);
            p.push_back(Low(address));
            p.push_back(Low(address >> 8));
            if (set) {
                // The value goes high byte first, the address before it low byte first: 1, 0x0203,
                // 0x0405 becomes 01 03 02 04 05.
                p.push_back(Low(value >> 8));
                p.push_back(Low(value));
            }
            break;
        }
        // Serves index 4 alone: the length check above demands three address values just for that
        // index, so a further space needs its own case.
        default: {
            // Three address bytes, then the 16-bit value.
            const std::uint8_t first = codec::CheckedByte(values[0]);
            const std::uint8_t second = codec::CheckedByte(values[1]);
            const std::uint8_t third = codec::CheckedByte(values[2]);
            const std::uint16_t value = set ? codec::CheckedWord(values[3]) : 0;
            p.push_back(first);
            p.push_back(second);
            p.push_back(third);
            if (set) {
                p.push_back(Low(value >> 8));
                p.push_back(Low(value));
            }
            break;
        }
    }
}

// One number can never address a register, since each space needs at least two.
void HwRegistersBase::SetValue(int) { codec::RefuseSingleValue(); }

// The row names no decoder because the layout depends on the index, which a row decoder is not
// given.
void HwRegistersBase::DecodeReply(std::shared_ptr<Response> response) {
    codec::DecodeRegister(*response, Index());
}

void RegistersFamily(FamilyLists& lists) {
    lists.Add<GpioCalibButton>();
    lists.Add<GpioStatus>();
    // The bound must match the number of entries in kRegisterNames and kSpaces.
    for (int index = 0; index < 5; ++index) {
        lists.Add<HwRegistersBase>(index);
    }
}

}  // namespace zelkor::device::configuration
