#pragma once

// Room dimensions and calibration: the room limits and second bar of a bar pair, the QMX room
// limits, the fast calibration, and the raw orientation sensors of the bars and pods.

#include "configuration/PropertyTable.h"

namespace zelkor::device::configuration {

// The public name of the room dimensions; the device runs "room_dimensions_internal" for it.
ZELKOR_PROPERTY_CLASS(RoomDimensions, Command);
ZELKOR_PROPERTY_CLASS(FastCalibration, Command);
ZELKOR_PROPERTY_CLASS(AccelPosition, Command);
ZELKOR_PROPERTY_CLASS(AccelTemp, Command);
ZELKOR_PROPERTY_CLASS(MagPosition, Command);

// Six room limits, the second bar's position and its orientation.
class RoomDimensionsInternal : public Described<Command> {
    ZELKOR_PROPERTY_MEMBERS(RoomDimensionsInternal);
    RoomDimensionsInternal(std::vector<std::any> arguments,
                           const command::ResponseCallback& callback);
    void SetValues(const std::vector<std::uint32_t>& values) override;
    void SetValue(int value) override;
};

// Six room limits.
class RoomDimensionsQMX : public Described<Command> {
    ZELKOR_PROPERTY_MEMBERS(RoomDimensionsQMX);
    RoomDimensionsQMX(std::vector<std::any> arguments, const command::ResponseCallback& callback);
    void SetValues(const std::vector<std::uint32_t>& values) override;
};

}  // namespace zelkor::device::configuration
