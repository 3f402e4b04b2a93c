#pragma once

// Speaker and audio-path properties: volume and its steps, mute, bass, treble, stereo output,
// speaker and USB input levels, auxiliary routing and jack detection, tape-loop mode, and the
// room-system hub's attenuation, loopback and clock settings.

#include "configuration/PropertyTable.h"

namespace zelkor::device::configuration {

ZELKOR_PROPERTY_CLASS(SpeakerVolume, Command);
ZELKOR_PROPERTY_CLASS(SpeakerVolumeUp, Command);
ZELKOR_PROPERTY_CLASS(SpeakerVolumeDown, Command);
ZELKOR_PROPERTY_CLASS(SpeakerMute, Command);
ZELKOR_PROPERTY_CLASS(SpeakerBassLevel, Command);
ZELKOR_PROPERTY_CLASS(SpeakerTrebleLevel, Command);
ZELKOR_PROPERTY_CLASS(SpeakerStereophonicLevel, Command);
ZELKOR_PROPERTY_CLASS(SpeakerStatus, Command);
ZELKOR_PROPERTY_CLASS(SpeakerInputLevel, Command);
ZELKOR_PROPERTY_CLASS(UsbInputLevel, Command);
ZELKOR_PROPERTY_CLASS(SpeakerEnable, Command);
ZELKOR_PROPERTY_CLASS(SpeakerConnect, Command);
ZELKOR_PROPERTY_CLASS(AudioAttenuation, Command);
ZELKOR_PROPERTY_CLASS(AuxiliaryInput, Command);
ZELKOR_PROPERTY_CLASS(AuxiliaryOutput, Command);
ZELKOR_PROPERTY_CLASS(AuxInDetect, CommandEx);
ZELKOR_PROPERTY_CLASS(AuxOutDetect, CommandEx);

// A flag and, when the flag is not 0, a percentage.
class AudioClockVco : public Described<Command> {
    ZELKOR_PROPERTY_MEMBERS(AudioClockVco);
    AudioClockVco(std::vector<std::any> arguments, const command::ResponseCallback& callback);
    void SetValues(const std::vector<std::uint32_t>& values) override;
    void SetValue(int value) override;
    void DecodeReply(std::shared_ptr<Response> response) override;
};

// An enable byte and, when it is not 0, two parameters.
class AudioLoopback : public Described<Command> {
    ZELKOR_PROPERTY_MEMBERS(AudioLoopback);
    AudioLoopback(std::vector<std::any> arguments, const command::ResponseCallback& callback);
    void SetValues(const std::vector<std::uint32_t>& values) override;
    void SetValue(int value) override;
};

// Bounds only: no label lets a value outside them through.
class TapeLoopMode : public Described<Command> {
    ZELKOR_PROPERTY_MEMBERS(TapeLoopMode);
    TapeLoopMode(std::vector<std::any> arguments, const command::ResponseCallback& callback);
    void SetValue(int value) override;
};

}  // namespace zelkor::device::configuration
