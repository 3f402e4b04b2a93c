/*
 * Describes the microphone commands purely as table rows: gain, mutes, pickup, status and level
 * readings, and the selection and enabling used on manufacturing builds. No class here has code of
 * its own for values or replies, so a change of behaviour means a change to a row. Each cell pairs
 * products with a firmware range and the three command bytes for them, which is why one command
 * can have different bytes and minimum versions on different bars.
 */
#include "configuration/Microphone.h"

#include "configuration/Codecs.h"

namespace zelkor::device::configuration {

namespace {
// Shared by both mute commands, so a change of wording here shows in each of them.
const Labels kFalseTrue{{0, "false"}, {1, "true"}};
}  // namespace

// The kbr7/kbr8 cell is a span with 2.0.0 as its upper end, while the other products have only a
// minimum. On kbr5 that minimum has a third part, so 1.5.0 is still too old.
const Row MicrophoneGain::kRow{
    .names = {"microphone_gain"},
    .access = Access::kReadWrite,
    .products = {kKbr5, kKbr6, kKbr78, kQmxHub},
    .bounds = Range(0, 18),
    .cells = {On({kKbr5}, From(1, 5, 113256), {0x05, 0x05, 0x25}),
              On({kKbr6}, From(2, 5, 0), {0x02, 0x01, 0x25}),
              On({kKbr78}, Span(1, 3, 0, 2, 0, 0), {0x08, 0x08, 0x25}),
              On({kQmxHub}, From(1, 0, 0), {0x08, 0x08, 0x25})},
};
ZELKOR_PLAIN_CONSTRUCTOR(MicrophoneGain)

const Row MicrophoneMute::kRow{
    .names = {"microphone_mute"},
    .access = Access::kReadWrite,
    .decoder = codec::SettleAfterSet,
    .products = {kKbr5, kKbr6, kKbr78, kQmxHub},
    .bounds = Range(0, 1),
    .labels = kFalseTrue,
    .cells = {On({kKbr5}, From(1, 4, 0), {0x05, 0x05, 0x27}),
              On({kKbr6}, From(2, 4, 0), {0x02, 0x01, 0x27}),
              On({kKbr78}, From(0, 9, 0), {0x08, 0x08, 0x27}),
              On({kQmxHub}, From(1, 0, 0), {0x08, 0x08, 0x27})},
};
ZELKOR_PLAIN_CONSTRUCTOR(MicrophoneMute)

const Row MicrophoneArrayMute::kRow{
    .names = {"microphone_array_mute"},
    .access = Access::kReadWrite,
    .decoder = codec::SettleAfterSet,
    .products = {kKbr6, kKbr78},
    .bounds = Range(0, 1),
    .labels = kFalseTrue,
    .cells = {On({kKbr6}, From(3, 9, 0), {0x02, 0x01, 0x1B}),
              On({kKbr78}, From(1, 1, 0), {0x08, 0x02, 0x1B})},
};
ZELKOR_PLAIN_CONSTRUCTOR(MicrophoneArrayMute)

const Row MicrophonePickup::kRow{
    .names = {"microphonic_pickup"},
    .access = Access::kReadWrite,
    .products = {kKbr5, kKbr6, kKbr78, kQmxHub},
    .bounds = Range(0, 1),
    .labels = {{0, "Mono"}, {1, "Stereo"}},
    .cells = {On({kKbr5}, From(1, 0, 0), {0x05, 0x05, 0x02}),
              On({kKbr6}, From(2, 0, 0), {0x02, 0x01, 0x02}),
              On({kKbr78}, Span(0, 9, 0, 2, 0, 0), {0x08, 0x08, 0x02}),
              On({kQmxHub}, From(1, 0, 0), {0x08, 0x08, 0x02})},
};
ZELKOR_PLAIN_CONSTRUCTOR(MicrophonePickup)

const Row MicrophoneStatus::kRow{
    .names = {"microphone_open"},
    .access = Access::kRead,
    .products = {kKbr5, kKbr6, kKbr78},
    .labels = {{0, "Closed"}, {1, "Open"}},
    .cells = {On({kKbr5}, From(1, 4, 0), {0x05, 0x05, 0x29}),
              On({kKbr6}, From(2, 4, 0), {0x02, 0x01, 0x29}),
              On({kKbr78}, From(0, 9, 0), {0x08, 0x08, 0x29})},
};
ZELKOR_PLAIN_CONSTRUCTOR(MicrophoneStatus)

const Row MicrophoneVolume::kRow{
    .names = {"microphone_volume"},
    .access = Access::kRead,
    .products = {kKbr5, kKbr6, kKbr78},
    .cells = {On({kKbr5}, From(1, 3, 0), {0x05, 0x05, 0x24}),
              On({kKbr6}, From(2, 4, 0), {0x02, 0x01, 0x24}),
              On({kKbr78}, From(0, 9, 0), {0x08, 0x08, 0x24})},
};
ZELKOR_PLAIN_CONSTRUCTOR(MicrophoneVolume)

const Row MicrophoneInputLevel::kRow{
    .names = {"microphone_input_level"},
    .access = Access::kRead,
    .products = {kKbr6},
    .cells = {On({kKbr6}, From(3, 4, 0), {0x02, 0x02, 0x12})},
};
ZELKOR_PLAIN_CONSTRUCTOR(MicrophoneInputLevel)

const Row MicrophoneSelect::kRow{
    .names = {"microphone_select"},
    .access = Access::kReadWrite,
    .products = {kKbr5},
    .builds = kMfgOnly,
    .bounds = Range(0, 9),
    .cells = {On({kKbr5}, kAnyVersion, {0x04, 0x04, 0x02})},
};
ZELKOR_PLAIN_CONSTRUCTOR(MicrophoneSelect)

const Row MicEnable::kRow{
    .names = {"mic_enable"},
    .access = Access::kWrite,
    .products = {kQmxBar, kQmxPod},
    .builds = kMfgOnly,
    .bounds = Range(0, 255),
    .cells = {On({kQmxBar, kQmxPod}, kAnyVersion, {0x07, 0x07, 0x14})},
};
ZELKOR_PLAIN_CONSTRUCTOR(MicEnable)

// Enables every microphone; no value travels.
const Row MicEnableAll::kRow{
    .names = {"mic_enable_all"},
    .access = Access::kWrite,
    .factory = {.apply = Apply::kNothing},
    .products = {kQmxBar, kQmxPod},
    .builds = kMfgOnly,
    .cells = {On({kQmxBar, kQmxPod}, kAnyVersion, {0x07, 0x07, 0x15})},
};
ZELKOR_PLAIN_CONSTRUCTOR(MicEnableAll)

void MicrophoneFamily(FamilyLists& lists) {
    // A new microphone command needs its own line here as well as a row, or it does not reach the
    // lists.
    lists.Add<MicrophoneGain>();
    lists.Add<MicrophoneMute>();
    lists.Add<MicrophoneArrayMute>();
    lists.Add<MicrophonePickup>();
    lists.Add<MicrophoneStatus>();
    lists.Add<MicrophoneVolume>();
    lists.Add<MicrophoneInputLevel>();
    lists.Add<MicrophoneSelect>();
    lists.Add<MicEnable>();
    lists.Add<MicEnableAll>();
}

}  // namespace zelkor::device::configuration
