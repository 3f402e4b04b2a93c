/*
 * Describes the voice amplification, voice lift and presentation properties, nearly all of it as
 * data: each Row gives the products, the first firmware version, the ids, the bounds and the texts
 * for the values. Most of the amplifier settings name codec::SettleAfterSet as their decoder, and
 * the lift and presentation settings name none. The microphone threshold is the exception, with
 * code for both directions: SetValue writes four big-endian bytes and DecodeThreshold reads four
 * back. VoiceAmplificationFamily enters the classes in the family lists.
 */
#include "configuration/VoiceAmplification.h"

#include "configuration/Codecs.h"

namespace zelkor::device::configuration {

namespace {

// Shared by the on/off properties that use these two words; VoiceAmp has its own labels, "Off" and
// "On".
const Labels kDisabledEnabled{{0, "Disabled"}, {1, "Enabled"}};

// kbr6 from 2.4.0, kbr7/kbr8 from 1.1.0, hub from 1.0.0.
std::vector<Cell> AmplifierCells(std::uint8_t function) {
    // Only the last id byte differs between the properties that use these cells, while the first
    // two depend on the product. For 0x16 the kbr6 gets 02 02 16, the kbr78 08 02 16 and the hub
    // 08 08 16.
    return {On({kKbr6}, From(2, 4, 0), {0x02, 0x02, function}),
            On({kKbr78}, From(1, 1, 0), {0x08, 0x02, function}),
            On({kQmxHub}, From(1, 0, 0), {0x08, 0x08, function})};
}

// Exactly four bytes, big-endian; -1 otherwise.
void DecodeThreshold(Response& response, const ReplyContext&) {
    const auto& bytes = response.replyPayload;
    response.payloadKind = command::kPayloadNumber;
    // 00 00 01 00 gives 256. The cast makes the result signed, so four bytes of FF also read as
    // -1.
    response.value =
        bytes.size() == 4 ? static_cast<std::int32_t>(codec::ReadBigEndian32(bytes, 0)) : -1;
}

}  // namespace

// The cells come from AmplifierCells, so a change to a first version there also changes
// VoiceAmpAuxIn and VoiceAmpLevel.
const Row VoiceAmp::kRow{
    .names = {"voice_amplification"},
    .access = Access::kReadWrite,
    .decoder = codec::SettleAfterSet,
    .products = {kKbr6, kKbr78, kQmxHub},
    .bounds = Range(0, 1),
    .labels = {{0, "Off"}, {1, "On"}},
    .cells = AmplifierCells(0x16),
};
ZELKOR_PLAIN_CONSTRUCTOR(VoiceAmp)

const Row VoiceAmpAuxIn::kRow{
    .names = {"voice_amplification_aux_in"},
    .access = Access::kReadWrite,
    .decoder = codec::SettleAfterSet,
    .products = {kKbr6, kKbr78, kQmxHub},
    .bounds = Range(0, 1),
    .labels = {{0, "Line"}, {1, "Mic"}},
    .cells = AmplifierCells(0x14),
};
ZELKOR_PLAIN_CONSTRUCTOR(VoiceAmpAuxIn)

const Row VoiceAmpLevel::kRow{
    .names = {"voice_amplification_level"},
    .access = Access::kReadWrite,
    .decoder = codec::SettleAfterSet,
    .products = {kKbr6, kKbr78, kQmxHub},
    .bounds = Range(0, 40),
    .cells = AmplifierCells(0x17),
};
ZELKOR_PLAIN_CONSTRUCTOR(VoiceAmpLevel)

const Row VoiceAmpMicGain::kRow{
    .names = {"voice_amp_mic_gain"},
    .access = Access::kReadWrite,
    .decoder = codec::SettleAfterSet,
    .products = {kKbr6, kKbr78},
    .bounds = Range(0, 40),
    .cells = {On({kKbr6}, kNoVersion, {0x02, 0x02, 0x18}),
              On({kKbr78}, From(1, 9, 0), {0x08, 0x02, 0x18})},
};
ZELKOR_PLAIN_CONSTRUCTOR(VoiceAmpMicGain)

const Row VoiceAmpMicThreshold::kRow{
    .names = {"microphone_threshold"},
    .access = Access::kReadWrite,
    .decoder = DecodeThreshold,
    .products = {kKbr6, kKbr78},
    .bounds = Range(0, 256),
    .cells = {On({kKbr6}, kNoVersion, {0x02, 0x01, 0x1A}),
              On({kKbr78}, From(1, 9, 0), {0x08, 0x02, 0x1A})},
};
ZELKOR_PLAIN_CONSTRUCTOR(VoiceAmpMicThreshold)

void VoiceAmpMicThreshold::SetValue(int value) {
    // Tested before anything is appended, so a refused value leaves payload_ unchanged.
    if (value < minimum_ || value > maximum_) {
        utilities::ThrowBoundedValue(static_cast<int>(minimum_), static_cast<int>(maximum_), value);
    }
    // The upper bound of 256 does not fit in one byte, so the value is sent as four: 256 goes out
    // as 00 00 01 00, the form DecodeThreshold expects in a reply.
    codec::AppendBigEndian32(*payload_, static_cast<std::uint32_t>(value));
}

// Written out instead of using AmplifierCells, because kbr6 is not among the products and the
// first versions are later: 1.9.0 for kbr78 and 2.0.0 for the hub.
const Row VoiceAmpAutoDucking::kRow{
    .names = {"microphone_ducking_enabled"},
    .access = Access::kReadWrite,
    .decoder = codec::SettleAfterSet,
    .products = {kKbr78, kQmxHub},
    .bounds = Range(0, 1),
    .labels = kDisabledEnabled,
    .cells = {On({kKbr78}, From(1, 9, 0), {0x08, 0x02, 0x1D}),
              On({kQmxHub}, From(2, 0, 0), {0x08, 0x08, 0x1D})},
};
ZELKOR_PLAIN_CONSTRUCTOR(VoiceAmpAutoDucking)

const Row VoiceAmpRMSLevel::kRow{
    .names = {"voice_amp_rms_level"},
    .products = {kKbr78},
    .bounds = Range(0, 255),
    .cells = {On({kKbr78}, From(2, 0, 0), {0x08, 0x02, 0x1E})},
};
ZELKOR_PLAIN_CONSTRUCTOR(VoiceAmpRMSLevel)

const Row VoiceLiftEnabled::kRow{
    .names = {"voice_lift_enabled"},
    .access = Access::kReadWrite,
    .products = {kQmxHub},
    .bounds = Range(0, 1),
    .labels = kDisabledEnabled,
    .cells = {On({kQmxHub}, From(1, 0, 0), {0x08, 0x08, 0x51})},
};
ZELKOR_PLAIN_CONSTRUCTOR(VoiceLiftEnabled)

const Row PresentationMode::kRow{
    .names = {"presentation_mode"},
    .access = Access::kReadWrite,
    .products = {kKbr5, kKbr6, kKbr78, kQmxHub},
    .bounds = Range(0, 2),
    .labels = {{0, "Off"}, {1, "Active"}, {2, "Configuration"}},
    .cells = {On({kKbr5}, From(2, 7, 0), {0x05, 0x21, 0x01}),
              On({kKbr6}, From(2, 0, 0), {0x02, 0x01, 0x10}),
              On({kKbr78}, kNoVersion, {0x08, 0x08, 0x10}),
              On({kQmxHub}, From(1, 0, 0), {0x08, 0x08, 0x00})},
};
ZELKOR_PLAIN_CONSTRUCTOR(PresentationMode)

const Row PresentationModeEnable::kRow{
    .names = {"presentation_mode_enabled_state"},
    .access = Access::kReadWrite,
    .products = {kKbr5, kKbr6, kKbr78, kQmxHub},
    .bounds = Range(0, 1),
    .labels = kDisabledEnabled,
    .cells = {On({kKbr5}, From(2, 7, 0), {0x05, 0x21, 0x00}),
              On({kKbr6}, From(2, 0, 0), {0x02, 0x01, 0x08}),
              On({kKbr78}, kNoVersion, {0x08, 0x08, 0x08}),
              On({kQmxHub}, From(1, 0, 0), {0x08, 0x08, 0x00})},
};
ZELKOR_PLAIN_CONSTRUCTOR(PresentationModeEnable)

const Row PresenterBar::kRow{
    .names = {"presenter_bar_id"},
    .access = Access::kReadWrite,
    .products = {kKbr6},
    .bounds = Range(0, 1),
    .labels = {{0, "0"}, {1, "1"}},
    .cells = {On({kKbr6}, From(2, 0, 0), {0x02, 0x01, 0x11})},
};
ZELKOR_PLAIN_CONSTRUCTOR(PresenterBar)

void VoiceAmplificationFamily(FamilyLists& lists) {
    // Each class with a Row above has its line here; a new one needs the same to enter the lists.
    lists.Add<VoiceAmp>();
    lists.Add<VoiceAmpAuxIn>();
    lists.Add<VoiceAmpLevel>();
    lists.Add<VoiceAmpMicGain>();
    lists.Add<VoiceAmpMicThreshold>();
    lists.Add<VoiceAmpAutoDucking>();
    lists.Add<VoiceAmpRMSLevel>();
    lists.Add<VoiceLiftEnabled>();
    lists.Add<PresentationMode>();
    lists.Add<PresentationModeEnable>();
    lists.Add<PresenterBar>();
}

}  // namespace zelkor::device::configuration
