#pragma once

// Microphone properties: gain, mute and array mute, pickup, open state, volume and input level,
// the manufacturing microphone selection and the bars' and pods' microphone enables.

#include "configuration/PropertyTable.h"

namespace zelkor::device::configuration {

ZELKOR_PROPERTY_CLASS(MicrophoneGain, Command);
ZELKOR_PROPERTY_CLASS(MicrophoneMute, Command);
ZELKOR_PROPERTY_CLASS(MicrophoneArrayMute, Command);
ZELKOR_PROPERTY_CLASS(MicrophonePickup, Command);
ZELKOR_PROPERTY_CLASS(MicrophoneStatus, Command);
ZELKOR_PROPERTY_CLASS(MicrophoneVolume, Command);
ZELKOR_PROPERTY_CLASS(MicrophoneInputLevel, Command);
ZELKOR_PROPERTY_CLASS(MicrophoneSelect, Command);
ZELKOR_PROPERTY_CLASS(MicEnable, Command);
ZELKOR_PROPERTY_CLASS(MicEnableAll, Command);

}  // namespace zelkor::device::configuration
