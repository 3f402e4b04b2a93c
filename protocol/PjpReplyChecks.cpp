// The three checks that turn PJP packets into results: a reply judged against its request, a
// received block-transfer packet on its own, and a message the device pushed on its own.

#include <string>

#include "protocol/PjpPacket.h"

namespace zelkor::protocol::pjp {

namespace {

constexpr std::int64_t kVoidReplyRetryDelay = 50;
constexpr std::uint8_t kAccepted = 200;

// The starting point is already a failure, so a check that returns early without naming a reason
// still reports an error, with status byte 0xFF and no retry.
ParseResult Start() {
    ParseResult result;
    result.protocol = kProtocolPjp;
    result.success = false;
    result.error = true;
    result.retry = false;
    result.statusByte = 0xFF;
    result.retryDelay = 0;
    return result;
}

// Sets only the name and message; retry, statusByte or dataBuffer set before the call survive it.
ParseResult Fail(ParseResult result, const char* name, std::string message) {
    result.statusName = name;
    result.message = std::move(message);
    return result;
}

ParseResult Accept(ParseResult result) {
    result.success = true;
    result.error = false;
    result.statusByte = kAccepted;
    result.statusName = "Success";
    result.message.clear();
    return result;
}

ParseResult VoidReply(ParseResult result) {
    return Fail(std::move(result), "ErrorVoidReply",
                "The device response timed out or returned a void buffer.");
}

ParseResult InvalidPacket(ParseResult result) {
    return Fail(std::move(result), "ErrorParsingPJPReply",
                "The device response is not a valid PJP packet.");
}

ParseResult NotImplemented(ParseResult result) {
    return Fail(std::move(result), "ErrorParsingPJPReply",
                "Parsing this type of response is not yet implemented.");
}

// The device reports an error in a tagged reply through bit 6 of the message header and the
// error code in the first payload byte. Without a payload byte there is no code to report and
// the result keeps its starting values.
ParseResult DeviceError(ParseResult result, const TaggedMessage& message) {
    if (message.PayloadLength() < 1) {
        return result;
    }
    const std::uint8_t code = message.Payload().Get(0);
    std::string text = "The device returned the error code: " + std::to_string(code);
    const auto& table = DeviceErrorTable();
    // Code 8 is reported as "8 (ECATID - Error: invalid Category ID)"; a code without an entry,
    // such as 42, by its number alone.
    if (auto found = table.find(code); found != table.end()) {
        text += " (" + found->second + ")";
    }
    text += ".";
    result.statusByte = code;
    return Fail(std::move(result), "ErrorDeviceError", std::move(text));
}

// The single tagged message of a packet, or the failure that says why there is none.
bool SingleMessage(const Packet& packet, ParseResult& result) {
    // On false, result already holds the failure and the caller returns it as it stands. The
    // messages counted are those stored in the packet, not the value of its count byte.
    const auto& messages = packet.TaggedMessages();
    if (messages.empty()) {
        result = Fail(std::move(result), "ErrorInvalidTaggedMessage", "Missing tagged message.");
        return false;
    }
    if (messages.size() > 1) {
        result = Fail(std::move(result), "ErrorInvalidTaggedMessage",
                      "Multiple tagged messages reply - parsing not implemented!");
        return false;
    }
    return true;
}

// Null stands for no payload, which CheckBlockTransferReply relies on. Otherwise the result gets
// its own copy, independent of the packet's wire buffer.
SharedBytes CopyOfBlockPayload(const Packet& packet) {
    if (!packet.BlockPayload() || packet.BlockPayload().Size() == 0) {
        return nullptr;
    }
    return MakeSharedBytes(packet.BlockPayload().ToBytes());
}

ParseResult UnknownVersion(ParseResult result, std::uint8_t version) {
    return Fail(std::move(result), "ErrorUnknownVersion",
                "Unknown protocol version (" + std::to_string(version) + ").");
}

}  // namespace

const std::map<int, std::string>& DeviceErrorTable() {
    static const std::map<int, std::string> table{
        {0, "OK - Success"},
        {1, "EINVAL - Generic error in input value (usually function returns)"},
        {2, "EUNSPEC - An unspecified error (e.g., state machine) occurred"},
        {3, "ETMCOUNT - Error in Tagged Message Count"},
        {4, "ETAGFLG - Error in Tagged Message Tag Flags"},
        {5, "ENOFIT - Error: tagged messages won't fit in frame"},
        {6, "ENOTOKEN - Error: no token"},
        {7, "ETOKEN - Error: token error"},
        {8, "ECATID - Error: invalid Category ID"},
        {9, "EFUNCID - Error: invalid Function ID"},
        {10, "EOPCODE - error: invalid or problem with opcode"},
        {11, "ERESP - Error in creating/tracking response"},
        {12, "EREADONLY - Error: TM is read only"},
        {13, "EWRITEONLY - Error: TM is write only"},
        {14, "ENOTHANDLED - Error: we decoded TM but didn't handle it"},
        {15, "EOSA - Error: we experienced an issue with the OSA layer"},
        {16, "EPROCESSING - Error: we experienced an error while trying to process opcode"},
    };
    return table;
}

// The object itself is the request. The checks go from the outer frame inwards and the first
// failure decides the result. If a reply has both a tagged and a block-transfer section, the
// tagged one decides and the block is not looked at.
ParseResult Packet::ParseReply(const std::shared_ptr<protocol::Packet>& reply) {
    ParseResult result = Start();
    // Tested ahead of validity, because an all-zero report reads as a valid packet without
    // sections: flags 0, declared length 0, and reading ends right after the length field at 6.
    if (!reply || reply->IsVoid()) {
        result.retry = true;
        result.retryDelay = kVoidReplyRetryDelay;
        return VoidReply(std::move(result));
    }
    auto r = std::dynamic_pointer_cast<Packet>(reply);
    if (!r || !r->IsValid()) {
        return InvalidPacket(std::move(result));
    }
    if (r->Version() != version_) {
        return Fail(std::move(result), "ErrorUnknownVersion",
                    "Protocol version mismatch between host (" + std::to_string(version_) +
                        ") and device (" + std::to_string(r->Version()) + ").");
    }
    // A request that carries a token accepts any sequence echo.
    if (!HasToken() && r->SequenceEcho() != hostSequence_) {
        // Asks for a retry with the delay left at 0. An echo of 6 to a request sent as 7 does not
        // belong to this exchange.
        result.retry = true;
        return Fail(std::move(result), "ErrorSequenceNumber",
                    "Sequence mismatch between host (" + std::to_string(hostSequence_) +
                        ") and device (" + std::to_string(r->SequenceEcho()) + ").");
    }

    if (r->SectionFlags() & kSectionTagged) {
        if (!SingleMessage(*r, result)) {
            return result;
        }
        const TaggedMessage& message = r->TaggedMessages().front();
        // Must come before the error test: bit 0x40 is also set in '?' requests, so a request sent
        // back would otherwise pass for a device error.
        if (!message.IsReply()) {
            return Fail(std::move(result), "ErrorDeviceError",
                        "The device returned an invalid response.");
        }
        if (message.HasError()) {
            return DeviceError(std::move(result), message);
        }
        result.payload = message.Payload().ToBytes();
        return Accept(std::move(result));
    }

    if (r->SectionFlags() & kSectionBlockTransfer) {
        // Filled before the checks, so a NAK or a mismatched reply also hands over its block
        // payload.
        result.dataBuffer = CopyOfBlockPayload(*r);
        const std::uint8_t header = r->BlockHeader().Get(0);
        if (!(header & kBlockReply)) {
            return Fail(std::move(result), "ErrorPJPInvalidBTReply",
                        "Not a valid block transfer reply.");
        }
        if (!blockHeader_) {
            return Fail(std::move(result), "ErrorPJPInvalidBTReply",
                        "Block transfer reply to a request without a block transfer section.");
        }
        // The request side uses the stored header byte, since its wire bytes may have been framed
        // in place. The mask leaves out bits that differ between a request and its reply, such as
        // kBlockReply.
        if ((header & kBlockDirection) != (blockHeaderByte_ & kBlockDirection)) {
            return Fail(std::move(result), "ErrorPJPInvalidBTReply",
                        "Block transfer reply direction not matching request direction.");
        }
        // Both bits are needed: 0x08 without 0x10 is not taken as a NAK and the reply is accepted.
        if ((header & kBlockReplyRequest) && (header & kBlockRequestOrNak)) {
            return Fail(std::move(result), "ErrorPJPBTNAKReply", "Block transfer NAK reply.");
        }
        // An empty block is accepted here with a null dataBuffer, unlike in
        // CheckBlockTransferReply.
        return Accept(std::move(result));
    }

    // Reached by a valid reply with neither section, for example one that holds only an option
    // section.
    return NotImplemented(std::move(result));
}

// There is no request to compare sequence, direction or version with, so the version must be 0 and
// the block header's reply and NAK bits are not consulted.
ParseResult Packet::CheckBlockTransferReply() const {
    ParseResult result = Start();
    if (IsVoid()) {
        return VoidReply(std::move(result));
    }
    if (!valid_) {
        return InvalidPacket(std::move(result));
    }
    if (version_ != 0) {
        return UnknownVersion(std::move(result), version_);
    }
    if (!blockHeader_) {
        return Fail(std::move(result), "ErrorPJPInvalidBTPacket", "Invalid block transfer packet.");
    }
    // A block without payload carries nothing to hand over; it is neither accepted nor named.
    result.dataBuffer = CopyOfBlockPayload(*this);
    if (!result.dataBuffer) {
        return result;
    }
    return Accept(std::move(result));
}

ParseResult Packet::CheckTaggedReply() const {
    ParseResult result = Start();
    if (IsVoid()) {
        return VoidReply(std::move(result));
    }
    if (!valid_) {
        return InvalidPacket(std::move(result));
    }
    if (version_ != 0) {
        return UnknownVersion(std::move(result), version_);
    }
    // Separates a packet without a tagged section from one whose section yielded no message, which
    // SingleMessage reports as missing.
    if (!(sectionFlags_ & kSectionTagged)) {
        return NotImplemented(std::move(result));
    }
    if (!SingleMessage(*this, result)) {
        return result;
    }
    // A pushed message need not be marked as a reply.
    const TaggedMessage& message = taggedMessages_.front();
    if (message.HasError()) {
        return DeviceError(std::move(result), message);
    }
    // No request tells which function the data belongs to, so the ids go in front: category 2,
    // function 5 and payload AA BB give 02 05 AA BB.
    result.payload = {message.CategoryId(), message.FunctionId()};
    // Kept in a variable because begin() and end() must come from the same vector; two ToBytes()
    // calls would not give that.
    const Bytes payload = message.Payload().ToBytes();
    result.payload.insert(result.payload.end(), payload.begin(), payload.end());
    return Accept(std::move(result));
}

}  // namespace zelkor::protocol::pjp
