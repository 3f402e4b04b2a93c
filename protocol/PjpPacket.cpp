/*
 * Builds PJP packets into one contiguous buffer and reads received buffers back into the same set
 * of views. Writing has two stages: WriteHeader sizes and zeroes the buffer and fills the header
 * and length field, then the tagged or block-transfer writer places its section at the offset that
 * the length field's size determines. Reading moves a single offset through the buffer and visits
 * the sections in a fixed order. Both directions leave header fields, views and length_ in the
 * object, and valid_ is set to true only at the end.
 */
#include "protocol/PjpPacket.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace zelkor::protocol::pjp {

namespace {

constexpr std::uint8_t kMagic = 0xCC;
constexpr std::size_t kHeaderSize = 5;
constexpr std::size_t kLengthFieldMax = 4;
constexpr std::size_t kOptionSize = 4;

// Sizes of the optional block fields by presence bit.
constexpr std::array<std::size_t, 8> kBlockFieldSizes{2, 2, 2, 2, 4, 4, 2, 2};
// Sizes of the option sub-fields by the bit of option byte 3 that announces them.
constexpr std::array<std::size_t, 8> kOptionFieldSizes{4, 4, 4, 4, 8, 12, 2, 1};

// One zero byte anywhere makes the whole token count as absent: 0x04030201 is sent, 0x04030001 is
// not. The public constructor passes token 0 and so gets no option section.
bool TokenPresent(std::uint32_t token) {
    return (token & 0xFF) != 0 && ((token >> 8) & 0xFF) != 0 && ((token >> 16) & 0xFF) != 0 &&
           ((token >> 24) & 0xFF) != 0;
}

}  // namespace

Packet::Packet(std::uint8_t categoryId, std::uint8_t functionId, char getSetId, SharedBytes payload,
               std::string propertyName, ValueLabels valueLabels)
    : protocol::Packet(categoryId, functionId, getSetId, std::move(payload),
                       std::move(propertyName), std::move(valueLabels)) {}

// payload is passed on as a copy, not moved, because the get/set id is derived from it in the same
// argument list and the evaluation order is unspecified: a move could empty the pointer before the
// test. That id then decides the message flags in WriteTagged.
Packet::Packet(std::uint32_t reserve, std::uint8_t version, std::uint8_t hostSequence,
               std::uint8_t sequenceEcho, std::uint8_t categoryId, std::uint8_t functionId,
               SharedBytes payload, std::string propertyName, ValueLabels valueLabels, bool reply)
    : protocol::Packet(categoryId, functionId, (!payload || payload->empty()) ? '?' : '=', payload,
                       std::move(propertyName), std::move(valueLabels)) {
    WriteTagged(reserve, version, hostSequence, sequenceEcho, 0, reply);
}

// A null buffer leaves wireBytes_ as the base class set it, and Read works on that. payload_
// shares the buffer, so the payload of a read packet is the whole received data, not that of one
// message.
Packet::Packet(ReadTag, SharedBytes received) {
    if (received) {
        wireBytes_ = std::move(received);
    }
    payload_ = wireBytes_;
    Read();
}

Packet::~Packet() = default;

std::shared_ptr<Packet> Packet::MakeTagged(std::uint32_t reserve, std::uint8_t version,
                                           std::uint8_t hostSequence, std::uint8_t sequenceEcho,
                                           std::uint8_t categoryId, std::uint8_t functionId,
                                           char getSetId, std::uint32_t token, SharedBytes payload,
                                           std::string propertyName, ValueLabels valueLabels,
                                           bool reply) {
    std::shared_ptr<Packet> packet(new Packet(categoryId, functionId, getSetId, std::move(payload),
                                              std::move(propertyName), std::move(valueLabels)));
    packet->WriteTagged(reserve, version, hostSequence, sequenceEcho, token, reply);
    return packet;
}

