#pragma once

// Pickup zones: the kbr5's zone-limit box and zoning flag word, the kbr7/kbr8's 64-bit zone flag
// sets, zone switch, zone definitions (polygons of up to eight points), zone gains and zoning
// modes, and the kbr6's bubble-distance limits.

#include "configuration/PropertyTable.h"

namespace zelkor::device::configuration {

// A signed 16-bit value, most significant byte first, checked against the class bounds.
class ZoneLimits : public Command {
  public:
    using Command::Command;
    void SetValue(int value) override;
    void DecodeReply(std::shared_ptr<Response> response) override;
};

ZELKOR_PROPERTY_CLASS(XLimitLeft, ZoneLimits);
ZELKOR_PROPERTY_CLASS(XLimitRight, ZoneLimits);
ZELKOR_PROPERTY_CLASS(YLimitNear, ZoneLimits);
ZELKOR_PROPERTY_CLASS(YLimitFar, ZoneLimits);
ZELKOR_PROPERTY_CLASS(ZLimitHigh, ZoneLimits);
ZELKOR_PROPERTY_CLASS(ZLimitLow, ZoneLimits);
ZELKOR_PROPERTY_CLASS(ZoningFlags, ZoneLimits);

// A 64-bit flag set, least significant byte first.
class ZoneFlagsCommand : public Command {
  public:
    using Command::Command;
    void SetValues(const std::vector<std::uint32_t>& values) override;
    void SetValue(int value) override;
    void DecodeReply(std::shared_ptr<Response> response) override;
};

ZELKOR_PROPERTY_CLASS(ZoneDefinitionFlags, ZoneFlagsCommand);
ZELKOR_PROPERTY_CLASS(ZoneEnableFlags, ZoneFlagsCommand);
ZELKOR_PROPERTY_CLASS(ZoneTypeFlags, ZoneFlagsCommand);
ZELKOR_PROPERTY_CLASS(ZonePermanenceFlags, ZoneFlagsCommand);

// A zone index 0..63 and its state 0..1.
class ZoneEnable : public Described<Command> {
    ZELKOR_PROPERTY_MEMBERS(ZoneEnable);
    ZoneEnable(std::vector<std::any> arguments, const command::ResponseCallback& callback);
    void SetValues(const std::vector<std::uint32_t>& values) override;
    void SetValue(int value) override;
};

// One of eight zone definitions: 24 signed 16-bit coordinates and three bytes.
class ZoneDefinitionBase : public Described<Command> {
    ZELKOR_PROPERTY_MEMBERS(ZoneDefinitionBase);
    ZoneDefinitionBase(int index, std::vector<std::any> arguments,
                       const command::ResponseCallback& callback);
    void SetValues(const std::vector<std::uint32_t>& values) override;
    void SetValue(int value) override;
    void DecodeReply(std::shared_ptr<Response> response) override;
};

ZELKOR_PROPERTY_CLASS(ZoneInclusionMaxGain, Command);
ZELKOR_PROPERTY_CLASS(ZoneExclusionMinGain, Command);
ZELKOR_PROPERTY_CLASS(ZoneUndefinedMinGain, Command);
ZELKOR_PROPERTY_CLASS(ZoningControlMode, Command);
ZELKOR_PROPERTY_CLASS(ZoningMasterSwitch, Command);
ZELKOR_PROPERTY_CLASS(XBubbleDistance, Command);
ZELKOR_PROPERTY_CLASS(YBubbleDistance, Command);

namespace codec {
// Exactly 8 bytes: a 64-bit number, least significant byte first; otherwise -1.
void DecodeZoneFlags(Response& response);
// Exactly 51 bytes: the zone record with the given index; otherwise -1.
void DecodeZoneDefinition(Response& response, int index);
}  // namespace codec

}  // namespace zelkor::device::configuration
