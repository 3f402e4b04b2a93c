/*
 * Describes the reset, power, sleep and debug-port properties as constant rows and adds them to
 * the registration lists through PowerFamily. When a factory makes one of these commands, the base
 * constructor copies the row and the cell matching the device's product kind and build type into
 * the command's fields, then Validate() runs. Only after that does the factory apply the caller's
 * value, which two classes intercept in SetValue to control what enters the payload.
 */
#include "configuration/Power.h"

#include <string>

#include "configuration/Codecs.h"

namespace zelkor::device::configuration {

namespace {

// The debug port's lock state and the fuse controller's error code.
void DecodeLockStatus(Response& response, const ReplyContext&) {
    response.payloadKind = command::kPayloadText;
    const auto& bytes = response.replyPayload;
    if (bytes.empty()) {
        response.valueText = codec::kFailedToGetString;
        return;
    }
    // The second byte is optional: a reply holding just 1 gives "Lock status: Locked, OCOTP Error
    // code: 0", so a shown 0 can also mean that no code came.
    const unsigned errorCode = bytes.size() > 1 ? bytes[1] : 0;
    response.valueText = std::string("Lock status: ") + (bytes[0] != 0 ? "Locked" : "Unlocked") +
                         ", OCOTP Error code: " + std::to_string(errorCode);
}

}  // namespace

const Row DevAdminReset::kRow{
    .names = {"devadmin_reset"},
    .access = Access::kWrite,
    .products = {kKbr78},
    .bounds = Range(0, 3),
    .labels = {{0, "soft"}, {1, "hard"}, {2, "factory"}, {3, "config"}},
    .cells = {On({kKbr78}, From(1, 2, 0), {0x08, 0x80, 0x02})},
};
ZELKOR_PLAIN_CONSTRUCTOR(DevAdminReset)

void DevAdminReset::SetValue(int value) {
    // The kind of reset is one byte: the bounds come first, so that no other number stands for
    // one by its low byte.
    if (value < minimum_ || value > maximum_) {
        utilities::ThrowBoundedValue(static_cast<int>(minimum_), static_cast<int>(maximum_), value);
    }
    // The value is now within 0 to 3, so the cast keeps it whole. Cast before the check, 258 would
    // become 2 and pass as "factory".
    const auto kind = static_cast<std::uint8_t>(value);
    // A second gate after the bounds: raising the row's maximum without adding a label still
    // refuses the new number.
    if (valueLabels_.find(kind) == valueLabels_.end()) {
        throw command::UnsupportedCommandException(
            "UnsupportedCommandException: invalid value for this hardware type. ");
    }
    payload_->push_back(kind);
}

const Row ResetConfiguration::kRow{
    .names = {"reset_configuration"},
    .access = Access::kWrite,
    .products = {kKbr5, kKbr6, kKbr78, kQmxHub},
    .bounds = Range(1, 1),
    .cells = {On({kKbr5}, From(1, 0, 0), {0x05, 0x05, 0x06}),
              On({kKbr6}, From(2, 0, 0), {0x02, 0x01, 0x06}),
              On({kKbr78}, From(0, 9, 0), {0x08, 0x08, 0x06}),
              On({kQmxHub}, From(1, 0, 0), {0x08, 0x08, 0x06})},
};
ZELKOR_PLAIN_CONSTRUCTOR(ResetConfiguration)

// Bars and pods are listed with ids but no firmware range, so they stay refused.
const Row PowerReset::kRow{
    .names = {"power_reset"},
    .access = Access::kWrite,
    .hidden = true,
    .products = {kKbr78, kQmxHub, kQmxBar, kQmxPod},
    .builds = kMfgOnly,
    .bounds = Range(1, 1),
    .cells = {On({kKbr78}, kAnyVersion, {0x07, 0x07, 0x23}),
              {.kinds = {kQmxHub},
               .when = {kManufacturing},
               .firmware = {kAnyVersion},
               .ids = {0x07, 0x01, 0x01},
               .builds = kAllBuilds},
              {.kinds = {kQmxHub},
               .firmware = {From(0, 4, 0)},
               .ids = {0x07, 0x01, 0x01},
               .builds = kAllBuilds},
              {.kinds = {kQmxBar, kQmxPod}, .ids = {0x07, 0x07, 0x23}}},
};
// The first matching cell wins. A manufacturing hub takes the cell with the when list and so any
// firmware, while other hub builds fall to the next cell, from 0.4.0. With the two swapped,
// manufacturing hubs would be held to 0.4.0 as well.
ZELKOR_PLAIN_CONSTRUCTOR(PowerReset)

void PowerReset::SetValue(int value) {
    // Returning before the base setter is what keeps payload_ free of a value on the hub.
    if (Kind() == kQmxHub) {
        return;
    }
    Described::SetValue(value);
}

const Row PowerResetState::kRow{
    .names = {"power_reset_state"},
    .products = {kKbr78},
    .builds = kMfgOnly,
    .cells = {On({kKbr78}, kAnyVersion, {0x07, 0x07, 0xA3})},
};
ZELKOR_PLAIN_CONSTRUCTOR(PowerResetState)

const Row EepromReset::kRow{
    .names = {"eeprom_reset"},
    .access = Access::kWrite,
    .factory = {.apply = Apply::kNothing},
    .products = {kQmxHub},
    .builds = kMfgOnly,
    .cells = {On({kQmxHub}, kAnyVersion, {0x07, 0x07, 0x1A})},
};
// Under kNothing the factory calls no setter, so a single value given by the caller is ignored and
// adds no payload, while a list of two or more is refused.
ZELKOR_PLAIN_CONSTRUCTOR(EepromReset)

const Row FactoryRestoreSwitch::kRow{
    .names = {"factory_restore_switch"},
    .products = {kKbr78, kQmxHub},
    .builds = kMfgOnly,
    .cells = {On({kKbr78}, kAnyVersion, {0x07, 0x07, 0x21}), On({kQmxHub}, kNoVersion)},
};
ZELKOR_PLAIN_CONSTRUCTOR(FactoryRestoreSwitch)

const Row SleepMode::kRow{
    .names = {"sleep_mode"},
    .access = Access::kReadWrite,
    .products = {kKbr5, kKbr6, kKbr78},
    .bounds = Range(0, 1),
    .labels = {{0, "Enabled"}, {1, "Disabled"}},
    .cells = {On({kKbr5}, From(1, 0, 0), {0x05, 0x05, 0x07}),
              On({kKbr6}, From(2, 0, 0), {0x02, 0x01, 0x07}),
              On({kKbr78}, kNoVersion, {0x08, 0x08, 0x07})},
};
// The labels run against the usual reading: 0 is "Enabled" and 1 is "Disabled".
ZELKOR_PLAIN_CONSTRUCTOR(SleepMode)

const Row LowPowerMode::kRow{
    .names = {"low_power_mode"},
    .factory = {.apply = Apply::kNothing},
    .products = {kKbr78},
    .builds = kMfgOnly,
    .cells = {On({kKbr78}, kAnyVersion, {0x07, 0x07, 0x16})},
};
ZELKOR_PLAIN_CONSTRUCTOR(LowPowerMode)

const Row LowPowerModeChip1::kRow{
    .names = {"low_power_mode_chip1"},
    .products = {kKbr78},
    .builds = kMfgOnly,
    .cells = {On({kKbr78}, kAnyVersion, {0x07, 0x07, 0x96})},
};
ZELKOR_PLAIN_CONSTRUCTOR(LowPowerModeChip1)

const Row JtagLock::kRow{
    .names = {"jtag_lock"},
    .decoder = DecodeLockStatus,
    .products = {kQmxBar, kQmxPod},
    .builds = kMfgOnly,
    .cells = {On({kQmxBar, kQmxPod}, kAnyVersion, {0x07, 0x07, 0x1B})},
};
ZELKOR_PLAIN_CONSTRUCTOR(JtagLock)

void PowerFamily(FamilyLists& lists) {
    // Add takes the name and factory rule from the class's kRow. The class name, not the property
    // name, picks the list: JtagLock goes to A-M, ResetConfiguration to N-Z.
    lists.Add<DevAdminReset>();
    lists.Add<ResetConfiguration>();
    lists.Add<PowerReset>();
    lists.Add<PowerResetState>();
    lists.Add<EepromReset>();
    lists.Add<FactoryRestoreSwitch>();
    lists.Add<SleepMode>();
    lists.Add<LowPowerMode>();
    lists.Add<LowPowerModeChip1>();
    lists.Add<JtagLock>();
}

}  // namespace zelkor::device::configuration