// length counts the header and everything after the length field, but not the length field itself,
// whose size n depends on the value. A tagged message with 3 payload bytes and no token has length
// 13, encoded value 8, n = 1 and a buffer of 14 bytes. Callers must pass at least kHeaderSize,
// since the subtraction is unsigned.
void Packet::WriteHeader(std::uint32_t reserve, std::uint64_t length, std::uint8_t version,
                         std::uint8_t hostSequence, std::uint8_t sequenceEcho, std::uint8_t flags) {
    if (length - kHeaderSize > kMaxLength) {
        throw std::length_error("PJP packet length " + std::to_string(length - kHeaderSize) +
                                " does not fit a four-byte length field");
    }
    const std::uint8_t n = VarIntSize(length - kHeaderSize);
    Bytes& wire = *wireBytes_;
    wire.reserve(std::max<std::size_t>(reserve, length + n));
    // The zero fill matters: WriteTagged does not write option bytes 2 and 3, and byte 3 must stay
    // 0 so that a reader expects no option sub-fields. The size is final from here on, so later
    // offsets stay valid.
    wire.assign(length + n, 0);
    wire[0] = kMagic;
    wire[1] = version;
    wire[2] = hostSequence;
    wire[3] = sequenceEcho;
    wire[4] = flags;
    header_ = ByteView(wireBytes_, 0, kHeaderSize);
    lengthField_ = VarIntWriter(length - kHeaderSize, ByteView(wireBytes_, kHeaderSize, n), n);
    length_ = static_cast<std::uint32_t>(length + n);
    version_ = version;
    hostSequence_ = hostSequence;
    sequenceEcho_ = sequenceEcho;
    sectionFlags_ = flags;
}

void Packet::WriteTagged(std::uint32_t reserve, std::uint8_t version, std::uint8_t hostSequence,
                         std::uint8_t sequenceEcho, std::uint32_t token, bool reply) {
    const Bytes& value = *payload_;
    const std::size_t L = value.size();
    if (L > kMaxTaggedPayload) {
        throw std::length_error("tagged message payload of " + std::to_string(L) +
                                " bytes exceeds its 12-bit length");
    }
    const bool withToken = TokenPresent(token);
    // 10 is the 5-byte header, the count byte and the 4-byte message header.
    const std::uint64_t length = L + 10 + (withToken ? kOptionSize : 0);
    WriteHeader(reserve, length, version, hostSequence, sequenceEcho,
                withToken ? kSectionTagged | kSectionOption : kSectionTagged);

    Bytes& wire = *wireBytes_;
    // Must follow WriteHeader, which sizes the buffer and sets lengthField_.count. The section
    // starts at 6 while the encoded length is at most 127, and at 7 from 128 on.
    const std::size_t d = kHeaderSize + lengthField_.count;
    messageCount_ = ByteView(wireBytes_, d, 1);
    wire[d] = 1;

    std::uint8_t flags = 0;
    if (reply) {
        flags = kTaggedReply | kTaggedWritten;
    } else {
        // The resulting flags are 0x50 for '?', 0x40 for 'O', 0 for 'M' and 0x10 for anything
        // else, such as '='.
        if (getSetId_ == '?' || getSetId_ == 'O') {
            flags |= kTaggedError;
        }
        if (getSetId_ != 'M' && getSetId_ != 'O') {
            flags |= kTaggedRequest;
        }
    }
    const std::size_t m = d + 1;
    // The high four length bits share this byte with the flags, which is why the payload limit is
    // checked first. With '=' and 300 payload bytes (0x12C) the two bytes become 0x11 and 0x2C.
    wire[m] = static_cast<std::uint8_t>(((L >> 8) & 0x0F) | flags);
    wire[m + 1] = static_cast<std::uint8_t>(L & 0xFF);
    wire[m + 2] = categoryId_;
    wire[m + 3] = functionId_;
    std::copy(value.begin(), value.end(), wire.begin() + static_cast<std::ptrdiff_t>(m + 4));
    taggedMessages_.emplace_back(ByteView(wireBytes_, m, 4 + L));

    if (withToken) {
        const std::size_t o = m + 4 + L;
        optionSection_ = ByteView(wireBytes_, o, kOptionSize);
        // Only the low three bits of each token byte travel, two groups to a wire byte. Token
        // 0x04030201 gives 0x80 + 3 * 8 + 4 = 0x9C here and 1 * 8 + 2 = 0x0A in the next byte.
        wire[o] = static_cast<std::uint8_t>(0x80 + ((token >> 16) & 7) * 8 + ((token >> 24) & 7));
        wire[o + 1] = static_cast<std::uint8_t>((token & 7) * 8 + ((token >> 8) & 7));
    }
    valid_ = true;
}

