/*
 * Describes the speaker and audio-path properties as static rows that map each product and
 * firmware range to a message, a value range and labels. Most properties need nothing beyond their
 * row. The hub is the exception: the Hub functions replace the caller's number with an action
 * code, and the constructors of volume, its steps and mute adjust readability or version ranges
 * before they call Validate. The loopback, clock and tape-loop classes build their own payloads,
 * checking the values before the first byte is appended. SpeakerFamily adds the classes to the
 * lists.
 */
#include "configuration/Speaker.h"

#include <cstdio>

#include "configuration/Codecs.h"

namespace zelkor::device::configuration {

namespace {

// On the hub, volume up, volume down and mute share one message whose byte says what to do.
constexpr int kHubVolumeUp = 1;
// Above the single value 1 that the step rows allow, so the hub cell of SpeakerVolumeDown has
// bounds of its own, 1 to 2.
constexpr int kHubVolumeDown = 2;
// Above the 0 to 1 of the mute row, so the hub cell of SpeakerMute has bounds reaching to 4.
constexpr int kHubMute = 4;

// Replacement hook for the volume-up row. It ignores the caller's number and yields the code for a
// hub; an empty optional means no replacement for the other products. The command must have a
// firmware record, as its product kind is read directly.
std::optional<int> HubVolumeUp(const Command& command, int) {
    if (command.FirmwareRecord()->productKind == kQmxHub) {
        return kHubVolumeUp;
    }
    return std::nullopt;
}

// Works like HubVolumeUp, but here the replacement changes the number: a step of 1 becomes 2 on a
// hub.
std::optional<int> HubVolumeDown(const Command& command, int) {
    if (command.FirmwareRecord()->productKind == kQmxHub) {
        return kHubVolumeDown;
    }
    return std::nullopt;
}

// A mock hub takes the caller's value; a real one the mute code.
std::optional<int> HubMute(const Command& command, int) {
    // Kinds 3 and 4 are the ones treated as mock transports here.
    const auto transport = TransportKindOf(command);
    // On a real hub the caller's number plays no part: 0 and 1 both become 4.
    if (command.FirmwareRecord()->productKind == kQmxHub && transport != 3 && transport != 4) {
        return kHubMute;
    }
    return std::nullopt;
}

// Defined ahead of SpeakerStatus::kRow, which reads it during its own initialisation.
const Labels kOpenClosed{{0, "Closed"}, {1, "Open"}};

}  // namespace

// The hub cell accepts any firmware because the limit for old hubs depends on the transport, which
// a cell does not express; the constructor applies it instead.
const Row SpeakerVolume::kRow{
    .names = {"speaker_volume"},
    .access = Access::kRead,
    .products = {kKbr5, kKbr6, kKbr78, kQmxHub},
    .cells = {On({kKbr5}, From(1, 4, 0), {0x05, 0x05, 0x20}),
              On({kKbr6}, From(2, 4, 0), {0x02, 0x01, 0x20}),
              On({kKbr78}, From(0, 9, 0), {0x08, 0x08, 0x20}),
              On({kQmxHub}, kAnyVersion, {0x08, 0x01, 0x10})},
};

// A real hub with firmware 0.x has no readable volume.
SpeakerVolume::SpeakerVolume(std::vector<std::any> arguments,
                             const command::ResponseCallback& callback)
    : Described(kRow, std::move(arguments), callback) {
    // The product test comes first, so the firmware version matters only for a hub. A real hub
    // with 0.9 loses readability, while one with 1.0, or a mock hub with 0.9, keeps it. This has
    // to happen before Validate for the check to see it.
    if (Kind() == kQmxHub && !OnMockTransport() && firmware_->major == 0) {
        readable_ = false;
    }
    Validate();
}

// The value of a step is always 1. HubVolumeUp also yields 1, so the hub cell needs no bounds of
// its own, unlike the one for volume down.
const Row SpeakerVolumeUp::kRow{
    .names = {"speaker_volume_up"},
    .access = Access::kWrite,
    .decoder = codec::SettleAfterSet,
    .factory = {.replace = HubVolumeUp},
    .products = {kKbr5, kKbr6, kKbr78, kQmxHub},
    .bounds = Range(1, 1),
    .cells = {On({kKbr5}, From(1, 4, 0), {0x05, 0x05, 0x21}),
              On({kKbr6}, From(2, 0, 0), {0x02, 0x01, 0x21}),
              On({kKbr78}, From(0, 9, 0), {0x08, 0x08, 0x21}),
              On({kQmxHub}, From(0, 5, 0), {0x08, 0x01, 0x00})},
};

// A mock hub takes any firmware.
SpeakerVolumeUp::SpeakerVolumeUp(std::vector<std::any> arguments,
                                 const command::ResponseCallback& callback)
    : Described(kRow, std::move(arguments), callback) {
    // Replaces the hub's range, which starts at 0.5.0, before Validate runs. A mock hub reporting
    // 0.4.0 is therefore not held to the lower limit, while a real one is.
    if (Kind() == kQmxHub && OnMockTransport()) {
        versionRanges_ = {kAnyVersion};
    }
    Validate();
}

// Shares the hub ids 08 01 00 with volume up and mute; only the byte from HubVolumeDown tells the
// messages apart. The other products have separate ids for each action, ending in 21, 22 and 23.
const Row SpeakerVolumeDown::kRow{
    .names = {"speaker_volume_down"},
    .access = Access::kWrite,
    .decoder = codec::SettleAfterSet,
    .factory = {.replace = HubVolumeDown},
    .products = {kKbr5, kKbr6, kKbr78, kQmxHub},
    .bounds = Range(1, 1),
    .cells = {On({kKbr5}, From(1, 4, 0), {0x05, 0x05, 0x22}),
              On({kKbr6}, From(2, 0, 0), {0x02, 0x01, 0x22}),
              On({kKbr78}, From(0, 9, 0), {0x08, 0x08, 0x22}),
              {.kinds = {kQmxHub},
               .firmware = {From(0, 5, 0)},
               .ids = {0x08, 0x01, 0x00},
               .bounds = Range(1, 2)}},
};

// A mock hub takes any firmware.
SpeakerVolumeDown::SpeakerVolumeDown(std::vector<std::any> arguments,
                                     const command::ResponseCallback& callback)
    : Described(kRow, std::move(arguments), callback) {
    // The same exemption as for volume up; the two steps should keep the same firmware rule.
    if (Kind() == kQmxHub && OnMockTransport()) {
        versionRanges_ = {kAnyVersion};
    }
    Validate();
}

// The labels name just 0 and 1. The hub's code 4 has no label and is covered only by the wider
// bounds of the hub cell.
const Row SpeakerMute::kRow{
    .names = {"speaker_mute"},
    .access = Access::kReadWrite,
    .factory = {.replace = HubMute},
    .products = {kKbr5, kKbr6, kKbr78, kQmxHub},
    .bounds = Range(0, 1),
    .labels = {{0, "not_muted"}, {1, "muted"}},
    .cells = {On({kKbr5}, From(1, 4, 0), {0x05, 0x05, 0x23}),
              On({kKbr6}, From(2, 4, 0), {0x02, 0x01, 0x23}),
              On({kKbr78}, From(0, 9, 0), {0x08, 0x08, 0x23}),
              {.kinds = {kQmxHub},
               .firmware = {From(0, 5, 0)},
               .ids = {0x08, 0x01, 0x00},
               .bounds = Range(0, 4)}},
};

// A mock hub takes any firmware; a real hub with firmware 0.x can only be muted.
SpeakerMute::SpeakerMute(std::vector<std::any> arguments, const command::ResponseCallback& callback)
    : Described(kRow, std::move(arguments), callback) {
    // The two adjustments exclude each other: a mock hub gets the open version range and stays
    // readable, whereas a real hub keeps the 0.5.0 limit and, below 1.0, also loses reading. Other
    // products keep what the row gives them.
    if (Kind() == kQmxHub) {
        if (OnMockTransport()) {
            versionRanges_ = {kAnyVersion};
        } else if (firmware_->major == 0) {
            readable_ = false;
        }
    }
    Validate();
}

// The hub takes tone settings under 08 08 and from 1.0.0, but volume and mute under 08 01 and from
// earlier firmware, so a hub cell cannot be carried over from one row to another.
const Row SpeakerBassLevel::kRow{
    .names = {"speaker_bass_level"},
    .access = Access::kReadWrite,
    .products = {kKbr5, kKbr6, kKbr78, kQmxHub},
    .bounds = Range(0, 100),
    .cells = {On({kKbr5}, From(1, 0, 0), {0x05, 0x05, 0x05}),
              On({kKbr6}, From(2, 0, 0), {0x02, 0x01, 0x05}),
              On({kKbr78}, From(0, 9, 0), {0x08, 0x08, 0x05}),
              On({kQmxHub}, From(1, 0, 0), {0x08, 0x08, 0x05})},
};
// The row settles everything here, whereas volume and mute need constructors that adjust the hub's
// case.
ZELKOR_PLAIN_CONSTRUCTOR(SpeakerBassLevel)

const Row SpeakerTrebleLevel::kRow{
    .names = {"speaker_treble_level"},
    .access = Access::kReadWrite,
    .products = {kKbr5, kKbr6, kKbr78, kQmxHub},
    .bounds = Range(0, 100),
    .cells = {On({kKbr5}, From(1, 0, 0), {0x05, 0x05, 0x04}),
              On({kKbr6}, From(2, 0, 0), {0x02, 0x01, 0x04}),
              On({kKbr78}, From(0, 9, 0), {0x08, 0x08, 0x04}),
              On({kQmxHub}, From(1, 0, 0), {0x08, 0x08, 0x04})},
};
ZELKOR_PLAIN_CONSTRUCTOR(SpeakerTrebleLevel)

const Row SpeakerStereophonicLevel::kRow{
    .names = {"stereophonic_output"},
    .access = Access::kReadWrite,
    .products = {kKbr5, kKbr6, kKbr78},
    .bounds = Range(0, 1),
    .labels = {{0, "Mono"}, {1, "Stereo"}},
    .cells = {On({kKbr5}, From(1, 0, 0), {0x05, 0x05, 0x03}),
              On({kKbr6}, Span(2, 0, 0, 3, 2, 46), {0x02, 0x01, 0x03}),
              On({kKbr78}, Span(0, 9, 0, 1, 6, 0), {0x08, 0x08, 0x03})},
};
// The row above closes the firmware range for two products: kKbr6 has a cell only within 2.0.0 to
// 3.2.46 and kKbr78 within 0.9.0 to 1.6.0. For kKbr5 the range is open upwards from 1.0.0.
ZELKOR_PLAIN_CONSTRUCTOR(SpeakerStereophonicLevel)

const Row SpeakerStatus::kRow{
    .names = {"speaker_open"},
    .access = Access::kRead,
    .products = {kKbr5, kKbr6, kKbr78},
    .labels = kOpenClosed,
    .cells = {On({kKbr5}, From(1, 4, 0), {0x05, 0x05, 0x28}),
              On({kKbr6}, From(2, 4, 0), {0x02, 0x01, 0x28}),
              On({kKbr78}, From(0, 9, 0), {0x08, 0x08, 0x28})},
};
ZELKOR_PLAIN_CONSTRUCTOR(SpeakerStatus)

const Row SpeakerInputLevel::kRow{
    .names = {"speaker_input_level"},
    .access = Access::kReadWrite,
    .products = {kKbr6},
    .bounds = Range(0, 100),
    .cells = {On({kKbr6}, From(3, 4, 0), {0x02, 0x02, 0x11})},
};
ZELKOR_PLAIN_CONSTRUCTOR(SpeakerInputLevel)

const Row UsbInputLevel::kRow{
    .names = {"usb_input_level"},
    .access = Access::kReadWrite,
    .products = {kKbr6},
    .bounds = Range(0, 100),
    .cells = {On({kKbr6}, From(3, 4, 0), {0x02, 0x02, 0x13})},
};
ZELKOR_PLAIN_CONSTRUCTOR(UsbInputLevel)

const Row SpeakerEnable::kRow{
    .names = {"speaker_enable"},
    .access = Access::kWrite,
    .products = {kQmxBar, kQmxPod},
    .builds = kMfgOnly,
    .bounds = Range(0, 255),
    .cells = {On({kQmxBar, kQmxPod}, kAnyVersion, {0x07, 0x07, 0x16})},
};
// In this family the ids that begin with 07 belong to rows limited to manufacturing builds, so the
// first id byte and the builds entry have to be changed together.
ZELKOR_PLAIN_CONSTRUCTOR(SpeakerEnable)

const Row SpeakerConnect::kRow{
    .names = {"speaker_connect"},
    .access = Access::kWrite,
    .products = {kQmxBar, kQmxPod},
    .builds = kMfgOnly,
    .bounds = Range(0, 255),
    .cells = {On({kQmxBar, kQmxPod}, kAnyVersion, {0x07, 0x07, 0x1C})},
};
ZELKOR_PLAIN_CONSTRUCTOR(SpeakerConnect)

const Row AudioAttenuation::kRow{
    .names = {"audio_attenuation"},
    .access = Access::kReadWrite,
    .products = {kQmxHub},
    .builds = kMfgOnly,
    .bounds = Range(0, 15),
    .cells = {On({kQmxHub}, kAnyVersion, {0x07, 0x07, 0x0C})},
};
ZELKOR_PLAIN_CONSTRUCTOR(AudioAttenuation)

const Row AudioLoopback::kRow{
    .names = {"audio_loopback"},
    .access = Access::kWrite,
    .factory = {.apply = Apply::kAllValues},
    .products = {kQmxHub},
    .builds = kMfgOnly,
    .cells = {On({kQmxHub}, kAnyVersion, {0x07, 0x07, 0x0D})},
    .takes = "0 to switch the loopback off, or three whole numbers: a flag other than 0 and the two "
             "bytes of the loopback (0 to 255 each)",
    .counts = {1, 3, 2},
};
ZELKOR_PLAIN_CONSTRUCTOR(AudioLoopback)

void AudioLoopback::SetValue(int) {
    // A bare number is refused, even 0; switching off takes the list {0}.
    codec::RefuseSingleValue();
}

// Builds one byte for off and three for on: {0} gives 00 and {1, 16, 32} gives 01 10 20. With a
// flag of 0, further values are neither checked nor sent. An empty list adds nothing.
void AudioLoopback::SetValues(const std::vector<std::uint32_t>& values) {
    if (values.empty()) {
        return;
    }
    const std::uint8_t enable = codec::CheckedByte(values[0]);
    // The reads of values[1] and values[2] below depend on this test having turned away shorter
    // lists.
    if (enable != 0 && values.size() < 3) {
        RefuseValueForm(*this, ListText(values.size()));
    }
    // Both parameters are converted before the first push_back, so a refused one leaves the
    // payload as it was.
    const std::uint8_t first = enable != 0 ? codec::CheckedByte(values[1]) : 0;
    const std::uint8_t second = enable != 0 ? codec::CheckedByte(values[2]) : 0;
    payload_->push_back(enable);
    if (enable != 0) {
        payload_->push_back(first);
        payload_->push_back(second);
    }
}

// The bounds concern the percentage, not the flag: SetValues compares only the second value with
// them.
const Row AudioClockVco::kRow{
    .names = {"audio_clock_vco"},
    .access = Access::kReadWrite,
    .factory = {.apply = Apply::kAllValues},
    .products = {kQmxHub},
    .builds = kMfgOnly,
    .bounds = Range(0, 100, 0),
    .cells = {On({kQmxHub}, kAnyVersion, {0x07, 0x07, 0x0E})},
    .takes = "0 to stop adjusting the clock, or a flag other than 0 and a percentage from 0 to 100",
    .counts = {1, 2},
};
ZELKOR_PLAIN_CONSTRUCTOR(AudioClockVco)

void AudioClockVco::SetValue(int) {
    // Thrown for every single number, since one integer cannot carry both flag and percentage.
    throw command::UnsupportedCommandException(
        "UnsupportedCommandException: this function requires either the argument \"0\" or \"1\" "
        "plus a percentage value. ");
}

void AudioClockVco::SetValues(const std::vector<std::uint32_t>& values) {
    if (values.empty()) {
        return;
    }
    const std::uint8_t flag = codec::CheckedByte(values[0]);
    if (flag != 0) {
        if (values.size() < 2) {
            throw command::UnsupportedCommandException(
                "UnsupportedCommandException: this function requires either \"0\" as argument or "
                "\"1\" and a percentage value. ");
        }
        // The signed conversion lets the lower bound catch huge inputs: 0xFFFFFFFF becomes -1,
        // which is below 0 and is refused.
        const auto percentage = static_cast<std::int32_t>(values[1]);
        if (percentage < minimum_ || percentage > maximum_) {
            utilities::ThrowBoundedValue(static_cast<int>(minimum_), static_cast<int>(maximum_),
                                         percentage);
        }
        // Reached only after the range test, so the percentage fits one byte: {1, 50} gives 01 32.
        payload_->push_back(flag);
        payload_->push_back(static_cast<std::uint8_t>(percentage));
        return;
    }
    // A flag of 0 is sent alone, and a percentage given with it is ignored: {0, 50} gives just 00.
    payload_->push_back(flag);
}

void AudioClockVco::DecodeReply(std::shared_ptr<Response> response) {
    const auto& bytes = response->replyPayload;
    // Text needs both bytes. A reply of one byte is passed on as a plain number, and an empty one
    // as -1, which no byte value can equal.
    if (bytes.size() < 2) {
        response->payloadKind = command::kPayloadNumber;
        response->value = bytes.empty() ? -1 : bytes[0];
        return;
    }
    response->payloadKind = command::kPayloadText;
    char hex[8];
    // The value is printed in hexadecimal without a prefix, so a byte of 100 reads as 64.
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(bytes[1]));
    // A first byte other than 0 reads as disabled.
    response->valueText =
        std::string(bytes[0] != 0 ? "VCO disabled." : "VCO enabled.") + "Value: " + hex;
}

