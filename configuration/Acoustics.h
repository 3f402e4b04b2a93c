#pragma once

// Echo, noise and room acoustics: echo and noise reduction strengths, the dynamic boost, and the
// measured echo attenuation, background noise, signal-to-noise ratio and reverberation time.

#include "configuration/PropertyTable.h"

namespace zelkor::device::configuration {

ZELKOR_PROPERTY_CLASS(EchoReduction, Command);
ZELKOR_PROPERTY_CLASS(NoiseReduction, Command);
ZELKOR_PROPERTY_CLASS(CompressorLimiter, Command);
ZELKOR_PROPERTY_CLASS(EchoAttenuationLevel, Command);
ZELKOR_PROPERTY_CLASS(BackgroundNoiseLevel, Command);
ZELKOR_PROPERTY_CLASS(SignalToNoiseRatio, Command);
ZELKOR_PROPERTY_CLASS(RT60, Command);

}  // namespace zelkor::device::configuration
