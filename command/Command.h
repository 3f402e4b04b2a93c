#pragma once

// The base of every device command. One object serves exactly one request: a registry factory
// creates it from an argument vector ([0] firmware record, [1] protocol channel, later positions
// read by the derived bases) and a response callback; the concrete constructor describes the
// property and runs the support check; a setter may give it a value; Execute runs it once on an
// agent's worker thread and hands one Response to the callback.

#include <any>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "command/Exceptions.h"
#include "command/Response.h"
#include "command/TraceContextCmd.h"
#include "firmware/Firmware.h"
#include "protocol/ChannelFacade.h"

namespace zelkor::device::command {

using ResponseCallback = std::function<void(std::shared_ptr<Response>)>;

// A firmware version range: lower bound included, upper bound excluded. -1 stands for the largest
// unsigned value, so {0,0,0,-1,-1,-1} admits every version and a lower major of -1 none.
struct VersionRange {
    constexpr VersionRange(std::int64_t lowerMajor, std::int64_t lowerMinor,
                           std::int64_t lowerBuild, std::int64_t upperMajor,
                           std::int64_t upperMinor, std::int64_t upperBuild)
        : lowerMajor(static_cast<std::uint32_t>(lowerMajor)),
          lowerMinor(static_cast<std::uint32_t>(lowerMinor)),
          lowerBuild(static_cast<std::uint32_t>(lowerBuild)),
          upperMajor(static_cast<std::uint32_t>(upperMajor)),
          upperMinor(static_cast<std::uint32_t>(upperMinor)),
          upperBuild(static_cast<std::uint32_t>(upperBuild)) {}

    // Majors of 100 and above compare as major - 100.
    bool Admits(std::uint32_t major, std::uint32_t minor, std::uint32_t build) const;

    std::uint32_t lowerMajor, lowerMinor, lowerBuild;
    std::uint32_t upperMajor, upperMinor, upperBuild;
};

inline constexpr const char* kReadOnlyText =
    "UnsupportedCommandException: this command is read-only.";
inline constexpr const char* kFirmwareBuildText =
    "UnsupportedCommandException: this firmware build does not support the function you are "
    "attempting to call.";
inline constexpr const char* kVectorSizeText =
    "UnsupportedCommandException: this function has no definition taking a vector of values with "
    "size greater than one.";
inline constexpr const char* kSetTextUnsupported =
    "Setting a string payload is not supported for this command.";

// The integer thrown for a missing or mistyped argument or channel.
inline constexpr const char* kPropertyNotSupportedText =
    "UnsupportedCommandException: property not supported.";

inline constexpr int kMissingChannelOrArgument = 42;

class Command {
  public:
    Command(std::vector<std::any> arguments, ResponseCallback callback);
    virtual ~Command();

    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    // Sends the request and delivers exactly one Response to the callback; never throws.
    virtual void Execute() = 0;
    // Exactly one element, forwarded to SetValue.
    virtual void SetValues(const std::vector<std::uint32_t>& values);
    // Up to 8 bytes, least significant first; replaces the payload.
    virtual void SetValue64(std::int64_t value);
    // Not supported by default.
    virtual void SetText(const std::string& text);
    // Appends the value as one byte to the payload: a number within the bounds, or the number of
    // a value label; any other number is refused (BoundedValueException).
    virtual void SetValue(int value);
    // Throws the BoundedValueException of SetValue unless the value is one SetValue takes: for a
    // property whose value is not sent as it is given (an action that sends a code of its own).
    void CheckValue(int value) const;
    // Fills the value members of the response from its reply payload.
    virtual void DecodeReply(std::shared_ptr<Response> response) = 0;
    // Throws UnsupportedCommandException unless the firmware record supports the command.
    virtual void CheckFirmwareSupport();
    // For a command whose channel runs over a camera transport: throws
    // UnsupportedCommandException unless the camera offers the command's standard property on the
    // camera-control interface (selector non-zero) or the video-processing interface (selector 0).
    // Over any other transport the check passes.
    void CheckCameraPropertySupport(std::uint8_t selector);

    const std::string& Name() const { return name_; }
    bool IsReadable() const { return readable_; }
    bool IsWritable() const { return writable_; }
    bool IsHidden() const { return hidden_; }
    bool IsListed() const { return listed_; }
    std::int64_t Minimum() const { return minimum_; }
    std::int64_t Maximum() const { return maximum_; }
    std::int64_t Step() const { return step_; }
    // A property whose value is any whole number of 64 bits without sign, 0 to 2^64 - 1: more
    // than the signed bounds can say (they then hold 0 and the largest signed number).
    bool TakesUnsigned64() const { return unsigned64_; }
    const std::map<std::uint8_t, std::string>& ValueLabels() const { return valueLabels_; }
    const std::shared_ptr<std::vector<std::uint8_t>>& Payload() const { return payload_; }
    const std::shared_ptr<firmware::Firmware>& FirmwareRecord() const { return firmware_; }
    const std::shared_ptr<protocol::channel::Facade>& Channel() const { return channel_; }
    const std::shared_ptr<TraceContextCmd>& Trace() const { return traceContext_; }
    const std::vector<std::any>& Arguments() const { return arguments_; }

  protected:
    std::shared_ptr<TraceContextCmd> traceContext_;
    std::string name_;
    std::vector<std::any> arguments_;
    ResponseCallback callback_;
    std::shared_ptr<firmware::Firmware> firmware_;
    std::shared_ptr<protocol::channel::Facade> channel_;
    std::vector<int> productKinds_;
    std::vector<int> buildTypes_;
    std::vector<VersionRange> versionRanges_;
    std::vector<int> buildList_;
    std::shared_ptr<std::vector<std::uint8_t>> payload_;
    std::map<std::uint8_t, std::string> valueLabels_;
    bool readable_ = false;
    bool writable_ = false;
    bool hidden_ = false;
    bool listed_ = true;
    bool buildListInForce_ = false;
    bool unsigned64_ = false;
    std::int64_t minimum_ = 0;
    std::int64_t maximum_ = 0;
    std::int64_t step_ = 0;
    // The standard camera property a camera command reads or writes.
    std::int32_t cameraProperty_ = 0;
    std::string notWritableText_ = kReadOnlyText;
};

}  // namespace zelkor::device::command
