/*
 * Holds the behaviour common to the commands: taking over firmware and channel, deciding whether
 * the device supports the command, and turning a value into payload bytes. The support checks and
 * setters report refusal by throwing, and a setter changes the payload only after its checks have
 * passed. The trace context is shared by all commands, installed on construction and cleared on
 * destruction.
 */
#include "command/Command.h"

#include <algorithm>
#include <tuple>

#include "Utilities/Logging.h"
#include "network/Channel.h"
#include "protocol/UvcChannelFacade.h"

namespace zelkor::device::command {

using utilities::logging::GlobalTraceAgent;

// The range includes its lower bound and excludes its upper one, compared major first, then minor,
// then build. From 9.1.48 up to 10.0.0, 9.2.0 is admitted and 10.0.0 is not. A major of 109 counts
// as 9.
bool VersionRange::Admits(std::uint32_t major, std::uint32_t minor, std::uint32_t build) const {
    if (major >= 100) {
        major -= 100;
    }
    const auto version = std::tie(major, minor, build);
    return std::tie(lowerMajor, lowerMinor, lowerBuild) <= version &&
           version < std::tie(upperMajor, upperMinor, upperBuild);
}

Command::Command(std::vector<std::any> arguments, ResponseCallback callback)
    : arguments_(std::move(arguments)),
      callback_(std::move(callback)),
      payload_(std::make_shared<std::vector<std::uint8_t>>()) {
    if (arguments_.size() < 2) {
        throw kMissingChannelOrArgument;
    }
    // The pointer form of any_cast yields null on a type mismatch instead of throwing. The stored
    // type must match exactly, so a shared pointer to a derived channel class is refused. An empty
    // pointer of the right type passes and is caught by the support checks.
    const auto* firmware = std::any_cast<std::shared_ptr<firmware::Firmware>>(&arguments_[0]);
    const auto* channel = std::any_cast<std::shared_ptr<protocol::channel::Facade>>(&arguments_[1]);
    if (firmware == nullptr || channel == nullptr) {
        throw kMissingChannelOrArgument;
    }
    firmware_ = *firmware;
    channel_ = *channel;
    traceContext_ = std::make_shared<TraceContextCmd>();
    GlobalTraceAgent().SetContext(traceContext_);
}

Command::~Command() {
    // Whichever command installed the current context, a finished command clears it.
    GlobalTraceAgent().SetContext(nullptr);
}

void Command::CheckCameraPropertySupport(std::uint8_t selector) {
    if (!channel_) {
        throw kMissingChannelOrArgument;
    }
    const auto& transport = channel_->TransportChannel();
    // Only UVC transports are asked about the property; others pass without a check.
    if (!transport || transport->GetChannelType() != network::transport::kChannelUvc) {
        return;
    }
    const auto* camera = dynamic_cast<const protocol::channel::Uvc*>(channel_.get());
    if (camera == nullptr || !camera->IsPropertySupported(cameraProperty_, selector != 0)) {
        throw UnsupportedCommandException(kPropertyNotSupportedText);
    }
}

void Command::CheckFirmwareSupport() {
    if (!firmware_) {
        throw kMissingChannelOrArgument;
    }
    const auto& fw = *firmware_;
    const auto contains = [](const std::vector<int>& list, int value) {
        return std::find(list.begin(), list.end(), value) != list.end();
    };
    const bool versionAdmitted = std::any_of(
        versionRanges_.begin(), versionRanges_.end(),
        [&](const VersionRange& range) { return range.Admits(fw.major, fw.minor, fw.build); });
    // All conditions must hold, so an empty product, build type or version list refuses every
    // firmware. The build list counts only when in force.
    const bool supported = contains(productKinds_, fw.productKind) &&
                           contains(buildTypes_, fw.buildType) && versionAdmitted &&
                           (!buildListInForce_ || contains(buildList_, static_cast<int>(fw.build)));
    if (!supported) {
        throw UnsupportedCommandException(kFirmwareBuildText);
    }
}

void Command::SetValue(int value) {
    if (!writable_) {
        throw UnsupportedCommandException(notWritableText_);
    }
    CheckValue(value);
    // Appends, so a second call adds a second byte. A value of -3 is sent as FD.
    payload_->push_back(static_cast<std::uint8_t>(value & 0xFF));
}

void Command::CheckValue(int value) const {
    const std::int64_t wide = value;
    // Outside the bounds only the number of a value label is taken (an "Off" kept apart from a
    // level's range); any other number is refused, whatever its low byte.
    const bool labelled = wide >= 0 && wide <= 0xFF &&
                          valueLabels_.count(static_cast<std::uint8_t>(wide)) != 0;
    // With bounds 1 to 5 and a label for 0, 0 passes but 256 does not.
    if ((wide < minimum_ || wide > maximum_) && !labelled) {
        throw utilities::BoundedValueException<int>(
            static_cast<int>(minimum_), static_cast<int>(maximum_), value,
            utilities::BoundedValueText(minimum_, maximum_, wide));
    }
}

void Command::SetValue64(std::int64_t value) {
    if (!writable_) {
        throw UnsupportedCommandException(notWritableText_);
    }
    if (value < minimum_ || value > maximum_) {
        throw utilities::BoundedValueException<int>(
            static_cast<int>(minimum_), static_cast<int>(maximum_), static_cast<int>(value),
            utilities::BoundedValueText(minimum_, maximum_, value));
    }
    // A fresh vector replaces the payload, so repeated calls leave exactly eight bytes, lowest
    // first.
    auto bytes = std::make_shared<std::vector<std::uint8_t>>();
    bytes->reserve(8);
    auto bits = static_cast<std::uint64_t>(value);
    for (int i = 0; i < 8; ++i) {
        bytes->push_back(static_cast<std::uint8_t>(bits & 0xFF));
        bits >>= 8;
    }
    payload_ = std::move(bytes);
}

void Command::SetText(const std::string& /*text*/) {
    throw UnsupportedCommandException(kSetTextUnsupported);
}

void Command::SetValues(const std::vector<std::uint32_t>& values) {
    if (values.size() != 1) {
        throw UnsupportedCommandException(kVectorSizeText);
    }
    // The cast restores negative numbers: 0xFFFFFFF6 becomes -10.
    SetValue(static_cast<int>(values.front()));
}

}  // namespace zelkor::device::command