std::shared_ptr<Packet> Packet::MakeBlockTransfer(
    std::uint32_t reserve, std::uint8_t version, std::uint8_t hostSequence,
    std::uint8_t sequenceEcho, BlockTransferOpcode opcode, std::uint8_t transferClass,
    std::uint8_t direction, bool requestFlag, const std::uint16_t* field0,
    const std::uint16_t* field1, const std::uint16_t* field2, const std::uint16_t* field3,
    const std::uint32_t* field4, const std::uint32_t* field5, const std::uint16_t* field6,
    const std::uint16_t* field7, SharedBytes payload, std::string propertyName, bool reply,
    bool nak) {
    std::shared_ptr<Packet> packet(
        new Packet(0, 0, 0, std::move(payload), std::move(propertyName), ValueLabels{}));
    const Bytes& value = *packet->payload_;
    const std::uint64_t P = value.size();
    // This bounds the payload alone. WriteHeader checks again with the block header and fields
    // added, so a payload right at the limit passes here and is refused there.
    if (P > kMaxLength) {
        throw std::length_error("block payload of " + std::to_string(P) +
                                " bytes does not fit a four-byte length field");
    }

    // Present fields as (presence bit, value, size).
    const std::array<std::pair<std::uint32_t, std::size_t>, 8> values{{
        {field0 ? *field0 : 0u, 2},
        {field1 ? *field1 : 0u, 2},
        {field2 ? *field2 : 0u, 2},
        {field3 ? *field3 : 0u, 2},
        {field4 ? *field4 : 0u, 4},
        {field5 ? *field5 : 0u, 4},
        {field6 ? *field6 : 0u, 2},
        {field7 ? *field7 : 0u, 2},
    }};
    // Presence is kept apart from the values because a present field of value 0 must be written,
    // while an absent one takes no bytes.
    const std::array<bool, 8> present{field0 != nullptr, field1 != nullptr, field2 != nullptr,
                                      field3 != nullptr, field4 != nullptr, field5 != nullptr,
                                      field6 != nullptr, field7 != nullptr};

    const std::uint8_t m = VarIntSize(P);
    std::uint64_t length = m + 7 + P;
    std::uint8_t presence = 0;
    for (std::size_t bit = 0; bit < 8; ++bit) {
        if (present[bit]) {
            length += values[bit].second;
            presence |= static_cast<std::uint8_t>(1u << bit);
        }
    }
    packet->WriteHeader(reserve, length, version, hostSequence, sequenceEcho,
                        kSectionBlockTransfer);

    Bytes& wire = *packet->wireBytes_;
    const SharedBytes& buffer = packet->wireBytes_;
    const std::size_t d = kHeaderSize + packet->lengthField_.count;
    // Direction takes bit 0, the opcode bits 1-2 and the transfer class bits 5-6. Direction 1,
    // opcode 1 and class 2 give 0x43, and the request flag of a request makes it 0x4B.
    std::uint8_t header = static_cast<std::uint8_t>((direction & 1) | ((opcode & 3) << 1) |
                                                    ((transferClass & 3) << 5));
    // nak has an effect only in a reply whose request flag is set, because ParseReply recognises a
    // NAK by 0x10 and 0x08 together.
    if (reply) {
        header |= kBlockReply;
        if (requestFlag) {
            header |= kBlockReplyRequest;
            if (nak) {
                header |= kBlockRequestOrNak;
            }
        }
    } else if (requestFlag) {
        header |= kBlockRequestOrNak;
    }
    wire[d] = header;
    wire[d + 1] = presence;
    packet->blockHeaderByte_ = header;
    packet->blockHeader_ = ByteView(buffer, d, 2);
    packet->blockLengthField_ = VarIntWriter(P, ByteView(buffer, d + 2, m), m);

    std::size_t pos = d + 2 + m;
    for (std::size_t bit = 0; bit < 8; ++bit) {
        if (!present[bit]) {
            continue;
        }
        const auto [fieldValue, size] = values[bit];
        for (std::size_t i = 0; i < size; ++i) {
            // Most significant byte first: a 2-byte field of 0x1234 is stored as 12 34.
            wire[pos + i] = static_cast<std::uint8_t>(fieldValue >> (8 * (size - 1 - i)));
        }
        packet->blockFields_[bit] = ByteView(buffer, pos, size);
        pos += size;
    }
    if (P != 0) {
        std::copy(value.begin(), value.end(), wire.begin() + static_cast<std::ptrdiff_t>(pos));
        packet->blockPayload_ = ByteView(buffer, pos, P);
    }
    packet->valid_ = true;
    return packet;
}

