/*
 * Describes temperature, light, fan, voltage and clock properties purely as data: each row ties a
 * name to products, builds, firmware, packet ids and, where one is given, a reply decoder. No
 * class here has code beyond the plain constructor, so behaviour is changed by editing rows. The
 * four core temperature rows belong together, since on QMX components they send the same request
 * and differ in the decoder that picks the answer. SensorsFamily adds every class to the lists.
 */
#include "configuration/Sensors.h"

#include "configuration/Codecs.h"

namespace zelkor::device::configuration {

namespace {

// Both vectors must stay above the rows, which are initialized from them in order of definition.
const std::vector<int> kReleaseOrDevelopment{kRelease, kDevelopment};
const std::vector<int> kQmxComponents{kQmxHub, kQmxBar, kQmxPod};
// The QMX components answer every temperature from one block.
constexpr Ids kQmxTemperatures{0x07, 0x07, 0x07};

}  // namespace

// The kbr5 and kbr78 use other ids in release and development than in their cells without a
// condition, such as 0x05, 0x05, 0x1B against 0x04, 0x04, 0x11. The QMX cells have the same ids
// both times and differ in the firmware they ask for: 1.0.0 or later in release and development,
// any version otherwise.
const Row CoreTemperature::kRow{
    .names = {"core_temperature"},
    .decoder = codec::DecodeTemperatureWord0,
    .products = {kKbr5, kKbr78, kQmxHub, kQmxBar, kQmxPod},
    .builds = kAllBuilds,
    .cells = {{.kinds = {kKbr5},
               .when = kReleaseOrDevelopment,
               .firmware = {From(1, 0, 0)},
               .ids = {0x05, 0x05, 0x1B}},
              {.kinds = {kKbr5}, .firmware = {kAnyVersion}, .ids = {0x04, 0x04, 0x11}},
              {.kinds = {kKbr78},
               .when = kReleaseOrDevelopment,
               .firmware = {kAnyVersion},
               .ids = {0x08, 0x08, 0x1B}},
              {.kinds = {kKbr78}, .firmware = {kAnyVersion}, .ids = {0x07, 0x07, 0x11}},
              {.kinds = kQmxComponents,
               .when = kReleaseOrDevelopment,
               .firmware = {From(1, 0, 0)},
               .ids = kQmxTemperatures},
              {.kinds = kQmxComponents, .firmware = {kAnyVersion}, .ids = kQmxTemperatures}},
};
ZELKOR_PLAIN_CONSTRUCTOR(CoreTemperature)

const Row CoreTemperatureMaximum::kRow{
    .names = {"core_max_temperature"},
    .decoder = codec::DecodeTemperatureWord1,
    .products = {kKbr5, kKbr78, kQmxHub, kQmxBar, kQmxPod},
    .builds = kAllBuilds,
    .cells = {{.kinds = {kKbr5},
               .when = kReleaseOrDevelopment,
               .firmware = {From(1, 0, 0)},
               .ids = {0x05, 0x05, 0x1C}},
              {.kinds = {kKbr5}, .firmware = {kAnyVersion}, .ids = {0x04, 0x04, 0x12}},
              {.kinds = {kKbr78},
               .when = kReleaseOrDevelopment,
               .firmware = {kAnyVersion},
               .ids = {0x08, 0x08, 0x1C}},
              {.kinds = {kKbr78}, .firmware = {kAnyVersion}, .ids = {0x07, 0x07, 0x12}},
              {.kinds = kQmxComponents,
               .firmware = {kAnyVersion},
               .ids = kQmxTemperatures,
               .builds = kMfgOnly}},
};
ZELKOR_PLAIN_CONSTRUCTOR(CoreTemperatureMaximum)

const Row Core1Temperature::kRow{
    .names = {"core1_temperature"},
    .decoder = codec::DecodeTemperatureWord2,
    .products = {kKbr78, kQmxHub},
    .builds = kMfgOnly,
    .cells = {On({kKbr78}, kAnyVersion, {0x07, 0x07, 0x91}),
              On({kQmxHub}, kAnyVersion, kQmxTemperatures)},
};
ZELKOR_PLAIN_CONSTRUCTOR(Core1Temperature)

const Row Core1TemperatureMaximum::kRow{
    .names = {"core1_max_temperature"},
    .decoder = codec::DecodeTemperatureWord3,
    .products = {kKbr78, kQmxHub},
    .builds = kMfgOnly,
    .cells = {On({kKbr78}, kAnyVersion, {0x07, 0x07, 0x92}),
              On({kQmxHub}, kAnyVersion, kQmxTemperatures)},
};
ZELKOR_PLAIN_CONSTRUCTOR(Core1TemperatureMaximum)

const Row RoomTemperature::kRow{
    .names = {"room_temperature"},
    .products = {kKbr5, kKbr78},
    .cells = {On({kKbr5}, From(1, 0, 0), {0x05, 0x05, 0x30}),
              On({kKbr78}, kNoVersion, {0x08, 0x08, 0x30})},
};
ZELKOR_PLAIN_CONSTRUCTOR(RoomTemperature)

const Row AmbientLightSensor::kRow{
    .names = {"ambient_light_sensor"},
    .decoder = codec::DecodeSigned32,
    .products = {kKbr5, kKbr78},
    .cells = {On({kKbr5}, From(1, 0, 0), {0x05, 0x05, 0x31}),
              On({kKbr78}, kNoVersion, {0x08, 0x08, 0x31})},
};
ZELKOR_PLAIN_CONSTRUCTOR(AmbientLightSensor)

const Row FanSpeedPercentage::kRow{
    .names = {"fan_speed_percentage"},
    .access = Access::kWrite,
    .products = {kKbr78},
    .builds = kMfgOnly,
    .bounds = Range(0, 100),
    .cells = {On({kKbr78}, kAnyVersion, {0x07, 0x07, 0x06})},
};
ZELKOR_PLAIN_CONSTRUCTOR(FanSpeedPercentage)

const Row FanSpeedRPM::kRow{
    .names = {"fan_speed_rpm"},
    .decoder = codec::DecodeSigned32,
    .products = {kKbr78},
    .builds = kMfgOnly,
    .cells = {On({kKbr78}, kNoVersion, {0x07, 0x07, 0x07})},
};
ZELKOR_PLAIN_CONSTRUCTOR(FanSpeedRPM)

const Row AmpVoltage::kRow{
    .names = {"amp_voltage"},
    .decoder = codec::DecodeRawText,
    .products = {kQmxBar, kQmxPod},
    .builds = kMfgOnly,
    .cells = {On({kQmxBar, kQmxPod}, kAnyVersion, {0x07, 0x07, 0x17})},
};
ZELKOR_PLAIN_CONSTRUCTOR(AmpVoltage)

const Row Clock12MHz::kRow{
    .names = {"clock_12mhz"},
    .access = Access::kReadWrite,
    .products = {kKbr78},
    .builds = kMfgOnly,
    .bounds = Range(0, 100),
    .cells = {On({kKbr78}, kAnyVersion, {0x07, 0x07, 0x22})},
};
ZELKOR_PLAIN_CONSTRUCTOR(Clock12MHz)

void SensorsFamily(FamilyLists& lists) {
    lists.Add<CoreTemperature>();
    lists.Add<CoreTemperatureMaximum>();
    lists.Add<Core1Temperature>();
    lists.Add<Core1TemperatureMaximum>();
    lists.Add<RoomTemperature>();
    lists.Add<AmbientLightSensor>();
    lists.Add<FanSpeedPercentage>();
    lists.Add<FanSpeedRPM>();
    lists.Add<AmpVoltage>();
    lists.Add<Clock12MHz>();
}

}  // namespace zelkor::device::configuration
