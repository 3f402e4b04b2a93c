/*
 * Turns the bytes of a device reply into the number or text a response carries, and packs outgoing
 * values into payload bytes. A decoder reads replyPayload, leaves it unchanged, and sets
 * payloadKind together with value or valueText. The numeric decoders go through SetNumber and give
 * -1 for a reply too short to read. In the other direction, values are range-checked before they
 * are narrowed, and multi-byte numbers go out most significant byte first.
 */
#include "configuration/Codecs.h"

#include <chrono>

#include "Utilities/Time.h"
#include "network/DeviceIdentity.h"

namespace zelkor::device::configuration::codec {

namespace {

constexpr auto kSettle = std::chrono::milliseconds(100);

// Kind and number change together; valueText is left alone, so a decoder that also has a label
// adds it separately.
void SetNumber(Response& response, std::int32_t value) {
    response.payloadKind = command::kPayloadNumber;
    response.value = value;
}

// Word counts from 0 to 3, which keeps the last byte read at offset 15 or below. Word 2 starts at
// offset 8, where 2A 00 00 00 gives 42.
void DecodeTemperature(Response& response, std::size_t word) {
    const auto& bytes = response.replyPayload;
    if (bytes.size() >= 16) {
        const std::size_t at = 4 * word;
        // Each byte is widened to 32 unsigned bits before the shift; as a plain int, a top byte of
        // 0x80 or more would be shifted into the sign bit.
        const std::uint32_t little = static_cast<std::uint32_t>(bytes[at]) |
                                     static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
                                     static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
                                     static_cast<std::uint32_t>(bytes[at + 3]) << 24;
        SetNumber(response, static_cast<std::int32_t>(little));
    } else if (bytes.size() >= 4) {
        // A reply of this length holds one number, so the word is not used and the four word
        // decoders give the same value.
        SetNumber(response, static_cast<std::int32_t>(ReadBigEndian32(bytes, 0)));
    } else if (word == 3 && !bytes.empty()) {
        SetNumber(response, bytes[0]);
    } else {
        SetNumber(response, -1);
    }
}

}  // namespace

std::uint8_t CheckedByte(std::uint32_t value) {
    if (value > 0xFF) {
        utilities::ThrowBoundedValue(0, 0xFF, static_cast<int>(value));
    }
    return static_cast<std::uint8_t>(value);
}

std::uint16_t CheckedWord(std::uint32_t value) {
    if (value > 0xFFFF) {
        utilities::ThrowBoundedValue(0, 0xFFFF, static_cast<int>(value));
    }
    return static_cast<std::uint16_t>(value);
}

// The loop runs only for the exception it may raise. The insert afterwards narrows each value to a
// byte, which loses nothing because every value has already passed.
void AppendCheckedBytes(std::vector<std::uint8_t>& payload, const std::vector<std::uint32_t>& values) {
    for (const std::uint32_t value : values) {
        CheckedByte(value);
    }
    payload.insert(payload.end(), values.begin(), values.end());
}

// Needs at + 3 to be a valid index. The bytes 00 01 02 03 give 66051.
std::uint32_t ReadBigEndian32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) << 24 |
           static_cast<std::uint32_t>(bytes[at + 1]) << 16 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 8 | static_cast<std::uint32_t>(bytes[at + 3]);
}

