#pragma once

// USB and SPI link commands: the hub's USB connection state (also pushed by the hub), the USB
// speed of an audio bar, the manufacturing USB reset and the SPI link state.

#include "configuration/PropertyTable.h"

namespace zelkor::device::configuration {

ZELKOR_PROPERTY_CLASS(UsbConnectionStatus, Command);
ZELKOR_PROPERTY_CLASS(UsbSpeedMode, CommandEx);
ZELKOR_PROPERTY_CLASS(UsbReset, CommandEx);
ZELKOR_PROPERTY_CLASS(SpiStatus, Command);

}  // namespace zelkor::device::configuration