// Only 0 and 7 have labels, yet the bounds also admit the numbers between them: SetValue sends 3
// as 03.
const Row TapeLoopMode::kRow{
    .names = {"tape_loop_mode"},
    .access = Access::kReadWrite,
    .products = {kKbr78, kQmxHub},
    .bounds = Range(0, 7, 7),
    .labels = {{0, "Normal"}, {7, "Snap"}},
    .cells = {On({kKbr78}, From(2, 0, 0), {0x08, 0x08, 0x50}),
              On({kQmxHub}, From(1, 0, 0), {0x08, 0x08, 0x50})},
};
ZELKOR_PLAIN_CONSTRUCTOR(TapeLoopMode)

void TapeLoopMode::SetValue(int value) {
    if (value < minimum_ || value > maximum_) {
        utilities::ThrowBoundedValue(static_cast<int>(minimum_), static_cast<int>(maximum_), value);
    }
    // The range test above makes this narrowing lossless, as the row's maximum is 7.
    payload_->push_back(static_cast<std::uint8_t>(value));
}

const Row AuxiliaryInput::kRow{
    .names = {"auxiliary_input_state"},
    .access = Access::kReadWrite,
    .products = {kKbr6},
    .bounds = Range(0, 1),
    .labels = {{0, "Input-line-level"}, {1, "Input-mic-level"}},
    .cells = {On({kKbr6}, From(2, 4, 0), {0x02, 0x02, 0x14})},
};
ZELKOR_PLAIN_CONSTRUCTOR(AuxiliaryInput)

