#pragma once

// The configuration protocol packet: a small request or reply that reads ('?') or writes ('=')
// one device property, protected by two CRC-16/MODBUS fields.
//
// Wire format (n = payload size, multi-byte fields high byte first):
//   0 version | 1 sequence | 2 source | 3 destination | 4 length = n + 5 |
//   5-6 header CRC of bytes 0-4 | 7 category id | 8 function id | 9 get/set id |
//   10.. payload | 10+n..11+n data CRC of bytes 7 to 9+n

#include <cstdint>
#include <memory>
#include <string>

#include "protocol/Packet.h"

namespace zelkor::protocol::configuration {

class Packet : public protocol::Packet {
  public:
    // The largest payload whose length byte (n + 5) still fits in one byte.
    static constexpr std::size_t kMaxPayload = 250;

    // Builds a request. Throws std::length_error when the payload is longer than kMaxPayload:
    // the length byte could not describe it.
    Packet(std::uint8_t version, std::uint8_t sequence, std::uint8_t source,
           std::uint8_t destination, std::uint8_t categoryId, std::uint8_t functionId,
           char getSetId, SharedBytes payload, std::string propertyName, ValueLabels valueLabels);

    // A request with get/set id '?' for an empty (or null) payload and '=' otherwise.
    static std::shared_ptr<Packet> MakeRequest(std::uint8_t version, std::uint8_t sequence,
                                               std::uint8_t source, std::uint8_t destination,
                                               std::uint8_t categoryId, std::uint8_t functionId,
                                               SharedBytes payload, std::string propertyName,
                                               ValueLabels valueLabels);

    // Reads a reply from bytes that begin with the version byte; the buffer is kept, not copied.
    // Throws std::out_of_range when the bytes end before a field that the length byte promises
    // (fewer than 7 bytes; with a length byte L of 4 or more, fewer than L + 7 bytes).
    static std::shared_ptr<Packet> FromBytes(const SharedBytes& received);

    // Checks a reply against this request (protocol number 0).
    ParseResult ParseReply(const std::shared_ptr<protocol::Packet>& reply) override;
    // True when version, sequence, source, destination and the three ids are all 0.
    bool IsVoid() const override;

    std::uint8_t Version() const { return version_; }
    std::uint8_t Sequence() const { return sequence_; }
    std::uint8_t Source() const { return source_; }
    std::uint8_t Destination() const { return destination_; }
    std::uint8_t Length() const { return length_; }
    std::uint16_t HeaderCrc() const { return headerCrc_; }
    std::uint16_t DataCrc() const { return dataCrc_; }

  private:
    Packet() = default;

    std::uint8_t version_ = 0;
    std::uint8_t sequence_ = 0;
    std::uint8_t source_ = 0;
    std::uint8_t destination_ = 0;
    std::uint8_t length_ = 0;
    std::uint16_t headerCrc_ = 0;
    std::uint16_t dataCrc_ = 0;
};

}  // namespace zelkor::protocol::configuration
