/*
 * Carries camera requests and their outcomes in one class: a request holds what to do, and a reply
 * packet holds a finished ParseResult. ParseReply therefore decodes no bytes and hands back the
 * result stored in the reply. Both constructors start with a fresh reply buffer, but Clone goes
 * through CopyFrom, which replaces it with the source's buffer.
 */
#include "protocol/CameraPacket.h"

#include <utility>

namespace zelkor::protocol::camera {

Packet::Packet() : replyData_(MakeSharedBytes()) {}

Packet::Packet(std::uint8_t categoryId, std::uint8_t functionId, std::int32_t propertyId,
               char getSetId, std::uint8_t* data, std::string propertyName, ValueLabels valueLabels,
               SharedBytes payload)
    : protocol::Packet(categoryId, functionId, getSetId, std::move(payload),
                       std::move(propertyName), std::move(valueLabels)),
      propertyId_(propertyId),
      data_(data),
      replyData_(MakeSharedBytes()) {}

Packet::~Packet() = default;

void Packet::CopyFrom(const Packet& other) {
    categoryId_ = other.categoryId_;
    functionId_ = other.functionId_;
    // Unlike payload_ and replyData_, where only the pointer is copied, the wire bytes get a
    // buffer of their own, so changing one packet's frame leaves the other's alone.
    wireBytes_ = MakeSharedBytes(*other.wireBytes_);
    getSetId_ = other.getSetId_;
    payload_ = other.payload_;
    propertyName_ = other.propertyName_;
    valueLabels_ = other.valueLabels_;
    framed_ = other.framed_;
    propertyId_ = other.propertyId_;
    data_ = other.data_;
    replyData_ = other.replyData_;
    expectedReplySize_ = other.expectedReplySize_;
    result_ = other.result_;
}

std::shared_ptr<Packet> Packet::Clone() const {
    auto copy = std::make_shared<Packet>();
    copy->CopyFrom(*this);
    return copy;
}

ParseResult Packet::ParseReply(const std::shared_ptr<protocol::Packet>& reply) {
    // The cast gives null for a missing reply as well as for another packet class, so one test
    // covers both.
    const auto* cameraReply = dynamic_cast<const Packet*>(reply.get());
    if (cameraReply == nullptr) {
        ParseResult rejected;
        rejected.success = false;
        rejected.error = true;
        return rejected;
    }
    return cameraReply->result_;
}

FirmwarePacket::FirmwarePacket(std::uint8_t categoryId, std::uint8_t functionId, std::uint8_t* data)
    : Packet(categoryId, functionId, 0, 0, data, std::string(), ValueLabels(), nullptr) {}

FirmwarePacket::~FirmwarePacket() = default;

// Overridden so that cloning through a Packet pointer keeps the firmware type; CopyFrom suffices
// because this class adds no fields.
std::shared_ptr<Packet> FirmwarePacket::Clone() const {
    auto copy = std::make_shared<FirmwarePacket>();
    copy->CopyFrom(*this);
    return copy;
}

// Test the result with has_value: index 0 is a valid answer and differs from "no such field".
std::optional<std::size_t> TrackingRecordField(const std::string& name) {
    if (name == "tracking_retain_seconds") {
        return 0;
    }
    if (name == "tracking_area") {
        return 1;
    }
    if (name == "tracking_mode") {
        return 2;
    }
    return std::nullopt;
}

}  // namespace zelkor::protocol::camera
