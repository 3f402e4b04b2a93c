/*
 * Turns one camera property, taken from a description record, into a request packet and its reply
 * into a Response for the callback. Build loads address, bounds and value labels first, since
 * ApplyFirstValue and SetValue depend on the description pointer and limits it leaves behind.
 * Execute then picks write or read by whether values were given, exchanges one packet under the
 * channel lock and hands a good reply to DecodeReply. Parsed camera errors, refused writes and
 * channel failures also end as a Response through the same callback.
 */
#include "camera/CameraCommand.h"

#include <array>
#include <chrono>
#include <optional>
#include <string>

#include "Utilities/BoundedTypes/BoundedValueException.h"
#include "Utilities/Time.h"
#include "configuration/ValueForms.h"
#include "network/Channel.h"
#include "protocol/CameraPacket.h"

namespace zelkor::device::camera {

using command::MakeResponse;
using command::Response;

namespace {

// The channel kind a camera command speaks.
constexpr const char* kCameraChannelName = "ucv-config";

// The most significant byte is taken first, so the loop runs down from index 7. Bytes 2C 01
// followed by six zeros give 300, and eight FF bytes give -1. There is no length check here:
// callers must make sure that at least eight bytes are present.
std::int64_t LittleEndian64(const std::vector<std::uint8_t>& bytes) {
    std::uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) {
        bits = bits << 8 | bytes[static_cast<std::size_t>(i)];
    }
    return static_cast<std::int64_t>(bits);
}

}  // namespace

Command::Command(std::vector<std::any> arguments, ResponseCallback callback)
    : command::Command(std::move(arguments), std::move(callback)),
      channelNames_{kCameraChannelName} {
    // Reads the arguments_ member because the parameter has already been moved from. The pointer
    // form of any_cast yields null on a type mismatch, so an entry of another type counts as no
    // values and the command becomes a read.
    if (arguments_.size() > 5) {
        if (const auto* values = std::any_cast<std::vector<int>>(&arguments_[5])) {
            values_ = *values;
        }
    }
    if (arguments_.size() > 4) {
        // The match is exact: a zero stored as an int is not a std::uint8_t and leaves describing_
        // false.
        const auto* source = std::any_cast<std::uint8_t>(&arguments_[4]);
        describing_ = source != nullptr && *source == 0;
    }
}

Command::~Command() = default;

void Command::Build(const PropertyDescription& description) {
    // Only the address is kept, so the description must outlive the command.
    description_ = &description;
    name_ = description.name;
    readable_ = description.readable;
    writable_ = description.writable;
    minimum_ = description.minimum;
    maximum_ = description.maximum;
    step_ = description.step;

    productKinds_ = description.genericCamera ? std::vector<int>{3, 4} : std::vector<int>{3};
    buildTypes_ = description.request == Request::kSerialNumber ? std::vector<int>{0}
                                                                : std::vector<int>{0, 1};
    versionRanges_ = {command::VersionRange(description.lowest.major, description.lowest.minor,
                                            description.lowest.build, -1, -1, -1)};

    unitId_ = description.unit;
    selector_ = description.selector;
    cameraProperty_ = description.property;
    signed_ = description.signedByte ? 1 : 0;

    const bool standard =
        description.request == Request::kCameraControl || description.request == Request::kProcAmp;
    if (standard) {
        const bool cameraControl = description.request == Request::kCameraControl;
        CheckCameraPropertySupport(cameraControl ? 1 : 0);
        std::array<std::int64_t, 3> range{};
        // The camera is asked only when cameraBounds is set. If the query fails, the minimum,
        // maximum and step copied from the description above stay in force.
        if (description.cameraBounds &&
            channel_->GetPropertyRange(cameraProperty_, range, cameraControl, 0)) {
            minimum_ = range[0];
            maximum_ = range[1];
            step_ = range[2];
        }
    }
    for (const auto& [value, label] : description.labels) {
        valueLabels_[value] = label;
    }
    CheckFirmwareSupport();
}

void Command::ApplyFirstValue() {
    // Without a prior Build there is no description, and the value is treated as a single byte.
    const ValueEntry entry = description_ != nullptr ? description_->entry : ValueEntry::kByte;
    if (values_.empty()) {
        if (entry == ValueEntry::kRequired && !describing_) {
            throw command::UnsupportedCommandException(kRestoreDefaultsReadText);
        }
        return;
    }
    if (values_.size() > 1) {
        // One value is set: a list of more is refused whole.
        configuration::RefuseValueForm(*this, configuration::ListText(values_.size()));
    }
    const int value = values_.front();
    switch (entry) {
        case ValueEntry::k64Bit:
            SetValue64(value);
            break;
        case ValueEntry::kRecord: {
            // The record is all zero but the property's own field.
            std::vector<std::uint32_t> record(8, 0);
            // The name selects the field; a name without one falls back to index 2, so value 5
            // gives 0, 0, 5, 0, 0, 0, 0, 0.
            record[protocol::camera::TrackingRecordField(name_).value_or(2)] =
                static_cast<std::uint32_t>(value);
            SetValues(record);
            break;
        }
        case ValueEntry::kNone:
            // Nothing of the value is sent; still only a value the property takes is taken.
            CheckValue(value);
            break;
        case ValueEntry::kByte:
        case ValueEntry::kRefused:
        case ValueEntry::kRequired:
        default:
            SetValue(value);
            break;
    }
}

