#pragma once

// Sensors: core temperatures and their maxima, room temperature, ambient light, the fan, the
// amplifier voltage of the bars and pods, and the 12 MHz clock setting.

#include "configuration/PropertyTable.h"

namespace zelkor::device::configuration {

ZELKOR_PROPERTY_CLASS(CoreTemperature, Command);
ZELKOR_PROPERTY_CLASS(CoreTemperatureMaximum, Command);
ZELKOR_PROPERTY_CLASS(Core1Temperature, Command);
ZELKOR_PROPERTY_CLASS(Core1TemperatureMaximum, Command);
ZELKOR_PROPERTY_CLASS(RoomTemperature, Command);
ZELKOR_PROPERTY_CLASS(AmbientLightSensor, Command);
ZELKOR_PROPERTY_CLASS(FanSpeedPercentage, Command);
ZELKOR_PROPERTY_CLASS(FanSpeedRPM, Command);
ZELKOR_PROPERTY_CLASS(AmpVoltage, Command);
ZELKOR_PROPERTY_CLASS(Clock12MHz, Command);

}  // namespace zelkor::device::configuration
