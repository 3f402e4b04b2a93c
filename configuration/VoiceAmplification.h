#pragma once

// Voice amplification and presentation mode: amplification on/off, input, level, microphone gain
// and threshold, ducking, the amplified microphone's level, the hub's voice lift, and the
// presentation mode with its enable and presenter bar.

#include "configuration/PropertyTable.h"

namespace zelkor::device::configuration {

ZELKOR_PROPERTY_CLASS(VoiceAmp, Command);
ZELKOR_PROPERTY_CLASS(VoiceAmpAuxIn, Command);
ZELKOR_PROPERTY_CLASS(VoiceAmpLevel, Command);
ZELKOR_PROPERTY_CLASS(VoiceAmpMicGain, Command);
ZELKOR_PROPERTY_CLASS(VoiceAmpAutoDucking, Command);
ZELKOR_PROPERTY_CLASS(VoiceAmpRMSLevel, Command);
ZELKOR_PROPERTY_CLASS(VoiceLiftEnabled, Command);
ZELKOR_PROPERTY_CLASS(PresentationMode, Command);
ZELKOR_PROPERTY_CLASS(PresentationModeEnable, Command);
ZELKOR_PROPERTY_CLASS(PresenterBar, Command);

// A 32-bit threshold, most significant byte first.
class VoiceAmpMicThreshold : public Described<Command> {
    ZELKOR_PROPERTY_MEMBERS(VoiceAmpMicThreshold);
    VoiceAmpMicThreshold(std::vector<std::any> arguments,
                         const command::ResponseCallback& callback);
    void SetValue(int value) override;
};

}  // namespace zelkor::device::configuration
