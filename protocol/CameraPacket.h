#pragma once

// Camera packets: requests that the camera channel facade turns into camera-control,
// video-processing and extension-unit requests of a UVC camera. They have no byte format of their
// own: the channel carries out the request, collects what it read in the reply data and stores
// the outcome in the reply packet, whose result the request's ParseReply hands back.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Utilities/Bytes.h"
#include "protocol/Packet.h"

namespace zelkor::protocol::camera {

class Packet : public protocol::Packet {
  public:
    // A read of proc-amp property 0: every id 0, no data record, empty buffers and result.
    Packet();
    // A request: the extension-unit id (0 for a standard property) as category, the control
    // selector (or camera file id) as function, the standard property id, '=' to write or '?' to
    // read, a record the caller owns and keeps alive while the request is in flight (or null),
    // the property name that chooses the request, the value labels and the bytes to write.
    Packet(std::uint8_t categoryId, std::uint8_t functionId, std::int32_t propertyId, char getSetId,
           std::uint8_t* data, std::string propertyName, ValueLabels valueLabels,
           SharedBytes payload);
    ~Packet() override;

    // A copy of every field. The copy shares the payload and the reply data with this packet, so
    // bytes that the channel appends to the copy's reply data are seen here too.
    virtual std::shared_ptr<Packet> Clone() const;

    // The result that the camera channel stored in `reply`; a rejected, empty result when there
    // is no reply (or it is not a camera packet).
    ParseResult ParseReply(const std::shared_ptr<protocol::Packet>& reply) override;
    bool IsVoid() const override { return false; }

    std::int32_t PropertyId() const { return propertyId_; }
    std::uint8_t* Data() const { return data_; }
    // Never null.
    const SharedBytes& ReplyData() const { return replyData_; }
    std::uint64_t ExpectedReplySize() const { return expectedReplySize_; }
    void SetExpectedReplySize(std::uint64_t size) { expectedReplySize_ = size; }

    const ParseResult& Result() const { return result_; }
    void SetResult(ParseResult result) { result_ = std::move(result); }

  protected:
    // Copies every field of `other` into this packet (sharing its payload and reply data).
    void CopyFrom(const Packet& other);

  private:
    std::int32_t propertyId_ = 0;
    std::uint8_t* data_ = nullptr;
    SharedBytes replyData_;
    std::uint64_t expectedReplySize_ = 0;
    ParseResult result_;
};

// A packet of the camera's firmware path; laid out and judged like every camera packet.
class FirmwarePacket : public Packet {
  public:
    FirmwarePacket() = default;
    FirmwarePacket(std::uint8_t categoryId, std::uint8_t functionId, std::uint8_t* data = nullptr);
    ~FirmwarePacket() override;

    std::shared_ptr<Packet> Clone() const override;
};

// The 8-byte tracking record of the camera (unit 0x19, selector 0x05) holds three properties, one
// byte each, in bytes 0 to 2; bytes 3 to 7 are 0. The byte a tracking property owns: 0
// "tracking_retain_seconds", 1 "tracking_area", 2 "tracking_mode"; none for any other name.
inline constexpr std::size_t kTrackingRecordLength = 8;
std::optional<std::size_t> TrackingRecordField(const std::string& name);

}  // namespace zelkor::protocol::camera
