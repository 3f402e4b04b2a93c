#pragma once

// The base of the camera property commands. A camera command addresses one property of a camera:
// an extension-unit control (unit id and selector) or a standard camera-control or
// video-processing property (property id). It sends one camera packet through its channel, reads
// the reply the channel stored and decodes it into the command's Response.
//
// Argument vector positions: [0] firmware record and [1] channel facade (read by the base
// command), [5] std::vector<int> values (optional: without values the command reads).

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "command/Command.h"

namespace zelkor::device::camera {

using command::ResponseCallback;

inline constexpr const char* kTrackingVectorText =
    "UnsupportedCommandException: this function requires a vector of 8 (eight) integers as its "
    "argument. ";
inline constexpr const char* kRestoreDefaultsReadText =
    "UnsupportedCommandException: RestoreDefaults is not gettable.";

// How a property reaches the camera.
enum class Request {
    kExtensionUnit,  // a control of a vendor extension unit
    kCameraControl,  // a standard camera-control property
    kProcAmp,        // a standard video-processing property
    kSerialNumber,   // the serial number camera file
    kHome,           // zoom, pan and tilt back to their defaults
    kNone,           // no address of its own
};

// How the factory applies the first given value.
enum class ValueEntry {
    k64Bit,    // SetValue64: the value as 8 bytes little-endian
    kByte,     // SetValue: one byte (the preset classes: the value minus one)
    kRecord,   // the 8-value tracking record through SetValues
    kNone,     // no value is applied
    kRefused,  // read only: any value is refused
    kRequired, // one byte, and a read is refused
};

// Everything particular to one camera property.
struct PropertyDescription {
    const char* name;
    bool readable;
    bool writable;
    bool genericCamera;  // supported on a generic UVC camera as well as on the rk47
    firmware::FirmwareVersion lowest;
    Request request;
    bool flagWord;  // a standard property's flag word rather than its value
    std::uint8_t unit;
    std::uint8_t selector;
    std::int32_t property;
    bool cameraBounds;  // the camera's range when it reports one, else the bounds below
    std::int64_t minimum;
    std::int64_t maximum;
    std::int64_t step;
    ValueEntry entry;
    bool signedByte;
    std::vector<std::pair<std::uint8_t, const char*>> labels;
};

// The description of a property by name; throws std::out_of_range for a name of no property.
const PropertyDescription& Describe(const std::string& name);

class Command : public command::Command {
  public:
    Command(std::vector<std::any> arguments, ResponseCallback callback);
    ~Command() override;

    // Sends one request ('=' with values, '?' without), reads the reply and hands one Response to
    // the callback. Reads of properties that have no request on a camera are answered
    // "ErrorUnsupportedCommand" without a request.
    void Execute() override;
    // One byte, signed when the signed flag is set; a standard value property decodes its whole
    // 8-byte value when the reply holds it.
    void DecodeReply(std::shared_ptr<command::Response> response) override;

    // Applies the first of the given values by the property's value entry; nothing without values
    // (a read, which a property that must be given a value refuses, unless the command is made
    // as a description of the property: with the source address 0).
    void ApplyFirstValue();
    // One byte within the bounds. A value beyond them is refused even when its low byte names a
    // value (65538 is not "Off"): a camera property takes its values, not their low bytes.
    void SetValue(int value) override;

    std::uint8_t UnitId() const { return unitId_; }
    std::uint8_t Selector() const { return selector_; }
    std::int32_t PropertyId() const { return cameraProperty_; }
    std::uint8_t* Data() const { return data_; }
    bool IsSigned() const { return signed_ != 0; }
    const std::vector<int>& Values() const { return values_; }
    const std::vector<std::string>& ChannelNames() const { return channelNames_; }

  protected:
    // Throws the bounded-value exception for a value beyond the bounds.
    void CheckBounds(int value) const;
    // Sets name, access, bounds, support lists, address and value names from the description,
    // checks the camera's support of a standard property, takes its range, and ends with the
    // firmware support check.
    void Build(const PropertyDescription& description);
    // Decoders shared by several classes.
    static void DecodeSigned64(command::Response& response);
    static void DecodeUnsigned16(command::Response& response);

    std::uint8_t unitId_ = 0;
    std::uint8_t selector_ = 0;
    std::uint8_t* data_ = nullptr;
    std::uint8_t signed_ = 0;
    std::vector<std::string> channelNames_;
    std::vector<int> values_;
    // Made with the source address 0: a description of the property (its listing), no request.
    bool describing_ = false;

  private:
    // Whether the property has a request of its own on a camera for this direction.
    bool HasCameraRequest(bool write) const;
    bool OnCamera() const;

    const PropertyDescription* description_ = nullptr;
};

}  // namespace zelkor::device::camera
