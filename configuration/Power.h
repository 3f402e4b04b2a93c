#pragma once

// Resets, power and sleep properties: the administrative and configuration resets, the power
// reset and its state, the hub's EEPROM reset, the factory-restore switch, sleep and low-power
// modes, and the debug-port lock of the bars and pods.

#include "configuration/PropertyTable.h"

namespace zelkor::device::configuration {

ZELKOR_PROPERTY_CLASS(ResetConfiguration, Command);
ZELKOR_PROPERTY_CLASS(PowerResetState, Command);
ZELKOR_PROPERTY_CLASS(EepromReset, Command);
ZELKOR_PROPERTY_CLASS(FactoryRestoreSwitch, Command);
ZELKOR_PROPERTY_CLASS(SleepMode, Command);
ZELKOR_PROPERTY_CLASS(LowPowerMode, Command);
ZELKOR_PROPERTY_CLASS(LowPowerModeChip1, Command);
ZELKOR_PROPERTY_CLASS(JtagLock, Command);

// Takes only a value whose low byte names a reset kind.
class DevAdminReset : public Described<Command> {
    ZELKOR_PROPERTY_MEMBERS(DevAdminReset);
    DevAdminReset(std::vector<std::any> arguments, const command::ResponseCallback& callback);
    void SetValue(int value) override;
};

// On the hub the request carries no value.
class PowerReset : public Described<CommandEx> {
    ZELKOR_PROPERTY_MEMBERS(PowerReset);
    PowerReset(std::vector<std::any> arguments, const command::ResponseCallback& callback);
    void SetValue(int value) override;
};

}  // namespace zelkor::device::configuration
