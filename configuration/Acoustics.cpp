/*
 * Describes seven echo, noise and room commands as constant rows that pair each product with a
 * starting firmware version and three command bytes. The two reduction strengths and the dynamic
 * boost are read-write with bounded, labelled values, while the four measurements share one cell
 * builder and differ in function byte and decoder. The two strength constructors extend their
 * labels from the firmware record before validating, and AcousticsFamily enters the classes in the
 * lists it is given.
 */
#include "configuration/Acoustics.h"

#include "configuration/Codecs.h"

namespace zelkor::device::configuration {

namespace {

const Labels kStrength{{0, "Low"}, {1, "Medium"}, {2, "High"}};
// Kept out of kStrength and outside both rows' Range(0, 2), because only some firmware gets this
// value.
constexpr std::uint8_t kOff = 255;

// kbr7/kbr8 firmware whose minor number is above 2 can switch the processing off.
void AddOffLabel(const command::Command& command, Labels& labels) {
    // The record may be null; the labels then stay at the three strengths.
    const auto& record = command.FirmwareRecord();
    // Only the minor number is compared: 1.2, where the kbr7/kbr8 cells of both strengths start,
    // gets no extra label, while 1.3 does.
    if (record && record->productKind == kKbr78 && record->minor > 2) {
        labels[kOff] = "Off";
    }
}

// Only the third byte varies between measurements: 0x39 gives {0x05, 0x05, 0x39} for kKbr5 and
// {0x02, 0x01, 0x39} for kKbr6.
std::vector<Cell> MeasurementCells(std::uint8_t function) {
    return {On({kKbr5}, From(1, 3, 0), {0x05, 0x05, function}),
            On({kKbr6}, From(2, 4, 0), {0x02, 0x01, function}),
            On({kKbr78}, From(1, 1, 0), {0x08, 0x08, function}),
            On({kQmxHub}, From(1, 0, 0), {0x08, 0x08, function})};
}

// The rows below read this list and kStrength during their own initialization, which runs in order
// of definition, so both must stay above them.
const std::vector<int> kAllAudio{kKbr5, kKbr6, kKbr78, kQmxHub};

}  // namespace

const Row EchoReduction::kRow{
    .names = {"echo_reduction_level"},
    .access = Access::kReadWrite,
    .products = kAllAudio,
    .bounds = Range(0, 2),
    .labels = kStrength,
    .cells = {On({kKbr5}, From(1, 0, 0), {0x05, 0x12, 0x02}),
              On({kKbr6}, From(2, 0, 0), {0x02, 0x12, 0x02}),
              On({kKbr78}, From(1, 2, 0), {0x08, 0x12, 0x02}),
              On({kQmxHub}, From(1, 0, 0), {0x08, 0x08, 0x02})},
};

EchoReduction::EchoReduction(std::vector<std::any> arguments,
                             const command::ResponseCallback& callback)
    : Described(kRow, std::move(arguments), callback) {
    // kRow is const and shared by all instances, so the extra label goes into valueLabels_.
    // Validate comes last so that it sees the completed labels.
    AddOffLabel(*this, valueLabels_);
    Validate();
}

const Row NoiseReduction::kRow{
    .names = {"noise_reduction_level"},
    .access = Access::kReadWrite,
    .products = kAllAudio,
    .bounds = Range(0, 2),
    .labels = kStrength,
    .cells = {On({kKbr5}, From(1, 0, 0), {0x05, 0x12, 0x01}),
              On({kKbr6}, From(2, 0, 0), {0x02, 0x12, 0x01}),
              On({kKbr78}, From(1, 2, 0), {0x08, 0x12, 0x01}),
              On({kQmxHub}, From(1, 0, 0), {0x08, 0x08, 0x01})},
};

NoiseReduction::NoiseReduction(std::vector<std::any> arguments,
                               const command::ResponseCallback& callback)
    : Described(kRow, std::move(arguments), callback) {
    AddOffLabel(*this, valueLabels_);
    Validate();
}

// kKbr5 and kKbr6 appear in neither products nor cells; a new product needs an entry in both.
const Row CompressorLimiter::kRow{
    .names = {"dynamic_boost_enabled"},
    .access = Access::kReadWrite,
    .products = {kKbr78, kQmxHub},
    .bounds = Range(0, 1),
    .labels = {{0, "Disabled"}, {1, "Enabled"}},
    .cells = {On({kKbr78}, From(1, 9, 0), {0x08, 0x08, 0x47}),
              On({kQmxHub}, From(2, 0, 0), {0x08, 0x08, 0x47})},
};
ZELKOR_PLAIN_CONSTRUCTOR(CompressorLimiter)

const Row EchoAttenuationLevel::kRow{
    .names = {"echo_attenuation_level"},
    .decoder = codec::DecodeSigned16,
    .products = kAllAudio,
    .cells = MeasurementCells(0x39),
};
ZELKOR_PLAIN_CONSTRUCTOR(EchoAttenuationLevel)

const Row BackgroundNoiseLevel::kRow{
    .names = {"background_noise_level"},
    .decoder = codec::DecodeUnsigned16,
    .products = kAllAudio,
    .cells = MeasurementCells(0x38),
};
ZELKOR_PLAIN_CONSTRUCTOR(BackgroundNoiseLevel)

const Row SignalToNoiseRatio::kRow{
    .names = {"signal_to_noise_ratio"},
    .decoder = codec::DecodeUnsigned16,
    .products = kAllAudio,
    .cells = MeasurementCells(0x37),
};
ZELKOR_PLAIN_CONSTRUCTOR(SignalToNoiseRatio)

const Row RT60::kRow{
    .names = {"rt60"},
    .decoder = codec::DecodeRt60,
    .products = kAllAudio,
    .cells = MeasurementCells(0x3A),
};
ZELKOR_PLAIN_CONSTRUCTOR(RT60)

void AcousticsFamily(FamilyLists& lists) {
    lists.Add<EchoReduction>();
    lists.Add<NoiseReduction>();
    lists.Add<CompressorLimiter>();
    lists.Add<EchoAttenuationLevel>();
    lists.Add<BackgroundNoiseLevel>();
    lists.Add<SignalToNoiseRatio>();
    lists.Add<RT60>();
}

}  // namespace zelkor::device::configuration
