// Every property row: for a (name, product kind, build type, version, transport) the creation
// succeeds with the expected access, hidden flag, bounds, step and labels, and the request the
// agent sends carries the expected ids over the configuration and the PJP protocol; or the
// creation fails with the exact refusal text.

#include <array>
#include <cstdio>

#include "PropertySupport.h"
#include "Utilities/Time.h"

namespace zelkor::test::property {
namespace {

// Runs tables of property rows through two stages. Creation comes first: a row either matches an
// exact refusal text and ends there, or yields a command whose name, access, bounds, step and
// labels are compared. An accepted row is then run again through an agent, once per protocol, and
// the ids of the last sent request are compared. The tests hold little but tables, grouped by
// subject, and CheckAll passes their rows to Check. Many rows sit on both sides of a version
// limit, so a moved limit shows up as a failing row.
struct Expect {
    std::string access;  // "R", "W", "RW", "-" (neither), with " hidden" when hidden
    // Destination, category and function, in that order. The destination is compared over the
    // configuration protocol but not over PJP.
    std::array<std::uint8_t, 3> ids{};
    // Stays 0, 0, 0 in rows that give no range, and is compared even then.
    std::array<std::int64_t, 3> bounds{};  // min, max, step
    // Compared as a whole, so a missing, extra or reworded label fails the row.
    Labels labels;
};

// One row of a table. The members with defaults come last, so a row can stop after its outcome,
// but a row that sets the transport must also write its values, if only as {}.
struct Case {
    std::string name;
    int kind;
    int build;
    Version version;
    // An Expect means that creation must succeed, a string that it must fail with exactly that
    // text.
    std::variant<Expect, std::string> outcome;
    // Empty asks for a read, except that Check fills in a value for rows expected to be
    // write-only.
    std::vector<int> values = {};
    // Handed to both the facade and the agent rig, as some properties depend on it: speaker_volume
    // on hub 0.1.0 expects access "-" with transport 0 but "R" with transport 4.
    std::int32_t transport = 0;
};

// Builds the success outcome of a row. The defaults keep plain readings short: Ok("R", {0x05,
// 0x05, 0x20}) also demands zero bounds, a zero step and no labels.
Expect Ok(std::string access, std::array<std::uint8_t, 3> ids, std::array<std::int64_t, 3> bounds = {},
          Labels labels = {}) {
    return Expect{std::move(access), ids, bounds, std::move(labels)};
}

// Folds three flags into one text, so that a row can state them together and a mismatch prints
// readably. The hidden mark goes at the end, which keeps the access letter first for the prefix
// test in Check.
std::string AccessOf(const device::configuration::Command& c) {
    std::string access = c.IsReadable() ? (c.IsWritable() ? "RW" : "R") : (c.IsWritable() ? "W" : "-");
    return c.IsHidden() ? access + " hidden" : access;
}

// Names the row in failure output. It gives the number of values and not the values themselves, so
// two rows that differ just in a value look the same here.
std::string Describe(const Case& c) {
    char text[160];
    // snprintf cuts the text at 159 characters plus the terminator, so a very long name shortens
    // the message and can't overrun the buffer.
    std::snprintf(text, sizeof text, "%s kind %d build %d %u.%u.%u transport %d values %zu",
                  c.name.c_str(), c.kind, c.build, c.version.major, c.version.minor,
                  c.version.build, c.transport, c.values.size());
    return text;
}

// Takes one row through creation and, if that is expected to succeed, through both protocols. It
// returns void because the ASSERT macros leave the function with a plain return; a failed row
// therefore ends here and CheckAll goes on to the next one.
void Check(const Case& c) {
    SCOPED_TRACE(Describe(c));
    // A write-only property is created as a set of its minimum unless the case gives values.
    std::vector<int> values = c.values;
    // Null for a refusal row, so such a row gets no value filled in. To test a refused set it must
    // bring its own, as speaker_volume_up on hub 0.4.9 does with {1}.
    const auto* expected = std::get_if<Expect>(&c.outcome);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // "W" and "W hidden" pass, while "RW", "R" and "-" don't.
    if (values.empty() && expected && expected->access.rfind("W", 0) == 0) {
        // speaker_volume_up has bounds {1, 1, 1} and is set to 1. A row without a range, such as
        // audio_loopback, is set to 0.
        values = {static_cast<int>(expected->bounds[0])};
    }
    // Creation is tested without an agent first, so a refusal text can be read directly from the
    // result.
    auto made = Create(c.name, Record(c.kind, c.build, c.version),
                       std::make_shared<ScriptedFacade>(c.transport), values);
    if (const auto* refusal = std::get_if<std::string>(&c.outcome)) {
        EXPECT_FALSE(made.command);
        EXPECT_EQ(made.refusal, *refusal);
        // A refused row has no command to compare and no request to send.
        return;
    }
    // The string alternative has returned above, so this get can't throw.
    const auto& expect = std::get<Expect>(c.outcome);
    // Prints the refusal when an expected command is missing, and stops before the dereference
    // below.
    ASSERT_TRUE(made.command) << made.refusal;
    const auto& command = *made.command;
    EXPECT_EQ(command.Name(), c.name);
    EXPECT_EQ(AccessOf(command), expect.access);
    EXPECT_EQ(command.Minimum(), expect.bounds[0]);
    EXPECT_EQ(command.Maximum(), expect.bounds[1]);
    // A step of 0 can be a real expectation next to a range: audio_clock_vco has bounds 0 to 100
    // with step 0.
    EXPECT_EQ(command.Step(), expect.bounds[2]);
    EXPECT_EQ(command.ValueLabels(), expect.labels);

    // The same request through an agent, over either protocol.
    for (bool pjp : {false, true}) {
        SCOPED_TRACE(pjp ? "PJP" : "configuration");
        // Built anew for each protocol, so that the request read back below comes from this pass.
        AgentRig rig(c.kind, c.build, c.version, c.transport, pjp);
        // A set without value bytes is refused by the configuration reply check; only the
        // request matters here.
        ASSERT_TRUE(rig.Run(c.name, values));
        auto sent = rig.LastSent();
        // Without a sent request the id checks would dereference an empty result.
        ASSERT_TRUE(sent);
        // Over PJP the first id of the row goes unchecked; category and function must be the same
        // for both protocols.
        if (!pjp) {
            EXPECT_EQ(sent->destination, expect.ids[0]);
        }
        EXPECT_EQ(sent->category, expect.ids[1]);
        EXPECT_EQ(sent->function, expect.ids[2]);
    }
}

// Entry point of the tests below. Rows are independent of each other, so their order in a table
// doesn't matter.
void CheckAll(const std::vector<Case>& cases) {
    // Needs a name: an unnamed temporary would be destroyed at the end of this line, before the
    // first row runs.
    utilities::timing::ScopedScale fast(0.01);
    for (const auto& c : cases) {
        Check(c);
    }
}

// Short name that lets a refused row fit on one line. It covers refusals by product kind, build
// and version alike, so the text alone doesn't say which of them ruled the property out.
const std::string kFw = kFirmwareText;
// Shared by speaker_open and microphone_open, which are read-only and have labels without a range.
const Labels kOpen{{0, "Closed"}, {1, "Open"}};
// Shared by stereophonic_output and microphonic_pickup.
const Labels kMonoStereo{{0, "Mono"}, {1, "Stereo"}};

// Limits depend on the product kind and can also close a property again. stereophonic_output on
// kbr6 is accepted at 3.2.45 and refused at 3.2.46, and on kbr78 it is accepted at 1.5.99 and
// refused at 1.6.0. On hub, volume up, volume down and mute expect the same ids, 0x08, 0x01, 0x00,
// so the ids can't tell these three apart; the name and bounds do.
TEST(PropertyRows, SpeakerAndAudioPath) {
    // Labels need not cover the whole range: on hub speaker_mute accepts 0 to 4, yet it still
    // names just 0 and 1.
    const Labels mute{{0, "not_muted"}, {1, "muted"}};
    // speaker_mute on hub 0.5.0 appears twice without values. The Ok("W") row gets the minimum 0
    // filled in and tests a set; the kWriteOnly row gets nothing and tests that a read is refused.
    // The transport can open a property early: speaker_volume_up on hub 0.4.9 is refused with
    // transport 0 but accepted with transport 3.
    CheckAll({
        {"speaker_volume", kbr5, rel, {1, 4, 0}, Ok("R", {0x05, 0x05, 0x20})},
        {"speaker_volume", kbr5, dev, {1, 3, 9}, kFw},
        {"speaker_volume", kbr5, mfg, {1, 4, 0}, kFw},
        {"speaker_volume", kbr6, rel, {2, 4, 0}, Ok("R", {0x02, 0x01, 0x20})},
        {"speaker_volume", kbr78, rel, {0, 9, 0}, Ok("R", {0x08, 0x08, 0x20})},
        {"speaker_volume", kbr78, rel, {0, 9, 0}, kReadOnly, {5}},
        {"speaker_volume", hub, rel, {1, 0, 0}, Ok("R", {0x08, 0x01, 0x10})},
        {"speaker_volume", hub, rel, {0, 1, 0}, Ok("-", {0x08, 0x01, 0x10})},
        {"speaker_volume", hub, rel, {0, 1, 0}, Ok("R", {0x08, 0x01, 0x10}), {}, 4},
        {"speaker_volume", rk47, rel, {9, 0, 0}, kFw},
        {"speaker_volume_up", kbr5, rel, {1, 4, 0}, Ok("W", {0x05, 0x05, 0x21}, {1, 1, 1})},
        {"speaker_volume_up", kbr6, rel, {2, 0, 0}, Ok("W", {0x02, 0x01, 0x21}, {1, 1, 1})},
        {"speaker_volume_up", kbr78, dev, {0, 9, 0}, Ok("W", {0x08, 0x08, 0x21}, {1, 1, 1})},
        {"speaker_volume_up", kbr78, dev, {0, 9, 0}, kWriteOnly},
        {"speaker_volume_up", hub, rel, {0, 5, 0}, Ok("W", {0x08, 0x01, 0x00}, {1, 1, 1})},
        {"speaker_volume_up", hub, rel, {0, 4, 9}, kFw, {1}},
        {"speaker_volume_up", hub, rel, {0, 4, 9}, Ok("W", {0x08, 0x01, 0x00}, {1, 1, 1}), {1}, 3},
        {"speaker_volume_down", kbr5, rel, {1, 4, 0}, Ok("W", {0x05, 0x05, 0x22}, {1, 1, 1})},
        {"speaker_volume_down", kbr6, rel, {1, 9, 9}, kFw, {1}},
        {"speaker_volume_down", kbr78, rel, {0, 9, 0}, Ok("W", {0x08, 0x08, 0x22}, {1, 1, 1})},
        {"speaker_volume_down", hub, rel, {0, 5, 0}, Ok("W", {0x08, 0x01, 0x00}, {1, 2, 1})},
        {"speaker_volume_down", hub, dev, {0, 1, 0}, Ok("W", {0x08, 0x01, 0x00}, {1, 2, 1}), {1}, 4},
        {"speaker_mute", kbr5, rel, {1, 4, 0}, Ok("RW", {0x05, 0x05, 0x23}, {0, 1, 1}, mute)},
        {"speaker_mute", kbr6, rel, {2, 3, 9}, kFw},
        {"speaker_mute", kbr78, rel, {0, 9, 0}, Ok("RW", {0x08, 0x08, 0x23}, {0, 1, 1}, mute)},
        {"speaker_mute", hub, rel, {1, 0, 0}, Ok("RW", {0x08, 0x01, 0x00}, {0, 4, 1}, mute)},
        {"speaker_mute", hub, rel, {0, 5, 0}, Ok("W", {0x08, 0x01, 0x00}, {0, 4, 1}, mute)},
        {"speaker_mute", hub, rel, {0, 5, 0}, kWriteOnly},
        {"speaker_mute", hub, rel, {0, 4, 0}, kFw, {1}},
        {"speaker_mute", hub, rel, {0, 1, 0}, Ok("RW", {0x08, 0x01, 0x00}, {0, 4, 1}, mute), {}, 3},
        {"speaker_bass_level", kbr5, rel, {1, 0, 0}, Ok("RW", {0x05, 0x05, 0x05}, {0, 100, 1})},
        {"speaker_bass_level", kbr6, rel, {2, 0, 0}, Ok("RW", {0x02, 0x01, 0x05}, {0, 100, 1})},
        {"speaker_bass_level", kbr78, rel, {0, 8, 9}, kFw},
        {"speaker_bass_level", hub, dev, {1, 0, 0}, Ok("RW", {0x08, 0x08, 0x05}, {0, 100, 1})},
        {"speaker_treble_level", kbr5, rel, {1, 0, 0}, Ok("RW", {0x05, 0x05, 0x04}, {0, 100, 1})},
        {"speaker_treble_level", kbr78, rel, {0, 9, 0}, Ok("RW", {0x08, 0x08, 0x04}, {0, 100, 1})},
        {"speaker_treble_level", hub, rel, {0, 9, 9}, kFw},
        {"stereophonic_output", kbr5, rel, {1, 0, 0}, Ok("RW", {0x05, 0x05, 0x03}, {0, 1, 1}, kMonoStereo)},
        {"stereophonic_output", kbr6, rel, {3, 2, 45}, Ok("RW", {0x02, 0x01, 0x03}, {0, 1, 1}, kMonoStereo)},
        {"stereophonic_output", kbr6, rel, {3, 2, 46}, kFw},
        {"stereophonic_output", kbr78, rel, {1, 5, 99}, Ok("RW", {0x08, 0x08, 0x03}, {0, 1, 1}, kMonoStereo)},
        {"stereophonic_output", kbr78, rel, {1, 6, 0}, kFw},
        {"stereophonic_output", hub, rel, {1, 0, 0}, kFw},
        {"speaker_open", kbr5, rel, {1, 4, 0}, Ok("R", {0x05, 0x05, 0x28}, {}, kOpen)},
        {"speaker_open", kbr6, dev, {2, 4, 0}, Ok("R", {0x02, 0x01, 0x28}, {}, kOpen)},
        {"speaker_open", kbr78, rel, {0, 9, 0}, Ok("R", {0x08, 0x08, 0x28}, {}, kOpen)},
        {"speaker_open", kbr78, rel, {0, 9, 0}, kReadOnly, {1}},
        {"speaker_input_level", kbr6, rel, {3, 4, 0}, Ok("RW", {0x02, 0x02, 0x11}, {0, 100, 1})},
        {"speaker_input_level", kbr6, rel, {3, 3, 9}, kFw},
        {"speaker_input_level", kbr78, rel, {3, 4, 0}, kFw},
        {"usb_input_level", kbr6, dev, {3, 4, 0}, Ok("RW", {0x02, 0x02, 0x13}, {0, 100, 1})},
        {"usb_input_level", kbr6, mfg, {3, 4, 0}, kFw},
        {"speaker_enable", bar, mfg, {0, 0, 1}, Ok("W", {0x07, 0x07, 0x16}, {0, 255, 1})},
        {"speaker_enable", pod, mfg, {5, 0, 0}, Ok("W", {0x07, 0x07, 0x16}, {0, 255, 1})},
        {"speaker_enable", pod, rel, {5, 0, 0}, kFw, {1}},
        {"speaker_enable", bar, mfg, {0, 0, 1}, kWriteOnly},
        {"speaker_connect", bar, mfg, {1, 0, 0}, Ok("W", {0x07, 0x07, 0x1C}, {0, 255, 1})},
        {"speaker_connect", hub, mfg, {1, 0, 0}, kFw, {1}},
        {"audio_attenuation", hub, mfg, {0, 1, 0}, Ok("RW", {0x07, 0x07, 0x0C}, {0, 15, 1})},
        {"audio_attenuation", hub, dev, {0, 1, 0}, kFw},
        {"audio_loopback", hub, mfg, {0, 1, 0}, Ok("W", {0x07, 0x07, 0x0D})},
        {"audio_loopback", hub, mfg, {0, 1, 0}, kWriteOnly},
        {"audio_clock_vco", hub, mfg, {2, 0, 0}, Ok("RW", {0x07, 0x07, 0x0E}, {0, 100, 0})},
        {"audio_clock_vco", bar, mfg, {2, 0, 0}, kFw},
        {"tape_loop_mode", kbr78, rel, {2, 0, 0}, Ok("RW", {0x08, 0x08, 0x50}, {0, 7, 7}, {{0, "Normal"}, {7, "Snap"}})},
        {"tape_loop_mode", kbr78, rel, {1, 9, 9}, kFw},
        {"tape_loop_mode", hub, dev, {1, 0, 0}, Ok("RW", {0x08, 0x08, 0x50}, {0, 7, 7}, {{0, "Normal"}, {7, "Snap"}})},
        {"auxiliary_input_state", kbr6, rel, {2, 4, 0},
         Ok("RW", {0x02, 0x02, 0x14}, {0, 1, 1}, {{0, "Input-line-level"}, {1, "Input-mic-level"}})},
        {"auxiliary_input_state", kbr78, rel, {2, 4, 0}, kFw},
        {"auxiliary_output_state", kbr6, rel, {2, 0, 0},
         Ok("RW", {0x02, 0x02, 0x10}, {0, 4, 1},
            {{0, "Microphone-out-line-level"}, {1, "Mixed"}, {2, "Microphone-out-mic-level"}, {3, "Speaker-out"},
             {4, "Speaker-reference"}})},
        {"auxiliary_output_state", kbr78, dev, {0, 9, 0},
         Ok("RW", {0x08, 0x02, 0x10}, {0, 4, 1},
            {{0, "Microphone-out-line-level"}, {1, "Mixed"}, {2, "Microphone-out-mic-level"}, {3, "Speaker-out"},
             {4, "Speaker-reference"}})},
        {"aux_in_detect", kbr78, mfg, {0, 0, 0}, Ok("RW", {0x07, 0x07, 0x26}, {1, 1, 1})},
        {"aux_in_detect", kbr78, rel, {3, 0, 0}, kFw},
        {"aux_in_detect", hub, mfg, {1, 0, 0}, kFw},
        {"aux_out_detect", kbr78, mfg, {9, 9, 9}, Ok("RW", {0x07, 0x07, 0x25}, {1, 1, 1})},
        {"aux_out_detect", hub, mfg, {0, 0, 0}, kFw},
    });
}

// The build part of a version counts too: microphone_gain on kbr5 is refused at 1.5.113255 and
// accepted at 1.5.113256. These numbers exceed 65535, so they wouldn't survive a 16-bit field. On
// kbr78 the same property is accepted at 1.3.0 and refused at 2.0.0, so a newer version isn't
// always enough.
TEST(PropertyRows, Microphone) {
    // For the two mute properties, where 1 means muted.
    const Labels falseTrue{{0, "false"}, {1, "true"}};
    // mic_enable_all expects no range, so its accepted row passes {1} itself; otherwise Check
    // would fill in 0. The kWriteOnly rows leave the values out on purpose, to ask for a read.
    CheckAll({
        {"microphone_gain", kbr5, rel, {1, 5, 113256}, Ok("RW", {0x05, 0x05, 0x25}, {0, 18, 1})},
        {"microphone_gain", kbr5, rel, {1, 5, 113255}, kFw},
        {"microphone_gain", kbr6, dev, {2, 5, 0}, Ok("RW", {0x02, 0x01, 0x25}, {0, 18, 1})},
        {"microphone_gain", kbr78, rel, {1, 3, 0}, Ok("RW", {0x08, 0x08, 0x25}, {0, 18, 1})},
        {"microphone_gain", kbr78, rel, {2, 0, 0}, kFw},
        {"microphone_gain", hub, rel, {1, 0, 0}, Ok("RW", {0x08, 0x08, 0x25}, {0, 18, 1})},
        {"microphone_mute", kbr5, rel, {1, 4, 0}, Ok("RW", {0x05, 0x05, 0x27}, {0, 1, 1}, falseTrue)},
        {"microphone_mute", kbr6, rel, {2, 4, 0}, Ok("RW", {0x02, 0x01, 0x27}, {0, 1, 1}, falseTrue), {1}},
        {"microphone_mute", kbr78, rel, {0, 9, 0}, Ok("RW", {0x08, 0x08, 0x27}, {0, 1, 1}, falseTrue)},
        {"microphone_mute", hub, rel, {0, 9, 9}, kFw},
        {"microphone_array_mute", kbr6, rel, {3, 9, 0}, Ok("RW", {0x02, 0x01, 0x1B}, {0, 1, 1}, falseTrue)},
        {"microphone_array_mute", kbr6, rel, {3, 8, 9}, kFw},
        {"microphone_array_mute", kbr78, rel, {1, 1, 0}, Ok("RW", {0x08, 0x02, 0x1B}, {0, 1, 1}, falseTrue)},
        {"microphone_array_mute", kbr5, rel, {9, 0, 0}, kFw},
        {"microphonic_pickup", kbr5, rel, {1, 0, 0}, Ok("RW", {0x05, 0x05, 0x02}, {0, 1, 1}, kMonoStereo)},
        {"microphonic_pickup", kbr6, rel, {2, 0, 0}, Ok("RW", {0x02, 0x01, 0x02}, {0, 1, 1}, kMonoStereo)},
        {"microphonic_pickup", kbr78, rel, {1, 9, 9}, Ok("RW", {0x08, 0x08, 0x02}, {0, 1, 1}, kMonoStereo)},
        {"microphonic_pickup", kbr78, rel, {2, 0, 0}, kFw},
        {"microphonic_pickup", hub, dev, {1, 0, 0}, Ok("RW", {0x08, 0x08, 0x02}, {0, 1, 1}, kMonoStereo)},
        {"microphone_open", kbr5, rel, {1, 4, 0}, Ok("R", {0x05, 0x05, 0x29}, {}, kOpen)},
        {"microphone_open", kbr6, rel, {2, 4, 0}, Ok("R", {0x02, 0x01, 0x29}, {}, kOpen)},
        {"microphone_open", kbr78, rel, {0, 9, 0}, Ok("R", {0x08, 0x08, 0x29}, {}, kOpen)},
        {"microphone_open", kbr78, rel, {0, 9, 0}, kReadOnly, {1}},
        {"microphone_volume", kbr5, rel, {1, 3, 0}, Ok("R", {0x05, 0x05, 0x24})},
        {"microphone_volume", kbr6, rel, {2, 4, 0}, Ok("R", {0x02, 0x01, 0x24})},
        {"microphone_volume", kbr78, rel, {0, 9, 0}, Ok("R", {0x08, 0x08, 0x24})},
        {"microphone_volume", kbr78, rel, {0, 9, 0}, kReadOnly, {3}},
        {"microphone_input_level", kbr6, rel, {3, 4, 0}, Ok("R", {0x02, 0x02, 0x12})},
        {"microphone_input_level", kbr6, rel, {3, 4, 0}, kReadOnly, {3}},
        {"microphone_select", kbr5, mfg, {0, 0, 1}, Ok("RW", {0x04, 0x04, 0x02}, {0, 9, 1})},
        {"microphone_select", kbr5, rel, {1, 0, 0}, kFw},
        {"microphone_select", kbr6, mfg, {1, 0, 0}, kFw},
        {"mic_enable", bar, mfg, {0, 1, 0}, Ok("W", {0x07, 0x07, 0x14}, {0, 255, 1})},
        {"mic_enable", pod, mfg, {0, 1, 0}, kWriteOnly},
        {"mic_enable_all", pod, mfg, {0, 1, 0}, Ok("W", {0x07, 0x07, 0x15}), {1}},
        {"mic_enable_all", bar, mfg, {0, 1, 0}, kWriteOnly},
        {"mic_enable_all", hub, mfg, {0, 1, 0}, kFw, {1}},
    });
}

// The build type works both ways here. devadmin_reset on kbr78 1.2.0 is accepted for rel and
// refused for mfg, while power_reset on hub 0.3.9 is refused for dev and accepted for mfg.
// power_reset is also the property that expects the hidden flag. The state of power_reset is read
// through a separate property whose function id is 0x80 higher: 0x23 becomes 0xA3.
TEST(PropertyRows, ResetsPowerAndSleep) {
    // Refused sets carry {1} or {2}, because without values they would ask for a read and could
    // meet a different refusal. devadmin_reset passes 2, the "factory" label, instead of its
    // minimum 0. The sleep_mode labels run against the usual order: 0 is "Enabled" and 1 is
    // "Disabled".
    CheckAll({
        {"devadmin_reset", kbr78, rel, {1, 2, 0},
         Ok("W", {0x08, 0x80, 0x02}, {0, 3, 1}, {{0, "soft"}, {1, "hard"}, {2, "factory"}, {3, "config"}}), {2}},
        {"devadmin_reset", kbr78, rel, {1, 1, 9}, kFw, {2}},
        {"devadmin_reset", kbr78, mfg, {1, 2, 0}, kFw, {2}},
        {"devadmin_reset", kbr78, rel, {1, 2, 0}, kWriteOnly},
        {"reset_configuration", kbr5, rel, {1, 0, 0}, Ok("W", {0x05, 0x05, 0x06}, {1, 1, 1})},
        {"reset_configuration", kbr6, rel, {2, 0, 0}, Ok("W", {0x02, 0x01, 0x06}, {1, 1, 1})},
        {"reset_configuration", kbr78, dev, {0, 9, 0}, Ok("W", {0x08, 0x08, 0x06}, {1, 1, 1})},
        {"reset_configuration", hub, rel, {1, 0, 0}, Ok("W", {0x08, 0x08, 0x06}, {1, 1, 1})},
        {"reset_configuration", hub, rel, {1, 0, 0}, kWriteOnly},
        {"power_reset", kbr78, mfg, {0, 0, 0}, Ok("W hidden", {0x07, 0x07, 0x23}, {1, 1, 1})},
        {"power_reset", kbr78, rel, {1, 0, 0}, kFw, {1}},
        {"power_reset", hub, rel, {0, 4, 0}, Ok("W hidden", {0x07, 0x01, 0x01}, {1, 1, 1})},
        {"power_reset", hub, dev, {0, 3, 9}, kFw, {1}},
        {"power_reset", hub, mfg, {0, 3, 9}, Ok("W hidden", {0x07, 0x01, 0x01}, {1, 1, 1})},
        {"power_reset", bar, mfg, {1, 0, 0}, kFw, {1}},
        {"power_reset", pod, mfg, {1, 0, 0}, kFw, {1}},
        {"power_reset_state", kbr78, mfg, {1, 0, 0}, Ok("R", {0x07, 0x07, 0xA3})},
        {"power_reset_state", kbr78, dev, {1, 0, 0}, kFw},
        {"eeprom_reset", hub, mfg, {1, 0, 0}, Ok("W", {0x07, 0x07, 0x1A}), {1}},
        {"eeprom_reset", hub, mfg, {1, 0, 0}, kWriteOnly},
        {"factory_restore_switch", kbr78, mfg, {0, 0, 0}, Ok("R", {0x07, 0x07, 0x21})},
        {"factory_restore_switch", hub, mfg, {1, 0, 0}, kFw},
        {"sleep_mode", kbr5, rel, {1, 0, 0}, Ok("RW", {0x05, 0x05, 0x07}, {0, 1, 1}, {{0, "Enabled"}, {1, "Disabled"}})},
        {"sleep_mode", kbr6, dev, {2, 0, 0}, Ok("RW", {0x02, 0x01, 0x07}, {0, 1, 1}, {{0, "Enabled"}, {1, "Disabled"}})},
        {"sleep_mode", kbr78, rel, {9, 9, 9}, kFw},
        {"low_power_mode", kbr78, mfg, {1, 0, 0}, Ok("R", {0x07, 0x07, 0x16})},
        {"low_power_mode", kbr78, rel, {1, 0, 0}, kFw},
        {"low_power_mode_chip1", kbr78, mfg, {1, 0, 0}, Ok("R", {0x07, 0x07, 0x96})},
        {"jtag_lock", bar, mfg, {1, 0, 0}, Ok("R", {0x07, 0x07, 0x1B})},
        {"jtag_lock", pod, mfg, {1, 0, 0}, kReadOnly, {1}},
        {"jtag_lock", hub, mfg, {1, 0, 0}, kFw},
    });
}

// Covers two kinds of property: settings that can be written, with a range and labels, and
// measured values such as rt60, which are read-only and expect zero bounds. The reduction levels
// use category 0x12 on the kbr kinds but 0x08 on hub, with the same function id.
TEST(PropertyRows, EchoNoiseAndRoomAcoustics) {
    // Used for kbr5, kbr6 and hub, and for kbr78 below 1.3.0. At 1.3.0 hub still has these three
    // labels while kbr78 has four.
    const Labels strength{{0, "Low"}, {1, "Medium"}, {2, "High"}};
    // Off is 255 and lies outside the expected range, whose maximum stays 2. Code that checks a
    // value against the bounds alone wouldn't see it.
    const Labels strengthOff{{0, "Low"}, {1, "Medium"}, {2, "High"}, {255, "Off"}};
    // The pair of kbr78 rows at 1.2.0 and 1.3.0 pins the version where the Off label appears; the
    // ids and bounds don't change. dynamic_boost_enabled is refused on kbr5 and kbr6 even at
    // 9.0.0, which shows that the product kind decides there and not the version.
    CheckAll({
        {"echo_reduction_level", kbr5, rel, {1, 0, 0}, Ok("RW", {0x05, 0x12, 0x02}, {0, 2, 1}, strength)},
        {"echo_reduction_level", kbr6, rel, {2, 0, 0}, Ok("RW", {0x02, 0x12, 0x02}, {0, 2, 1}, strength)},
        {"echo_reduction_level", kbr78, rel, {1, 2, 0}, Ok("RW", {0x08, 0x12, 0x02}, {0, 2, 1}, strength)},
        {"echo_reduction_level", kbr78, rel, {1, 3, 0}, Ok("RW", {0x08, 0x12, 0x02}, {0, 2, 1}, strengthOff)},
        {"echo_reduction_level", kbr78, rel, {1, 1, 9}, kFw},
        {"echo_reduction_level", hub, rel, {1, 3, 0}, Ok("RW", {0x08, 0x08, 0x02}, {0, 2, 1}, strength)},
        {"noise_reduction_level", kbr5, rel, {1, 0, 0}, Ok("RW", {0x05, 0x12, 0x01}, {0, 2, 1}, strength)},
        {"noise_reduction_level", kbr6, rel, {2, 0, 0}, Ok("RW", {0x02, 0x12, 0x01}, {0, 2, 1}, strength)},
        {"noise_reduction_level", kbr78, dev, {2, 3, 0}, Ok("RW", {0x08, 0x12, 0x01}, {0, 2, 1}, strengthOff)},
        {"noise_reduction_level", hub, rel, {1, 0, 0}, Ok("RW", {0x08, 0x08, 0x01}, {0, 2, 1}, strength)},
        {"noise_reduction_level", hub, rel, {0, 9, 0}, kFw},
        {"dynamic_boost_enabled", kbr78, rel, {1, 9, 0}, Ok("RW", {0x08, 0x08, 0x47}, {0, 1, 1}, {{0, "Disabled"}, {1, "Enabled"}})},
        {"dynamic_boost_enabled", hub, rel, {2, 0, 0}, Ok("RW", {0x08, 0x08, 0x47}, {0, 1, 1}, {{0, "Disabled"}, {1, "Enabled"}})},
        {"dynamic_boost_enabled", hub, rel, {1, 9, 9}, kFw},
        {"dynamic_boost_enabled", kbr5, rel, {9, 0, 0}, kFw},
        {"dynamic_boost_enabled", kbr6, rel, {9, 0, 0}, kFw},
        {"echo_attenuation_level", kbr5, rel, {1, 3, 0}, Ok("R", {0x05, 0x05, 0x39})},
        {"echo_attenuation_level", kbr6, rel, {2, 4, 0}, Ok("R", {0x02, 0x01, 0x39})},
        {"echo_attenuation_level", kbr78, rel, {1, 1, 0}, Ok("R", {0x08, 0x08, 0x39})},
        {"echo_attenuation_level", kbr78, rel, {1, 0, 9}, kFw},
        {"echo_attenuation_level", hub, rel, {1, 0, 0}, Ok("R", {0x08, 0x08, 0x39})},
        {"echo_attenuation_level", hub, rel, {1, 0, 0}, kReadOnly, {1}},
        {"background_noise_level", kbr5, rel, {1, 3, 0}, Ok("R", {0x05, 0x05, 0x38})},
        {"background_noise_level", kbr6, rel, {2, 3, 9}, kFw},
        {"background_noise_level", hub, dev, {1, 0, 0}, Ok("R", {0x08, 0x08, 0x38})},
        {"signal_to_noise_ratio", kbr6, rel, {2, 4, 0}, Ok("R", {0x02, 0x01, 0x37})},
        {"signal_to_noise_ratio", kbr78, rel, {1, 1, 0}, Ok("R", {0x08, 0x08, 0x37})},
        {"rt60", kbr5, rel, {1, 3, 0}, Ok("R", {0x05, 0x05, 0x3A})},
        {"rt60", kbr78, rel, {1, 1, 0}, Ok("R", {0x08, 0x08, 0x3A})},
        {"rt60", hub, mfg, {1, 0, 0}, kFw},
    });
}

// The same property can have unrelated ids on different products: presentation_mode expects 0x05,
// 0x21, 0x01 on kbr5, 0x02, 0x01, 0x10 on kbr6 and 0x08, 0x08, 0x00 on hub. On hub
// presentation_mode_enabled_state shares those ids, so the two differ in bounds and labels: 0 to 2
// with three labels against 0 to 1 with two.
TEST(PropertyRows, VoiceAmplificationAndPresentation) {
    // Here 0 is "Disabled", the reverse of sleep_mode, so the two sets can't be merged.
    const Labels disabledEnabled{{0, "Disabled"}, {1, "Enabled"}};
    // Used by voice_amplification, whose wording differs from the enabled properties although the
    // values are the same.
    const Labels offOn{{0, "Off"}, {1, "On"}};
    const Labels lineMic{{0, "Line"}, {1, "Mic"}};
    // microphone_threshold goes up to 256, one more than a byte can hold, and a second row sets
    // exactly that value to test the upper end. voice_amp_rms_level shows that a read-only
    // property can have a range as well. The labels of presenter_bar_id are the digits themselves,
    // so its value text reads like the number.
    CheckAll({
        {"voice_amplification", kbr6, rel, {2, 4, 0}, Ok("RW", {0x02, 0x02, 0x16}, {0, 1, 1}, offOn)},
        {"voice_amplification", kbr78, rel, {1, 1, 0}, Ok("RW", {0x08, 0x02, 0x16}, {0, 1, 1}, offOn), {1}},
        {"voice_amplification", hub, rel, {1, 0, 0}, Ok("RW", {0x08, 0x08, 0x16}, {0, 1, 1}, offOn)},
        {"voice_amplification", kbr5, rel, {9, 0, 0}, kFw},
        {"voice_amplification_aux_in", kbr6, rel, {2, 4, 0}, Ok("RW", {0x02, 0x02, 0x14}, {0, 1, 1}, lineMic)},
        {"voice_amplification_aux_in", kbr78, rel, {1, 0, 9}, kFw},
        {"voice_amplification_aux_in", hub, dev, {1, 0, 0}, Ok("RW", {0x08, 0x08, 0x14}, {0, 1, 1}, lineMic)},
        {"voice_amplification_level", kbr6, rel, {2, 4, 0}, Ok("RW", {0x02, 0x02, 0x17}, {0, 40, 1})},
        {"voice_amplification_level", kbr78, rel, {1, 1, 0}, Ok("RW", {0x08, 0x02, 0x17}, {0, 40, 1})},
        {"voice_amplification_level", hub, rel, {1, 0, 0}, Ok("RW", {0x08, 0x08, 0x17}, {0, 40, 1})},
        {"voice_amp_mic_gain", kbr78, rel, {1, 9, 0}, Ok("RW", {0x08, 0x02, 0x18}, {0, 40, 1})},
        {"voice_amp_mic_gain", kbr6, rel, {9, 9, 9}, kFw},
        {"microphone_threshold", kbr78, rel, {1, 9, 0}, Ok("RW", {0x08, 0x02, 0x1A}, {0, 256, 1})},
        {"microphone_threshold", kbr78, rel, {1, 9, 0}, Ok("RW", {0x08, 0x02, 0x1A}, {0, 256, 1}), {256}},
        {"microphone_threshold", kbr6, rel, {9, 9, 9}, kFw},
        {"microphone_ducking_enabled", kbr78, rel, {1, 9, 0}, Ok("RW", {0x08, 0x02, 0x1D}, {0, 1, 1}, disabledEnabled)},
        {"microphone_ducking_enabled", hub, rel, {2, 0, 0}, Ok("RW", {0x08, 0x08, 0x1D}, {0, 1, 1}, disabledEnabled)},
        {"microphone_ducking_enabled", hub, rel, {1, 9, 0}, kFw},
        {"voice_amp_rms_level", kbr78, rel, {2, 0, 0}, Ok("R", {0x08, 0x02, 0x1E}, {0, 255, 1})},
        {"voice_amp_rms_level", kbr78, rel, {1, 9, 9}, kFw},
        {"voice_lift_enabled", hub, rel, {1, 0, 0}, Ok("RW", {0x08, 0x08, 0x51}, {0, 1, 1}, disabledEnabled)},
        {"voice_lift_enabled", kbr78, rel, {9, 0, 0}, kFw},
        {"presentation_mode", kbr5, rel, {2, 7, 0},
         Ok("RW", {0x05, 0x21, 0x01}, {0, 2, 1}, {{0, "Off"}, {1, "Active"}, {2, "Configuration"}})},
        {"presentation_mode", kbr6, rel, {2, 0, 0},
         Ok("RW", {0x02, 0x01, 0x10}, {0, 2, 1}, {{0, "Off"}, {1, "Active"}, {2, "Configuration"}})},
        {"presentation_mode", hub, rel, {1, 0, 0},
         Ok("RW", {0x08, 0x08, 0x00}, {0, 2, 1}, {{0, "Off"}, {1, "Active"}, {2, "Configuration"}})},
        {"presentation_mode", kbr78, rel, {9, 9, 9}, kFw},
        {"presentation_mode", kbr5, rel, {2, 6, 9}, kFw},
        {"presentation_mode_enabled_state", kbr5, rel, {2, 7, 0}, Ok("RW", {0x05, 0x21, 0x00}, {0, 1, 1}, disabledEnabled)},
        {"presentation_mode_enabled_state", kbr6, rel, {2, 0, 0}, Ok("RW", {0x02, 0x01, 0x08}, {0, 1, 1}, disabledEnabled)},
        {"presentation_mode_enabled_state", hub, rel, {1, 0, 0}, Ok("RW", {0x08, 0x08, 0x00}, {0, 1, 1}, disabledEnabled)},
        {"presentation_mode_enabled_state", kbr78, rel, {9, 9, 9}, kFw},
        {"presenter_bar_id", kbr6, rel, {2, 0, 0}, Ok("RW", {0x02, 0x01, 0x11}, {0, 1, 1}, {{0, "0"}, {1, "1"}})},
        {"presenter_bar_id", kbr78, rel, {9, 0, 0}, kFw},
        {"presenter_bar_id", hub, rel, {9, 0, 0}, kFw},
    });
}

// For the core temperatures the mfg build changes the ids and not just the access:
// core_temperature on kbr78 expects 0x08, 0x08, 0x1B for rel but 0x07, 0x07, 0x11 for mfg. On kbr5
// mfg is accepted at 0.0.1, while dev is still refused at 0.9.9. On hub all four core temperature
// properties expect 0x07, 0x07, 0x07, so the ids don't show which one was asked for.
TEST(PropertyRows, Sensors) {
    // On kbr78 the core1 properties use the function id of the first core plus 0x80: 0x11 becomes
    // 0x91 and 0x12 becomes 0x92. fan_speed_percentage has minimum 0, so its accepted row is
    // created as a set to 0, and the row after it, a read, must be refused.
    CheckAll({
        {"core_temperature", kbr5, rel, {1, 0, 0}, Ok("R", {0x05, 0x05, 0x1B})},
        {"core_temperature", kbr5, dev, {0, 9, 9}, kFw},
        {"core_temperature", kbr5, mfg, {0, 0, 1}, Ok("R", {0x04, 0x04, 0x11})},
        {"core_temperature", kbr78, rel, {0, 0, 0}, Ok("R", {0x08, 0x08, 0x1B})},
        {"core_temperature", kbr78, mfg, {0, 0, 0}, Ok("R", {0x07, 0x07, 0x11})},
        {"core_temperature", hub, rel, {1, 0, 0}, Ok("R", {0x07, 0x07, 0x07})},
        {"core_temperature", bar, rel, {0, 9, 0}, kFw},
        {"core_temperature", pod, mfg, {0, 0, 1}, Ok("R", {0x07, 0x07, 0x07})},
        {"core_temperature", kbr6, rel, {9, 0, 0}, kFw},
        {"core_max_temperature", kbr5, dev, {1, 0, 0}, Ok("R", {0x05, 0x05, 0x1C})},
        {"core_max_temperature", kbr5, mfg, {0, 1, 0}, Ok("R", {0x04, 0x04, 0x12})},
        {"core_max_temperature", kbr78, rel, {0, 1, 0}, Ok("R", {0x08, 0x08, 0x1C})},
        {"core_max_temperature", kbr78, mfg, {0, 1, 0}, Ok("R", {0x07, 0x07, 0x12})},
        {"core_max_temperature", hub, mfg, {0, 1, 0}, Ok("R", {0x07, 0x07, 0x07})},
        {"core_max_temperature", bar, rel, {2, 0, 0}, kFw},
        {"core_max_temperature", pod, dev, {2, 0, 0}, kFw},
        {"core1_temperature", kbr78, mfg, {1, 0, 0}, Ok("R", {0x07, 0x07, 0x91})},
        {"core1_temperature", hub, mfg, {1, 0, 0}, Ok("R", {0x07, 0x07, 0x07})},
        {"core1_temperature", hub, rel, {1, 0, 0}, kFw},
        {"core1_max_temperature", kbr78, mfg, {1, 0, 0}, Ok("R", {0x07, 0x07, 0x92})},
        {"core1_max_temperature", hub, mfg, {1, 0, 0}, Ok("R", {0x07, 0x07, 0x07})},
        {"room_temperature", kbr5, rel, {1, 0, 0}, Ok("R", {0x05, 0x05, 0x30})},
        {"room_temperature", kbr78, rel, {9, 0, 0}, kFw},
        {"ambient_light_sensor", kbr5, rel, {1, 0, 0}, Ok("R", {0x05, 0x05, 0x31})},
        {"ambient_light_sensor", kbr78, rel, {9, 0, 0}, kFw},
        {"fan_speed_percentage", kbr78, mfg, {1, 0, 0}, Ok("W", {0x07, 0x07, 0x06}, {0, 100, 1})},
        {"fan_speed_percentage", kbr78, mfg, {1, 0, 0}, kWriteOnly},
        {"fan_speed_rpm", kbr78, mfg, {9, 0, 0}, kFw},
        {"amp_voltage", bar, mfg, {1, 0, 0}, Ok("R", {0x07, 0x07, 0x17})},
        {"amp_voltage", pod, rel, {1, 0, 0}, kFw},
        {"clock_12mhz", kbr78, mfg, {1, 0, 0}, Ok("RW", {0x07, 0x07, 0x22}, {0, 100, 1})},
        {"clock_12mhz", kbr78, rel, {1, 0, 0}, kFw},
    });
}

}  // namespace
}  // namespace zelkor::test::property
