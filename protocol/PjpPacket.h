#pragma once

// The PJP packet: the devices' tagged-message protocol, carried in HID reports (whose report id
// 0xCC is the packet's first byte) and in UDP datagrams.
//
// Header: 0 magic 0xCC | 1 version | 2 host sequence | 3 sequence echo | 4 section flags |
//         5.. LEB128 length of what follows it, the trailer excepted (1 to 4 bytes)
// Sections, in this order, each present when its flag bit is set:
//   bit 0 tagged messages: count byte, then per message a 4-byte header and its payload
//   bit 1 block transfer:  2-byte block header, LEB128 payload length, optional fields, payload
//   bit 2 option section:  4 bytes (the token), then the sub-fields that byte 3 announces
//   bit 3 byte section:    1 byte S, then one byte per set bit 0-4 of S when bit 7 of S is set
//   bit 6 trailer:         2 bytes, not counted by the length

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "protocol/Packet.h"
#include "protocol/VarInt.h"

namespace zelkor::protocol::pjp {

// Section flag bits of header byte 4.
enum SectionFlag : std::uint8_t {
    kSectionTagged = 0x01,
    kSectionBlockTransfer = 0x02,
    kSectionOption = 0x04,
    kSectionByte = 0x08,
    kSectionTrailer = 0x40,
};

// Operation code of a block-transfer step (bits 1-2 of the block header).
enum BlockTransferOpcode : std::uint32_t {
    kBlockTransferXfer = 0,
    kBlockTransferInit = 1,
    kBlockTransferExec = 2,
    kBlockTransferAbort = 3,
};

// Bits of message header byte 0.
enum TaggedFlag : std::uint8_t {
    kTaggedRequest = 0x10,  // a request whose get/set id is not 'M' or 'O'
    kTaggedWritten = 0x20,  // set in replies written by MakeTagged
    kTaggedError = 0x40,    // requests: '?' or 'O'; replies: the device reports an error
    kTaggedReply = 0x80,
};

// Bits of block header byte 0.
enum BlockFlag : std::uint8_t {
    kBlockDirection = 0x01,
    kBlockRequestOrNak = 0x08,  // requests: the request flag; replies: NAK together with 0x10
    kBlockReplyRequest = 0x10,  // replies: the request flag of the request answered
    kBlockReply = 0x80,
};

// The largest payload of one tagged message (12-bit length) and the largest value of a
// four-byte LEB128 length.
inline constexpr std::size_t kMaxTaggedPayload = 4095;
inline constexpr std::uint64_t kMaxLength = (std::uint64_t{1} << 28) - 1;

// One tagged message: a view of its 4-byte header and its payload.
class TaggedMessage {
  public:
    TaggedMessage() = default;
    explicit TaggedMessage(ByteView view) : view_(std::move(view)) {}

    const ByteView& View() const { return view_; }
    std::uint8_t Flags() const { return view_.Get(0) & 0xF0; }
    bool IsReply() const { return (view_.Get(0) & kTaggedReply) != 0; }
    bool HasError() const { return (view_.Get(0) & kTaggedError) != 0; }
    std::uint16_t PayloadLength() const {
        return static_cast<std::uint16_t>((view_.Get(0) & 0x0F) << 8 | view_.Get(1));
    }
    std::uint8_t CategoryId() const { return view_.Get(2); }
    std::uint8_t FunctionId() const { return view_.Get(3); }
    ByteView Payload() const { return view_.Sub(4, PayloadLength()); }

  private:
    ByteView view_;
};

// Device error codes 0 to 16 with their texts; built on first use and only read afterwards.
const std::map<int, std::string>& DeviceErrorTable();

class Packet : public protocol::Packet {
  public:
    // A tagged request (or, with `reply`, a reply) with get/set id '?' for an empty payload and
    // '=' otherwise, and no token.
    Packet(std::uint32_t reserve, std::uint8_t version, std::uint8_t hostSequence,
           std::uint8_t sequenceEcho, std::uint8_t categoryId, std::uint8_t functionId,
           SharedBytes payload, std::string propertyName, ValueLabels valueLabels, bool reply);
    ~Packet() override;

    // A packet with one tagged message. The token travels in an option section when all four of
    // its bytes are non-zero. `reserve` only sets the capacity of the wire buffer. Throws
    // std::length_error for a payload longer than kMaxTaggedPayload.
    static std::shared_ptr<Packet> MakeTagged(std::uint32_t reserve, std::uint8_t version,
                                              std::uint8_t hostSequence, std::uint8_t sequenceEcho,
                                              std::uint8_t categoryId, std::uint8_t functionId,
                                              char getSetId, std::uint32_t token,
                                              SharedBytes payload, std::string propertyName,
                                              ValueLabels valueLabels, bool reply);

