#pragma once

// Device status, sticky errors, boot image, uptime and clocks.

#include "configuration/PropertyTable.h"

namespace zelkor::device::configuration {

// The 16-byte status block the device layer polls.
ZELKOR_PROPERTY_CLASS(DeviceStatus, Command);
ZELKOR_PROPERTY_CLASS(Uptime, Command);
ZELKOR_PROPERTY_CLASS(UptimeChip1, Command);

// The latched error flags of the QMX components; the first value chooses read or set.
class StickyErrors : public Described<Command> {
    ZELKOR_PROPERTY_MEMBERS(StickyErrors);
    StickyErrors(std::vector<std::any> arguments, const command::ResponseCallback& callback);
    void SetValues(const std::vector<std::uint32_t>& values) override;
};

class ActiveBootImage : public Described<Command> {
    ZELKOR_PROPERTY_MEMBERS(ActiveBootImage);
    ActiveBootImage(std::vector<std::any> arguments, const command::ResponseCallback& callback);
    void SetValue(int value) override;
    void DecodeReply(std::shared_ptr<Response> response) override;
};

// The hub's calendar clock: year to second.
class RealTimeClock : public Described<Command> {
    ZELKOR_PROPERTY_MEMBERS(RealTimeClock);
    RealTimeClock(std::vector<std::any> arguments, const command::ResponseCallback& callback);
    void SetValues(const std::vector<std::uint32_t>& values) override;
};

// A time of day with its clock mode (1: 12-hour, 2: 24-hour).
class Time : public Described<Command> {
    ZELKOR_PROPERTY_MEMBERS(Time);
    Time(std::vector<std::any> arguments, const command::ResponseCallback& callback);
    void SetValue(int value) override;
    void SetValues(const std::vector<std::uint32_t>& values) override;
};

}  // namespace zelkor::device::configuration
