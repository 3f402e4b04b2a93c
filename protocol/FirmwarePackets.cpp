/*
 * Wraps firmware-load requests whose bytes are already written, reads the loader's replies, and
 * judges them by the request's command and the reply's first byte. A reply of an unexpected kind
 * gives success together with retry, so a caller has to look at both flags to know whether a step
 * is finished. The firmware-version packet judges nothing about the content and hands the received
 * bytes on.
 */
#include "protocol/FirmwarePackets.h"

#include <stdexcept>
#include <utility>

namespace zelkor::protocol {

namespace {

[[noreturn]] void OutOfRange() {
    throw std::out_of_range("invalid vector subscript");
}

constexpr std::uint8_t kAccepted = 200;

}  // namespace

namespace firmware_load {

CommandPacket::CommandPacket(SharedBytes bytes, bool hasPayload) : HeaderPacket(nullptr) {
    if (!bytes) {
        OutOfRange();
    }
    wireBytes_ = std::move(bytes);
    const Bytes& wire = *wireBytes_;
    ReadHeader(wire);
    if (!hasPayload) {
        // Byte 6 is not consulted on this path, so the length is 0 whatever the wire bytes hold
        // there.
        length_ = 0;
        return;
    }
    if (wire.size() < kHeaderSize) {
        OutOfRange();
    }
    length_ = wire[6];
    // The size check above keeps this subtraction from wrapping. With a length byte of 5, 12 bytes
    // are just enough and 11 throw.
    if (wire.size() - kHeaderSize < length_) {
        OutOfRange();
    }
    payload_ =
        MakeSharedBytes(Bytes(wire.begin() + kHeaderSize,
                              wire.begin() + static_cast<std::ptrdiff_t>(kHeaderSize) + length_));
}

CommandPacket::~CommandPacket() = default;

ParseResult CommandPacket::ParseReply(const std::shared_ptr<protocol::Packet>& reply) {
    ParseResult result;
    result.protocol = kProtocolFirmwareLoad;
    result.statusByte = 0;
    result.retryDelay = 0;

    auto r = std::dynamic_pointer_cast<ReplyPacket>(reply);
    // A null reply passes this test and is handled below as kind 0. Only a packet of another class
    // is refused here, without a retry.
    if (reply && !r) {
        result.error = true;
        result.statusName = "ErrorBadParseTarget";
        result.message = "The reply is not a firmware-load reply.";
        return result;
    }
    // No reply at all is read like a reply of kind 0: the device has nothing to say yet.
    const std::uint8_t k = r ? r->Kind() : 0;
    if (k == 0) {
        result.error = true;
        result.retry = true;
        result.retryDelay = 100;
        return result;
    }

    // Success is set before the kind is checked and stays set when a retry is requested. A data
    // packet (0x0100) answered with kind 1 thus returns success, retry and a delay of 100.
    result.success = true;
    result.statusByte = kAccepted;
    bool expected = true;
    std::int64_t delay = 100;
    switch (command_) {
        case kEraseBlock:
        case kReset:
            expected = k == 1;
            break;
        case kDataPacket:
            expected = k == 2;
            break;
        // Two reply kinds complete this command, and its repeat delay is ten times that of the
        // others.
        case kCopyToPrimary:
            expected = k == 3 || k == 4;
            delay = 1000;
            break;
        // For other commands, a reply of nonzero kind is enough.
        default:
            break;
    }
    // Another kind is not a failure: the device is still busy and is to be asked again.
    if (!expected) {
        result.retry = true;
        result.retryDelay = delay;
    }
    return result;
}

ReplyPacket::~ReplyPacket() = default;

std::shared_ptr<ReplyPacket> ReplyPacket::FromBytes(const SharedBytes& received) {
    if (!received || received->empty()) {
        OutOfRange();
    }
    std::shared_ptr<ReplyPacket> packet(new ReplyPacket());
    packet->wireBytes_ = received;
    packet->kind_ = received->front();
    return packet;
}

ParseResult ReplyPacket::ParseReply(const std::shared_ptr<protocol::Packet>&) {
    ParseResult result;
    result.protocol = kProtocolFirmwareLoad;
    result.statusByte = 0;
    result.error = true;
    result.statusName = "ErrorBadParseTarget";
    result.message = "Reply packets do not receive replies.";
    return result;
}

}  // namespace firmware_load

namespace firmware_version {

Packet::~Packet() = default;

std::shared_ptr<Packet> Packet::FromBytes(const SharedBytes& received) {
    std::shared_ptr<Packet> packet(new Packet());
    // Replacing null by an empty buffer lets ParseReply dereference the reply's received_ without
    // a check.
    packet->received_ = received ? received : MakeSharedBytes();
    return packet;
}

ParseResult Packet::ParseReply(const std::shared_ptr<protocol::Packet>& reply) {
    ParseResult result;
    result.protocol = kProtocolFirmwareLoad;
    result.statusByte = 0;
    auto r = std::dynamic_pointer_cast<Packet>(reply);
    if (!r) {
        result.error = true;
        return result;
    }
    result.success = true;
    result.payload = *r->received_;
    return result;
}

}  // namespace firmware_version

}  // namespace zelkor::protocol
