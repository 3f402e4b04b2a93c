#pragma once

// QMX component and second-bar queries: the serial text of each hub component, the placement
// record of each component (as set and as calibrated), the link addresses of a bar pair, the
// calibrated second bar, and the identify requests that make a bar or pod blink.

#include "configuration/PropertyTable.h"

namespace zelkor::device::configuration {

// Index 0..3 the audio bars, 4 and 5 the microphone pods.
class PodGetterBase : public Described<Command> {
    ZELKOR_PROPERTY_MEMBERS(PodGetterBase);
    PodGetterBase(int index, std::vector<std::any> arguments,
                  const command::ResponseCallback& callback);
};

// The placement record of a component; the index only chooses the name.
class ComponentInfoBase : public Described<Command> {
    ZELKOR_PROPERTY_MEMBERS(ComponentInfoBase);
    ComponentInfoBase(int index, std::vector<std::any> arguments,
                      const command::ResponseCallback& callback);
    void SetValues(const std::vector<std::uint32_t>& values) override;
};

class CalibratedComponentInfoBase : public Described<Command> {
    ZELKOR_PROPERTY_MEMBERS(CalibratedComponentInfoBase);
    CalibratedComponentInfoBase(int index, std::vector<std::any> arguments,
                                const command::ResponseCallback& callback);
};

class IdentifyQMXSoundModuleBase : public Described<Command> {
    ZELKOR_PROPERTY_MEMBERS(IdentifyQMXSoundModuleBase);
    IdentifyQMXSoundModuleBase(int index, std::vector<std::any> arguments,
                               const command::ResponseCallback& callback);
};

// Index 0 the primary bar, 1 the secondary bar.
class BarAddressBase : public Described<Command> {
    ZELKOR_PROPERTY_MEMBERS(BarAddressBase);
    BarAddressBase(int index, std::vector<std::any> arguments,
                   const command::ResponseCallback& callback);
};

ZELKOR_PROPERTY_CLASS(CalibratedSecondBarInfo, Command);
// Only a name for the support check: the device reads and writes it as the room dimensions.
ZELKOR_PROPERTY_CLASS(SecondBarInfo, Command);
ZELKOR_PROPERTY_CLASS(IdentifyBarLed, Command);

}  // namespace zelkor::device::configuration