std::shared_ptr<Packet> Packet::FromBytes(SharedBytes received) {
    return std::shared_ptr<Packet>(new Packet(ReadTag{}, std::move(received)));
}

// Each part is recorded as soon as it is known to fit, so an invalid packet still holds what was
// read before the failure. A buffer shorter than the header leaves length_ at 0.
void Packet::Read() {
    const Bytes& bytes = *wireBytes_;
    const SharedBytes& buffer = wireBytes_;
    const std::size_t size = bytes.size();
    std::size_t d = 0;
    length_ = 0;
    valid_ = false;
    if (size < kHeaderSize) {
        return;
    }
    header_ = ByteView(buffer, 0, kHeaderSize);
    version_ = bytes[1];
    hostSequence_ = bytes[2];
    sequenceEcho_ = bytes[3];
    sectionFlags_ = bytes[4];
    d = kHeaderSize;

    // Unsigned, so d must not pass size or this would wrap to a huge count; test it before
    // advancing d.
    auto remaining = [&] { return size - d; };
    // Ends the reading early: the packet stays invalid and its length tells how far it got.
    auto stop = [&] { length_ = static_cast<std::uint32_t>(d); };
    auto rest = [&] { return ByteView(buffer, d, remaining()); };

    if (remaining() == 0) {
        return stop();
    }
    lengthField_ = VarIntReader(
        rest(), static_cast<std::uint8_t>(std::min<std::size_t>(remaining(), kLengthFieldMax)));
    if (!lengthField_.readOk) {
        return stop();
    }
    d += lengthField_.count;
    const std::size_t u = d;
    const std::uint64_t declared = lengthField_.value;
    declaredLength_ = static_cast<std::uint32_t>(declared);
    // Only proves that the declared bytes are present. The sections below are checked against the
    // end of the buffer, not the declared end; an overrun into padding shows up in the final
    // comparison.
    if (remaining() < declared) {
        return stop();
    }

    if (sectionFlags_ & kSectionTagged) {
        if (remaining() < 1) {
            return stop();
        }
        messageCount_ = ByteView(buffer, d, 1);
        // Only the low six bits are the count, so at most 63 messages are read.
        const std::size_t count = bytes[d] & 0x3F;
        d += 1;
        // A message that does not fit ends the walk; the reading goes on with the next section.
        for (std::size_t i = 0; i < count; ++i) {
            if (remaining() < 4) {
                break;
            }
            const std::size_t L = static_cast<std::size_t>((bytes[d] & 0x0F) << 8 | bytes[d + 1]);
            if (remaining() < 4 + L) {
                break;
            }
            taggedMessages_.emplace_back(ByteView(buffer, d, 4 + L));
            d += 4 + L;
        }
    }

    if (sectionFlags_ & kSectionBlockTransfer) {
        if (remaining() < 2) {
            return stop();
        }
        blockHeader_ = ByteView(buffer, d, 2);
        blockHeaderByte_ = bytes[d];
        const std::uint8_t presence = bytes[d + 1];
        d += 2;
        if (remaining() > 0) {
            blockLengthField_ = VarIntReader(
                rest(),
                static_cast<std::uint8_t>(std::min<std::size_t>(remaining(), kLengthFieldMax)));
            if (!blockLengthField_.readOk) {
                return stop();
            }
            d += blockLengthField_.count;
        }
        for (std::size_t bit = 0; bit < 8; ++bit) {
            if (!(presence & (1u << bit))) {
                continue;
            }
            if (remaining() < kBlockFieldSizes[bit]) {
                return stop();
            }
            blockFields_[bit] = ByteView(buffer, d, kBlockFieldSizes[bit]);
            d += kBlockFieldSizes[bit];
        }
        // The payload length precedes the optional fields but the payload follows them, so it can
        // be tested only once the fields are consumed.
        const std::uint64_t P = blockLengthField_.value;
        if (remaining() < P) {
            return stop();
        }
        if (P != 0) {
            blockPayload_ = ByteView(buffer, d, P);
            d += P;
        }
    }

    if (sectionFlags_ & kSectionOption) {
        if (remaining() < kOptionSize) {
            return stop();
        }
        optionSection_ = ByteView(buffer, d, kOptionSize);
        const std::uint8_t announced = bytes[d + 3];
        d += kOptionSize;
        // Sub-fields lie on the wire from bit 7 down to bit 0, opposite to the block fields: 0x81
        // announces the 1-byte field first, then a 4-byte one. The index is signed so that the
        // loop can end at -1.
        for (int bit = 7; bit >= 0; --bit) {
            if (!(announced & (1u << bit))) {
                continue;
            }
            if (remaining() < kOptionFieldSizes[bit]) {
                return stop();
            }
            optionFields_[bit] = ByteView(buffer, d, kOptionFieldSizes[bit]);
            d += kOptionFieldSizes[bit];
        }
    }

    if (sectionFlags_ & kSectionByte) {
        if (remaining() < 1) {
            return stop();
        }
        byteSection_ = ByteView(buffer, d, 1);
        const std::uint8_t s = bytes[d];
        d += 1;
        // Without bit 7 the low bits announce nothing: 0x03 has no bytes after it, 0x83 has two,
        // for bits 0 and 1.
        if (s & 0x80) {
            for (std::size_t bit = 0; bit < byteFields_.size(); ++bit) {
                if (!(s & (1u << bit))) {
                    continue;
                }
                if (remaining() < 1) {
                    return stop();
                }
                byteFields_[bit] = ByteView(buffer, d, 1);
                d += 1;
            }
        }
    }

    std::size_t trailer = 0;
    if (sectionFlags_ & kSectionTrailer) {
        if (remaining() < 2) {
            return stop();
        }
        trailer_ = ByteView(buffer, d, 2);
        d += 2;
        trailer = 2;
    }

    // The declared length must cover exactly what the sections consumed; whatever follows
    // (the padding of a report) is not part of the packet.
    length_ = static_cast<std::uint32_t>(d);
    // With u = 6 and a declared length of 8, d must be 14, or 16 with a trailer, even if the
    // buffer holds 64 bytes.
    valid_ = d == u + declared + trailer;
}

bool Packet::IsVoid() const {
    const Bytes& bytes = *wireBytes_;
    // A zero length_ gives an empty range, for which all_of is true, so a received buffer of three
    // bytes counts as void whatever it holds.
    const std::size_t k = std::min<std::size_t>({length_, 64, bytes.size()});
    return std::all_of(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(k),
                       [](std::uint8_t b) { return b == 0; });
}

}  // namespace zelkor::protocol::pjp
