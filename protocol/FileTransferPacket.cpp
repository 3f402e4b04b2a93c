/*
 * Builds file-transfer requests as a seven-byte header plus payload, reads replies back into the
 * same fields, and judges a reply against the request it answers. Reading normalises the reply's
 * payload so that its first byte can serve as the status when it is judged. The verdict then
 * depends on the kinds of both packets and on that byte, and it carries a retry flag and delay
 * where the request may be repeated.
 */
#include "protocol/FileTransferPacket.h"

#include <exception>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <utility>

namespace zelkor::protocol {

namespace {

[[noreturn]] void OutOfRange() {
    throw std::out_of_range("invalid vector subscript");
}

}  // namespace

HeaderPacket::HeaderPacket(SharedBytes payload)
    : Packet(0, 0, 0, std::move(payload), std::string(), ValueLabels{}) {}

HeaderPacket::~HeaderPacket() = default;

// Byte 6 is left to the callers, which interpret the length in different ways. The high byte comes
// first: 0x05 and 0x00 in bytes 1 and 2 give command 0x0500.
void HeaderPacket::ReadHeader(const Bytes& bytes) {
    if (bytes.size() < 6) {
        OutOfRange();
    }
    kind_ = bytes[0];
    command_ = static_cast<std::uint16_t>(bytes[1] << 8 | bytes[2]);
    fileId_ = static_cast<std::uint16_t>(bytes[3] << 8 | bytes[4]);
    argument_ = bytes[5];
}

namespace file_transfer {

namespace {

constexpr std::uint8_t kAccepted = 200;
constexpr std::uint8_t kBusy = 11;
constexpr std::uint8_t kRejectedFrame = 13;
constexpr std::uint8_t kIdle = 0x80;

// The acknowledgement byte a device answers each command with.
std::optional<std::uint8_t> Acknowledgement(std::uint16_t command) {
    switch (command) {
        case kOpenForWrite:
            return 1;
        case kOpenForRead:
            return 2;
        case kCommitBlock:
            return 6;
        case kCloseFile:
            return 8;
        case kDeleteFile:
            return 14;
        default:
            return std::nullopt;
    }
}

}  // namespace

Packet::Packet(std::uint8_t kind, std::uint16_t command, std::uint16_t fileId,
               std::uint8_t argument, SharedBytes payload)
    : HeaderPacket(std::move(payload)) {
    // These fields belong to the base class, so they can't appear in the initialiser list and are
    // assigned here.
    kind_ = kind;
    command_ = command;
    fileId_ = fileId;
    argument_ = argument;
    const Bytes& value = *payload_;
    length_ = static_cast<std::uint8_t>(value.size() & 0xFF);
    Bytes& wire = *wireBytes_;
    wire.reserve(kHeaderSize + value.size());
    wire = {kind_,
            static_cast<std::uint8_t>(command_ >> 8),
            static_cast<std::uint8_t>(command_ & 0xFF),
            static_cast<std::uint8_t>(fileId_ >> 8),
            static_cast<std::uint8_t>(fileId_ & 0xFF),
            argument_,
            length_};
    wire.insert(wire.end(), value.begin(), value.end());
}

Packet::~Packet() = default;

std::shared_ptr<Packet> Packet::FromBytes(const SharedBytes& received) {
    if (!received) {
        OutOfRange();
    }
    std::shared_ptr<Packet> packet(new Packet());
    packet->wireBytes_ = received;
    const Bytes& bytes = *received;
    if (bytes.size() < kHeaderSize) {
        OutOfRange();
    }
    packet->ReadHeader(bytes);
    const std::uint8_t lengthByte = bytes[6];
    packet->length_ = lengthByte;
    // Unlike a short header, a bad payload does not escape as an exception, so the caller still
    // gets the header fields. payload_ is assigned only once the payload is complete, so a partial
    // one is never stored.
    try {
        Bytes payload;
        if (lengthByte == 0) {
            // A length of 0 still carries one status byte.
            packet->length_ = 1;
            if (bytes.size() < kHeaderSize + 1) {
                OutOfRange();
            }
            payload.push_back(bytes[kHeaderSize]);
        } else if (lengthByte == 0x80 || lengthByte == 0x81) {
            // These length bytes are themselves the status.
            packet->length_ = 0;
            payload.push_back(lengthByte);
        } else {
            // At least seven bytes are present here, so the unsigned subtraction can't wrap. With
            // 10 bytes and a length byte of 4, only 3 payload bytes remain and the payload is
            // refused.
            if (bytes.size() - kHeaderSize < lengthByte) {
                OutOfRange();
            }
            payload.assign(bytes.begin() + kHeaderSize, bytes.begin() + kHeaderSize + lengthByte);
        }
        packet->payload_ = MakeSharedBytes(std::move(payload));
    } catch (const std::exception& e) {
        std::cout << "payload from buffer error: " << e.what() << std::endl;
    }
    return packet;
}

// Length and payload are not looked at, so a packet with four zero header fields is void even when
// it carries data.
bool Packet::IsVoid() const {
    return kind_ == 0 && command_ == 0 && fileId_ == 0 && argument_ == 0;
}

// The order of the tests matters: a missing or void reply first, then a packet of another class,
// then a reply of kind 0, and only then the status byte. Each later step relies on the earlier
// ones having returned.
ParseResult Packet::ParseReply(const std::shared_ptr<protocol::Packet>& reply) {
    ParseResult result;
    result.protocol = kProtocolFileTransfer;
    result.statusByte = 0;
    result.retryDelay = 0;

    // Moves the captured result out, so calling it has to be the last use of result before
    // returning.
    auto fellThrough = [&result]() {
        result.error = true;
        result.statusName = "ErrorBadParseTarget";
        result.message = "Packet combination fell through.";
        return std::move(result);
    };

    // No reply at all is treated like a read that timed out.
    auto r = std::dynamic_pointer_cast<Packet>(reply);
    if (!reply || reply->IsVoid()) {
        result.error = true;
        result.retry = true;
        result.statusByte = kBusy;
        result.retryDelay = 500;
        return result;
    }
    if (!r) {
        return fellThrough();
    }
    // A reply of kind 0 is judged by its command alone, before its payload is touched. On success
    // the status byte stays 0 here, not kAccepted.
    if (r->kind_ == kDataFrame) {
        if (r->command_ == kOpenForWrite) {
            result.success = true;
        } else {
            result.error = true;
            result.statusByte = kRejectedFrame;
        }
        return result;
    }
    const Bytes& replyPayload = *r->payload_;
    // front() on an empty vector is undefined, so a reply without a payload has to end here. It is
    // an error without a retry.
    if (replyPayload.empty()) {
        result.error = true;
        result.statusName = "ErrorBadParseTarget";
        result.message = "invalid vector subscript";
        return result;
    }
    const std::uint8_t b = replyPayload.front();

    if (kind_ == kCommand) {
        // For example, a close request (0x0500) succeeds only when the first payload byte is 8,
        // and a block commit (0x0400) only when it is 6.
        const auto expected = Acknowledgement(command_);
        if (expected && b == *expected) {
            result.success = true;
            result.statusByte = kAccepted;
            return result;
        }
        result.error = true;
        result.statusByte = b;
        // Only 0xFF and 0x0A ask for the request to be repeated, after delays of 15 and 200.
        // Another unexpected byte is a final error, with the byte itself as status.
        if (b == 0xFF) {
            result.retry = true;
            result.retryDelay = 15;
        } else if (b == 0x0A) {
            result.retry = true;
            result.retryDelay = 200;
        }
        return result;
    }
    if (kind_ == r->kind_) {
        if (kind_ == kFileStatus && command_ == 0) {
            result.success = true;
            result.statusByte = kAccepted;
            return result;
        }
        if (kind_ == kTransferStatus) {
            result.success = true;
            result.statusByte = kAccepted;
            // A reply with length byte 0x80 was given the payload {0x80} by FromBytes and so reads
            // as idle. Length byte 0x81 yields {0x81}, which reads as in progress.
            result.statusName = b == kIdle ? "Idle" : "In progress";
            result.payload = {b};
            return result;
        }
    }
    return fellThrough();
}

}  // namespace file_transfer

}  // namespace zelkor::protocol
