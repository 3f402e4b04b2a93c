/*
 * Builds configuration frames, splits received ones into fields and judges a reply against its
 * request. A frame is version, sequence, source, destination and length, a CRC over those five
 * bytes, then category, function, get/set id and payload, and a second CRC over that body.
 * FromBytes checks only that the bytes are present; both CRCs and all matching against the request
 * are left to ParseReply, which is called on the request with the reply as argument.
 */
#include "protocol/ConfigurationPacket.h"

#include <charconv>
#include <stdexcept>
#include <utility>

#include "Utilities/Checksum.h"

namespace zelkor::protocol::configuration {

namespace {

constexpr char kRead = '?';
constexpr char kWrite = '=';

// Lower-case hexadecimal digits, no prefix, no leading zeros.
std::string Hex(unsigned value) {
    // Sixteen characters exceed what a 32-bit value needs (eight), so the conversion's error code
    // is not examined. 0x81 gives "81" and 0 gives "0".
    char digits[16];
    auto end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
    return std::string(digits, end);
}

// Writes that the device may answer with a value other than the one sent: the clock moves on,
// and some geometry and component-information properties are adjusted by the device.
bool EchoMayDiffer(const std::string& name) {
    // The clock must match by its full name, while the tests below accept a fragment anywhere in
    // the name. The last one needs "_info" together with "bar_" or "pod_".
    if (name == "real_time_clock") {
        return true;
    }
    if (name.find("room_dimensions_internal") != std::string::npos) {
        return true;
    }
    return name.find("_info") != std::string::npos &&
           (name.find("bar_") != std::string::npos || name.find("pod_") != std::string::npos);
}

// Bounds-checked read: a truncated buffer ends in std::out_of_range, the same exception FromBytes
// throws for a null buffer.
std::uint8_t At(const Bytes& bytes, std::size_t index) {
    if (index >= bytes.size()) {
        throw std::out_of_range("invalid vector subscript");
    }
    return bytes[index];
}

}  // namespace

Packet::Packet(std::uint8_t version, std::uint8_t sequence, std::uint8_t source,
               std::uint8_t destination, std::uint8_t categoryId, std::uint8_t functionId,
               char getSetId, SharedBytes payload, std::string propertyName,
               ValueLabels valueLabels)
    : protocol::Packet(categoryId, functionId, getSetId, std::move(payload),
                       std::move(propertyName), std::move(valueLabels)),
      version_(version),
      sequence_(sequence),
      source_(source),
      destination_(destination) {
    // Read through the member, because the payload argument has already been moved into the base
    // class.
    const Bytes& value = *payload_;
    if (value.size() > kMaxPayload) {
        throw std::length_error("configuration payload of " + std::to_string(value.size()) +
                                " bytes exceeds the " + std::to_string(kMaxPayload) +
                                " bytes that its length byte can describe");
    }
    // The length byte counts everything after the header CRC: three id bytes, the payload and two
    // CRC bytes. A 2-byte payload gives 7, and the whole frame is 7 + 7 = 14 bytes. The size check
    // has to come first, since the cast would silently wrap a larger sum.
    length_ = static_cast<std::uint8_t>(value.size() + 5);

    Bytes& wire = *wireBytes_;
    wire.reserve(12 + value.size());
    wire = {version_, sequence_, source_, destination_, length_};
    // Crc16 takes the whole vector, so it must run while only the five header bytes are in it.
    headerCrc_ = utilities::Crc16(wire);
    // Both CRCs go out high byte first, and FromBytes joins them in that order: 0x1A2B is sent as
    // 1A, 2B.
    wire.push_back(static_cast<std::uint8_t>(headerCrc_ >> 8));
    wire.push_back(static_cast<std::uint8_t>(headerCrc_ & 0xFF));
    wire.push_back(categoryId_);
    wire.push_back(functionId_);
    wire.push_back(static_cast<std::uint8_t>(getSetId_));
    wire.insert(wire.end(), value.begin(), value.end());
    // Starts at byte 7, past the header and its CRC, and covers the three id bytes plus the
    // payload.
    dataCrc_ = utilities::Crc16Bytes(wire.data() + 7, 3 + value.size());
    wire.push_back(static_cast<std::uint8_t>(dataCrc_ >> 8));
    wire.push_back(static_cast<std::uint8_t>(dataCrc_ & 0xFF));
}

std::shared_ptr<Packet> Packet::MakeRequest(std::uint8_t version, std::uint8_t sequence,
                                            std::uint8_t source, std::uint8_t destination,
                                            std::uint8_t categoryId, std::uint8_t functionId,
                                            SharedBytes payload, std::string propertyName,
                                            ValueLabels valueLabels) {
    // The payload alone decides the direction: null or empty makes a read, so an empty value
    // cannot be written through this function.
    const char getSetId = (!payload || payload->empty()) ? kRead : kWrite;
    return std::make_shared<Packet>(version, sequence, source, destination, categoryId, functionId,
                                    getSetId, std::move(payload), std::move(propertyName),
                                    std::move(valueLabels));
}

std::shared_ptr<Packet> Packet::FromBytes(const SharedBytes& received) {
    if (!received) {
        throw std::out_of_range("invalid vector subscript");
    }
    std::shared_ptr<Packet> packet(new Packet());
    // The packet shares the received buffer instead of copying it, and ParseReply recomputes the
    // CRCs from it, so the buffer must stay unchanged until the reply has been judged.
    packet->wireBytes_ = received;
    const Bytes& bytes = *received;

    packet->version_ = At(bytes, 0);
    packet->sequence_ = At(bytes, 1);
    packet->source_ = At(bytes, 2);
    packet->destination_ = At(bytes, 3);
    packet->length_ = At(bytes, 4);
    packet->headerCrc_ = static_cast<std::uint16_t>(At(bytes, 5) << 8 | At(bytes, 6));

    const std::size_t length = packet->length_;
    // Four is the smallest length that holds category, function and the data CRC.
    if (length < 4) {
        return packet;  // ids, payload and data CRC stay 0 and empty
    }
    // Every field the length byte promises must be present before any of them is read.
    At(bytes, length + 6);
    packet->categoryId_ = bytes[7];
    packet->functionId_ = bytes[8];
    // A body of length 4 has no get/set byte, so the CRC follows the function id directly.
    if (length == 4) {
        packet->dataCrc_ = static_cast<std::uint16_t>(bytes[9] << 8 | bytes[10]);
        return packet;
    }
    packet->getSetId_ = static_cast<char>(bytes[9]);
    // With length 7 the payload is bytes 10 and 11, and the data CRC is bytes 12 and 13.
    packet->payload_ = MakeSharedBytes(Bytes(bytes.begin() + 10, bytes.begin() + length + 5));
    packet->dataCrc_ = static_cast<std::uint16_t>(bytes[length + 5] << 8 | bytes[length + 6]);
    return packet;
}

// Length, CRCs and payload are not consulted; an all-zero buffer of at least seven bytes parses to
// such a packet.
bool Packet::IsVoid() const {
    return version_ == 0 && sequence_ == 0 && source_ == 0 && destination_ == 0 &&
           categoryId_ == 0 && functionId_ == 0 && getSetId_ == 0;
}

// The order of the checks decides which error is reported, because the first mismatch ends the
// judgement. Retry is set for a void reply and for a mismatch of sequence, source, category or
// function; the other failures clear it.
ParseResult Packet::ParseReply(const std::shared_ptr<protocol::Packet>& reply) {
    ParseResult result;
    result.protocol = kProtocolConfiguration;
    result.success = false;
    result.error = true;
    result.retry = true;

    // Moves the shared result out, so each call must be returned at once and result not touched
    // afterwards.
    auto fail = [&result](const char* name, std::string message, bool retry) {
        result.statusName = name;
        result.message = std::move(message);
        result.retry = retry;
        return std::move(result);
    };

    // No reply at all reads as a buffer that came back empty.
    if (!reply || reply->IsVoid()) {
        return fail("ErrorVoidReply", "The device returned a zero-filled buffer.", true);
    }
    auto r = std::dynamic_pointer_cast<Packet>(reply);
    if (!r) {
        return fail("ErrorBadParseTarget", "The reply is not a configuration packet.", false);
    }
    if (r->version_ != version_) {
        return fail("ErrorUnknownVersion",
                    "Protocol version mismatch between host (" + std::to_string(version_) +
                        " and device (" + std::to_string(r->version_) + ").",
                    false);
    }
    // Values from 0x80 up in the sequence byte are device error codes and are tested before the
    // comparison with our own number. A request must therefore use a sequence below 0x80, or its
    // correct echo would be taken for an error.
    if (r->sequence_ == 0x80) {
        return fail("ErrorNAK", "The device did not recognize the request destination.", false);
    }
    if (r->sequence_ == 0x81) {
        return fail("ErrorCrcData", "The device determined our payload to be corrupt.", false);
    }
    if (r->sequence_ >= 0x82) {
        return fail("ErrorDeviceError",
                    "The device returned an unknown error code." + Hex(r->sequence_), false);
    }
    if (r->sequence_ != sequence_) {
        return fail("ErrorSequenceNumber",
                    "The sequence number returned by device (" + Hex(r->sequence_) +
                        "did not match the host sequence number (" + Hex(sequence_) + ").",
                    true);
    }
    if (r->source_ != destination_) {
        return fail("ErrorSrcDestMismatch",
                    "The source returned from device (" + Hex(r->source_) +
                        "did not match the host destination (" + Hex(destination_) + ").",
                    true);
    }
    const Bytes& wire = *r->wireBytes_;
    // The CRC is recomputed over the bytes as received. A header damaged in its version, sequence
    // or source byte is usually reported by the earlier checks instead.
    if (wire.size() < 5 || utilities::Crc16Bytes(wire.data(), 5) != r->headerCrc_) {
        return fail("ErrorCrcHeader", "The device returned a header we deem to be corrupt.", false);
    }
    if (r->length_ >= 1 && r->length_ <= 3) {
        return fail("ErrorInvalidLength", "The device returned an invalid data length.", false);
    }
    if (r->categoryId_ != categoryId_) {
        return fail("ErrorUnknownCategoryId",
                    "The device does not support this CategoryId " + std::to_string(categoryId_),
                    true);
    }
    if (r->functionId_ != functionId_) {
        return fail("ErrorUnknownSupportedFunction",
                    "The device does not support this FunctionId " + std::to_string(functionId_),
                    true);
    }
    if (r->getSetId_ == 0) {
        return fail("ErrorUnrecognizedCategoryOrFunction",
                    "The device did not recognize the requested category/function.", false);
    }
    if (r->getSetId_ != kWrite) {
        return fail("ErrorUnrecognizedGetSetIdentifier",
                    "The device returned an invalid get/set identifier.", false);
    }
    // A read may return an empty value, but a write must be echoed. Testing this before the echo
    // comparison keeps an empty answer from being reported as out of range.
    if (getSetId_ == kWrite && r->payload_->empty()) {
        return fail("ErrorUnrecognizedCategoryOrFunction",
                    "The device did not recognize the requested category/function.", false);
    }
    if (r->length_ != 0) {
        // The data CRC covers category id, function id, get/set id and payload: bytes 7..L+4.
        const std::size_t end = std::size_t{r->length_} + 5;
        // Here end is the index of the data CRC: for length 7 it is 12, and the five bytes 7 to 11
        // are summed.
        if (wire.size() < end || utilities::Crc16Bytes(wire.data() + 7, end - 7) != r->dataCrc_) {
            return fail("ErrorCrcData", "The device returned payload data we deem to be corrupt.",
                        false);
        }
    }
    // A write succeeds only if the device echoes the value sent: sending 10 and getting 8 back
    // fails. The comparison follows the CRC check so that a damaged payload is not mistaken for a
    // refused value.
    if (getSetId_ == kWrite && !EchoMayDiffer(propertyName_) && *r->payload_ != *payload_) {
        return fail("ErrorOutOfRange", "The payload value is out of device allowable range.",
                    false);
    }

    result.success = true;
    result.error = false;
    result.retry = false;
    result.statusName = "Success";
    result.payload = *r->payload_;
    return result;
}

}  // namespace zelkor::protocol::configuration
