#pragma once

// Firmware-load packets (the file-transfer header on reports 0x66 out and 0x68 in) and the
// firmware-version packet (report 0x67).

#include <cstdint>
#include <memory>

#include "protocol/FileTransferPacket.h"
#include "protocol/Packet.h"

namespace zelkor::protocol {

namespace firmware_load {

// Commands of the firmware loader that expect a particular reply kind.
enum Command : std::uint16_t {
    kEraseBlock = 0x0000,
    kDataPacket = 0x0100,
    kCopyToPrimary = 0x0200,
    kReset = 0x0500,
};

// A request whose header (and payload) the caller has already written into the bytes.
class CommandPacket : public HeaderPacket {
  public:
    // Keeps `bytes` as the wire bytes and reads the header back from them. With `hasPayload`,
    // the length byte and that many payload bytes are copied into the payload; without it the
    // length is 0 and the payload empty. Throws std::out_of_range ("invalid vector subscript")
    // when the bytes are shorter than the header, or than the payload the length byte promises.
    CommandPacket(SharedBytes bytes, bool hasPayload);
    ~CommandPacket() override;

    // Judges a firmware-load reply against this request (protocol number 2).
    ParseResult ParseReply(const std::shared_ptr<protocol::Packet>& reply) override;
    bool IsVoid() const override { return false; }
};

// A reply from the firmware loader: its kind is the first received byte.
class ReplyPacket : public Packet {
  public:
    ~ReplyPacket() override;

    // Keeps the bytes as the wire bytes. Throws std::out_of_range ("invalid vector subscript")
    // for empty or null bytes.
    static std::shared_ptr<ReplyPacket> FromBytes(const SharedBytes& received);

    // A reply packet is never a request: always an "ErrorBadParseTarget" failure.
    ParseResult ParseReply(const std::shared_ptr<protocol::Packet>& reply) override;
    bool IsVoid() const override { return false; }

    std::uint8_t Kind() const { return kind_; }

  private:
    ReplyPacket() = default;

    std::uint8_t kind_ = 0;
};

}  // namespace firmware_load

namespace firmware_version {

// The firmware-version request and reply. Its wire bytes are always a new empty buffer: the
// request is sent as its report id followed by zeros.
class Packet : public protocol::Packet {
  public:
    ~Packet() override;

    // Holds the received bytes (a null buffer is held as an empty one).
    static std::shared_ptr<Packet> FromBytes(const SharedBytes& received);

    // With a reply: accepted, payload = a copy of all the reply's received bytes; the caller
    // decodes the version. Without one: rejected.
    ParseResult ParseReply(const std::shared_ptr<protocol::Packet>& reply) override;
    bool IsVoid() const override { return false; }

    const SharedBytes& Received() const { return received_; }

  private:
    Packet() = default;

    SharedBytes received_;
};

}  // namespace firmware_version

}  // namespace zelkor::protocol