const Row AuxiliaryOutput::kRow{
    .names = {"auxiliary_output_state"},
    .access = Access::kReadWrite,
    .products = {kKbr6, kKbr78},
    .bounds = Range(0, 4),
    .labels = {{0, "Microphone-out-line-level"},
               {1, "Mixed"},
               {2, "Microphone-out-mic-level"},
               {3, "Speaker-out"},
               {4, "Speaker-reference"}},
    .cells = {On({kKbr6}, From(2, 0, 0), {0x02, 0x02, 0x10}),
              On({kKbr78}, From(0, 9, 0), {0x08, 0x02, 0x10})},
};
ZELKOR_PLAIN_CONSTRUCTOR(AuxiliaryOutput)

const Row AuxInDetect::kRow{
    .names = {"aux_in_detect"},
    .access = Access::kReadWrite,
    .products = {kKbr78, kQmxHub},
    .builds = kMfgOnly,
    .bounds = Range(1, 1),
    .cells = {On({kKbr78}, kAnyVersion, {0x07, 0x07, 0x26}), On({kQmxHub}, kNoVersion)},
};
// The hub is among the products of the row above, but its cell has kNoVersion and no ids, so the
// row defines a message for kKbr78 alone. AuxOutDetect is laid out the same way.
ZELKOR_PLAIN_CONSTRUCTOR(AuxInDetect)

