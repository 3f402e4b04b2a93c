#pragma once

// File-transfer and firmware-load packets share one 7-byte header, followed by the payload:
//   0 kind | 1-2 command (big-endian) | 3-4 file id (big-endian) | 5 argument | 6 length |
//   7.. payload
// File-transfer packets travel on HID report 0x6C, firmware-load packets on 0x66 (out) and
// 0x68 (in). These packets carry no category, function or get/set id.

#include <cstdint>
#include <memory>

#include "protocol/Packet.h"

namespace zelkor::protocol {

// The header fields shared by file-transfer packets and firmware-load commands.
class HeaderPacket : public Packet {
  public:
    static constexpr std::size_t kHeaderSize = 7;

    ~HeaderPacket() override;

    std::uint8_t Kind() const { return kind_; }
    std::uint16_t Command() const { return command_; }
    std::uint16_t FileId() const { return fileId_; }
    std::uint8_t Argument() const { return argument_; }
    std::uint8_t PayloadLength() const { return length_; }

  protected:
    HeaderPacket() = default;
    explicit HeaderPacket(SharedBytes payload);

    // Reads kind, command, file id and argument from bytes 0-5; throws std::out_of_range
    // ("invalid vector subscript") when fewer than 6 bytes are there.
    void ReadHeader(const Bytes& bytes);

    std::uint8_t kind_ = 0;
    std::uint16_t command_ = 0;
    std::uint16_t fileId_ = 0;
    std::uint8_t argument_ = 0;
    std::uint8_t length_ = 0;
};

namespace file_transfer {

// Kinds of file-transfer packets.
enum Kind : std::uint8_t {
    kDataFrame = 0,       // argument: the frame's index within its block (low 8 bits)
    kCommand = 1,         // argument 1 for open and delete, else 0
    kFileStatus = 2,      // status request for one file id
    kTransferStatus = 3,  // file id 0, command 0 or 0x0100
};

// Commands of kind kCommand.
enum Command : std::uint16_t {
    kOpenForWrite = 0x0100,
    kOpenForRead = 0x0200,
    kCommitBlock = 0x0400,
    kCloseFile = 0x0500,
    kDeleteFile = 0x0700,
    kCancelTransfer = 0x0800,
};

// The most payload bytes of a data frame: report id, header and payload fill one 64-byte report.
inline constexpr std::size_t kMaxFramePayload = 56;

class Packet : public HeaderPacket {
  public:
    // A request: the seven header bytes followed by a copy of the payload. The length byte is the
    // payload size modulo 256.
    Packet(std::uint8_t kind, std::uint16_t command, std::uint16_t fileId, std::uint8_t argument,
           SharedBytes payload);
    ~Packet() override;

    // Reads a reply (the report without its report id); the buffer is kept, not copied. Throws
    // std::out_of_range ("invalid vector subscript") for fewer than 7 bytes. A payload that the
    // bytes do not hold is refused: the packet then has no payload, which its check reports.
    static std::shared_ptr<Packet> FromBytes(const SharedBytes& received);

    // Judges a reply against this request (protocol number 1).
    ParseResult ParseReply(const std::shared_ptr<protocol::Packet>& reply) override;
    // True when kind, command, file id and argument are all 0.
    bool IsVoid() const override;

  private:
    Packet() = default;
};

}  // namespace file_transfer

}  // namespace zelkor::protocol