// Both ends are inclusive. The comparison is done in 64 bits to match the bounds, while the
// exception's int fields receive narrowed limits; its text is built from the full ones.
void Command::CheckBounds(int value) const {
    const std::int64_t wide = value;
    if (wide < minimum_ || wide > maximum_) {
        throw utilities::BoundedValueException<int>(
            static_cast<int>(minimum_), static_cast<int>(maximum_), value,
            utilities::BoundedValueText(minimum_, maximum_, wide));
    }
}

void Command::SetValue(int value) {
    // A read-only property is refused as such by the base, whatever the value.
    if (writable_) {
        CheckBounds(value);
    }
    // The qualified name calls the base version; an unqualified call would recurse into this
    // override.
    command::Command::SetValue(value);
}

bool Command::OnCamera() const {
    const auto& transport = channel_ ? channel_->TransportChannel() : nullptr;
    return transport && transport->GetChannelType() == network::transport::kChannelUvc;
}

bool Command::HasCameraRequest(bool write) const {
    // With no description there is nothing to judge by, so the request is let through.
    if (description_ == nullptr) {
        return true;
    }
    if (description_->request == Request::kNone) {
        return false;  // no property id, unit or selector to address
    }
    // Write-only properties have no read of their own.
    return write || description_->readable;
}

void Command::Execute() {
    const bool write = !values_.empty();
    std::shared_ptr<Response> response = MakeResponse("Success");
    // This refusal applies only on the UVC transport; over other transports the packet is still
    // sent.
    if (OnCamera() && !HasCameraRequest(write)) {
        response = MakeResponse("ErrorUnsupportedCommand");
        response->message = command::kPropertyNotSupportedText;
        response->detail = "Command: " + name_;
        callback_(response);
        return;
    }
    auto request = std::make_shared<protocol::camera::Packet>(
        unitId_, selector_, cameraProperty_, write ? '=' : '?', data_, name_, valueLabels_,
        payload_);
    // Declared outside the try block so that they survive the lock, which is released before the
    // reply is parsed and the callback runs.
    bool written = false;
    std::shared_ptr<protocol::Packet> reply;
    std::string refusal;
    try {
        // One exchange under the channel's lock, so that the reason of a refusal is this one's.
        protocol::channel::FacadeLock lock(*channel_);
        written = channel_->Write(request);
        if (written) {
            utilities::timing::SleepFor(std::chrono::milliseconds(1));
            reply = channel_->Read();
        } else {
            refusal = channel_->FailureText();
        }
    } catch (const protocol::channel::ChannelFailure& e) {
        // The channel could not carry the request out and says what failed.
        response = MakeResponse("ErrorTransport");
        response->message = e.what();
        callback_(response);
        return;
    }
    if (!written) {
        // The channel's own account of the refusal, where it has one (a mock document that
        // cannot be used says which and why).
        response = MakeResponse("ErrorTransport");
        response->message = std::move(refusal);
    } else {
        // A failed result's status is copied whole up to 65535: 300 stays 300, while 70000, zero
        // or a negative status falls back to statusByte.
        protocol::ParseResult result = request->ParseReply(reply);
        if (result.success) {
            response->replyPayload = result.payload;
            DecodeReply(response);
        } else {
            // A camera failure code wider than the status byte travels whole; a negative one as
            // its low byte.
            response->code = result.status > 0 && result.status <= 0xFFFF
                                 ? static_cast<std::uint16_t>(result.status)
                                 : result.statusByte;
            response->statusName = result.statusName;
            response->message = result.statusName;
            response->detail = result.message;
        }
    }
    callback_(response);
}

void Command::DecodeReply(std::shared_ptr<Response> response) {
    const auto& payload = response->replyPayload;
    response->payloadKind = command::kPayloadNumber;
    // A flag word is excluded here and so decodes from its first byte, as does a standard reply
    // shorter than eight bytes.
    const bool standardValue = description_ != nullptr && !description_->flagWord &&
                               (description_->request == Request::kCameraControl ||
                                description_->request == Request::kProcAmp);
    if (payload.empty()) {
        response->value = -1;
        return;
    }
    // Stays empty when a wide value lies outside 0 to 255, so 300 does not pick up the label of
    // its low byte, 44.
    std::optional<std::uint8_t> key;
    if (standardValue && payload.size() >= 8) {
        response->value = static_cast<std::int32_t>(LittleEndian64(payload));
        if (response->value >= 0 && response->value <= 0xFF) {
            key = static_cast<std::uint8_t>(response->value);
        }
    } else {
        // Byte FF becomes -1 when signed and 255 otherwise. The label lookup uses the raw byte in
        // both cases, so a signed -1 is looked up as 255.
        response->value = signed_ != 0 ? static_cast<std::int8_t>(payload[0]) : payload[0];
        key = payload[0];
    }
    if (key) {
        auto label = valueLabels_.find(*key);
        if (label != valueLabels_.end()) {
            response->valueText = label->second;
        }
    }
}

// A reply under eight bytes yields -1, which a full reply can also hold; the payload size tells
// the two apart.
void Command::DecodeSigned64(Response& response) {
    response.payloadKind = command::kPayloadNumber64;
    response.value64 = response.replyPayload.size() < 8 ? -1 : LittleEndian64(response.replyPayload);
}

// Low byte first: 2C 01 gives 300. Results reach at most 65535, so -1 can only mean a reply that
// was too short.
void Command::DecodeUnsigned16(Response& response) {
    response.payloadKind = command::kPayloadNumber;
    const auto& payload = response.replyPayload;
    response.value = payload.size() < 2 ? -1 : static_cast<std::int32_t>(payload[0] | payload[1] << 8);
}

}  // namespace zelkor::device::camera