const Row AuxOutDetect::kRow{
    .names = {"aux_out_detect"},
    .access = Access::kReadWrite,
    .products = {kKbr78, kQmxHub},
    .builds = kMfgOnly,
    .bounds = Range(1, 1),
    .cells = {On({kKbr78}, kAnyVersion, {0x07, 0x07, 0x25}), On({kQmxHub}, kNoVersion)},
};
ZELKOR_PLAIN_CONSTRUCTOR(AuxOutDetect)

void SpeakerFamily(FamilyLists& lists) {
    // Defining a row is not enough to list a property; it also needs its own line here.
    lists.Add<SpeakerVolume>();
    lists.Add<SpeakerVolumeUp>();
    lists.Add<SpeakerVolumeDown>();
    lists.Add<SpeakerMute>();
    lists.Add<SpeakerBassLevel>();
    lists.Add<SpeakerTrebleLevel>();
    lists.Add<SpeakerStereophonicLevel>();
    lists.Add<SpeakerStatus>();
    lists.Add<SpeakerInputLevel>();
    lists.Add<UsbInputLevel>();
    lists.Add<SpeakerEnable>();
    lists.Add<SpeakerConnect>();
    lists.Add<AudioAttenuation>();
    lists.Add<AudioLoopback>();
    lists.Add<AudioClockVco>();
    lists.Add<TapeLoopMode>();
    lists.Add<AuxiliaryInput>();
    lists.Add<AuxiliaryOutput>();
    lists.Add<AuxInDetect>();
    lists.Add<AuxOutDetect>();
}

}  // namespace zelkor::device::configuration