    // A packet with one block-transfer section. The eight pointers give the optional fields by
    // presence bit 0 to 7 (null = absent). Throws std::length_error when the payload or the packet
    // length does not fit a four-byte LEB128 length.
    static std::shared_ptr<Packet> MakeBlockTransfer(
        std::uint32_t reserve, std::uint8_t version, std::uint8_t hostSequence,
        std::uint8_t sequenceEcho, BlockTransferOpcode opcode, std::uint8_t transferClass,
        std::uint8_t direction, bool requestFlag, const std::uint16_t* field0,
        const std::uint16_t* field1, const std::uint16_t* field2, const std::uint16_t* field3,
        const std::uint32_t* field4, const std::uint32_t* field5, const std::uint16_t* field6,
        const std::uint16_t* field7, SharedBytes payload, std::string propertyName, bool reply,
        bool nak);

    // Reads a packet from received bytes (kept, not copied; a null buffer reads as empty). Never
    // throws on malformed input: such a packet comes back with IsValid() false.
    static std::shared_ptr<Packet> FromBytes(SharedBytes received);

    // Judges a reply (possibly null) against this request (protocol number 3).
    ParseResult ParseReply(const std::shared_ptr<protocol::Packet>& reply) override;
    // Judges this received block-transfer packet on its own.
    ParseResult CheckBlockTransferReply() const;
    // Judges this message pushed by the device on its own; the accepted payload is category id,
    // function id and the message payload.
    ParseResult CheckTaggedReply() const;
    // True when the packet is empty or its first min(length, 64) bytes are all 0.
    bool IsVoid() const override;

    // Written packets: the number of wire bytes; read packets: the bytes the reader consumed.
    std::uint32_t Length() const { return length_; }
    std::uint32_t DeclaredLength() const { return declaredLength_; }
    bool IsValid() const { return valid_; }

    // Header fields (0 when the header is absent).
    std::uint8_t Version() const { return version_; }
    std::uint8_t HostSequence() const { return hostSequence_; }
    std::uint8_t SequenceEcho() const { return sequenceEcho_; }
    std::uint8_t SectionFlags() const { return sectionFlags_; }
    bool HasToken() const { return (sectionFlags_ & kSectionOption) != 0; }

    const ByteView& Header() const { return header_; }
    const VarIntField& LengthField() const { return lengthField_; }
    const ByteView& MessageCount() const { return messageCount_; }
    const std::vector<TaggedMessage>& TaggedMessages() const { return taggedMessages_; }

    const ByteView& BlockHeader() const { return blockHeader_; }
    const VarIntField& BlockLengthField() const { return blockLengthField_; }
    // By presence bit 0 to 7.
    const std::array<ByteView, 8>& BlockFields() const { return blockFields_; }
    const ByteView& BlockPayload() const { return blockPayload_; }

    const ByteView& OptionSection() const { return optionSection_; }
    // By the bit of option byte 3 that announces each sub-field (index 7 is the 1-byte field).
    const std::array<ByteView, 8>& OptionFields() const { return optionFields_; }
    const ByteView& ByteSection() const { return byteSection_; }
    // By bit 0 to 4 of the byte section.
    const std::array<ByteView, 5>& ByteFields() const { return byteFields_; }
    const ByteView& Trailer() const { return trailer_; }

  private:
    struct ReadTag {};
    Packet(ReadTag, SharedBytes received);
    Packet(std::uint8_t categoryId, std::uint8_t functionId, char getSetId, SharedBytes payload,
           std::string propertyName, ValueLabels valueLabels);

    void WriteTagged(std::uint32_t reserve, std::uint8_t version, std::uint8_t hostSequence,
                     std::uint8_t sequenceEcho, std::uint32_t token, bool reply);
    void WriteHeader(std::uint32_t reserve, std::uint64_t length, std::uint8_t version,
                     std::uint8_t hostSequence, std::uint8_t sequenceEcho, std::uint8_t flags);
    void Read();

    // Header fields as written or read; kept apart from the wire bytes, which a channel facade
    // may frame in place after the packet was built.
    std::uint8_t version_ = 0;
    std::uint8_t hostSequence_ = 0;
    std::uint8_t sequenceEcho_ = 0;
    std::uint8_t sectionFlags_ = 0;
    std::uint8_t blockHeaderByte_ = 0;

    std::uint32_t length_ = 0;
    std::uint32_t declaredLength_ = 0;
    ByteView header_;
    VarIntField lengthField_;
    ByteView messageCount_;
    std::vector<TaggedMessage> taggedMessages_;
    ByteView blockHeader_;
    VarIntField blockLengthField_;
    std::array<ByteView, 8> blockFields_;
    ByteView blockPayload_;
    ByteView optionSection_;
    std::array<ByteView, 8> optionFields_;
    ByteView byteSection_;
    std::array<ByteView, 5> byteFields_;
    ByteView trailer_;
    bool valid_ = false;
};

}  // namespace zelkor::protocol::pjp