std::uint16_t ReadBigEndian16(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

// The shifts run 24, 16, 8, 0 and the cast keeps the low byte each time, so 0x12345678 is appended
// as 12 34 56 78.
void AppendBigEndian32(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

// A byte without an entry in the labels still gives its number; valueText then keeps what it held
// before.
void DecodeByte(Response& response, const ReplyContext& context) {
    if (response.replyPayload.empty()) {
        SetNumber(response, -1);
        return;
    }
    const std::uint8_t first = response.replyPayload.front();
    SetNumber(response, first);
    const auto label = context.labels.find(first);
    if (label != context.labels.end()) {
        response.valueText = label->second;
    }
}

// The reply is decoded first and the pause follows on the calling thread, also when the reply to
// the set was empty. A get returns without waiting.
void SettleAfterSet(Response& response, const ReplyContext& context) {
    DecodeByte(response, context);
    if (context.wasSet) {
        utilities::timing::SleepFor(kSettle);
    }
}

// The byte 0xFF is a genuine -1 here, the same number an empty reply gives.
void DecodeSigned8(Response& response, const ReplyContext&) {
    const auto& bytes = response.replyPayload;
    SetNumber(response, bytes.empty() ? -1 : static_cast<std::int8_t>(bytes.front()));
}

void DecodeSigned16(Response& response, const ReplyContext&) {
    const auto& bytes = response.replyPayload;
    SetNumber(response, bytes.size() >= 2 ? static_cast<std::int16_t>(ReadBigEndian16(bytes, 0)) : -1);
}

// The result is widened to int, so FF FF gives 65535 and stays distinct from the -1 of a short
// reply.
void DecodeUnsigned16(Response& response, const ReplyContext&) {
    const auto& bytes = response.replyPayload;
    SetNumber(response, bytes.size() >= 2 ? ReadBigEndian16(bytes, 0) : -1);
}

void DecodeRt60(Response& response, const ReplyContext& context) {
    DecodeUnsigned16(response, context);
    if (response.replyPayload.size() < 2) {
        response.message = "invalid vector subscript";
    }
}

void DecodeSigned32(Response& response, const ReplyContext&) {
    const auto& bytes = response.replyPayload;
    SetNumber(response, bytes.size() >= 4 ? static_cast<std::int32_t>(ReadBigEndian32(bytes, 0)) : -1);
}

void DecodeTemperatureWord0(Response& response, const ReplyContext&) {
    DecodeTemperature(response, 0);
}
void DecodeTemperatureWord1(Response& response, const ReplyContext&) {
    DecodeTemperature(response, 1);
}
void DecodeTemperatureWord2(Response& response, const ReplyContext&) {
    DecodeTemperature(response, 2);
}
void DecodeTemperatureWord3(Response& response, const ReplyContext&) {
    DecodeTemperature(response, 3);
}

// The text is built from the byte range, not from a C string, so a NUL inside the reply does not
// end it.
void DecodeRawText(Response& response, const ReplyContext&) {
    response.payloadKind = command::kPayloadText;
    const auto& bytes = response.replyPayload;
    response.valueText =
        bytes.empty() ? std::string(kFailedToGetString) : std::string(bytes.begin(), bytes.end());
}

// An empty reply makes this a number and not a text, so payloadKind has to be read before
// valueText.
void DecodeResultText(Response& response, const ReplyContext&) {
    const auto& bytes = response.replyPayload;
    if (bytes.empty()) {
        SetNumber(response, -1);
        return;
    }
    response.payloadKind = command::kPayloadText;
    response.valueText = bytes[0] == 1 ? "success" : bytes[0] == 0 ? "failure" : "undefined";
}

namespace {

// The digits string must hold sixteen characters. The high half of a byte comes first and leading
// zeros stay: 0x0A gives "0a" with the lower-case digits.
void DecodeHex(Response& response, const char* digits) {
    response.payloadKind = command::kPayloadText;
    const auto& bytes = response.replyPayload;
    if (bytes.empty()) {
        response.valueText = kFailedToGetString;
        return;
    }
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0F]);
    }
    response.valueText = std::move(text);
}

}  // namespace

void DecodeLowerHex(Response& response, const ReplyContext&) {
    DecodeHex(response, "0123456789abcdef");
}

void DecodeUpperHex(Response& response, const ReplyContext&) {
    DecodeHex(response, "0123456789ABCDEF");
}

std::string SerialText(const std::vector<std::uint8_t>& bytes) {
    return network::transport::SerialText(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void DecodeSerialText(Response& response, const ReplyContext&) {
    response.payloadKind = command::kPayloadText;
    response.valueText = response.replyPayload.empty() ? std::string(kFailedToGetString)
                                                       : SerialText(response.replyPayload);
}

void RefuseSingleValue() {
    throw command::UnsupportedCommandException(
        "UnsupportedCommandException: this function requires a vector of integers as its "
        "argument. ");
}

}  // namespace zelkor::device::configuration::codec
