// Display, LED and box-LED properties: setter payloads and refusals, the LED-level reply text, and
// the LED state that the hub carries out as a level request and a pattern request.

#include "PropertySupport.h"
#include "Utilities/Time.h"

namespace zelkor::test::property {
namespace {

// Builds properties from the registry over a scripted channel and compares the bytes, texts and
// labels they give. The table rows go through SetPayload, which hands back the payload when
// creation succeeds and the exception text when it throws, so one variant covers both outcomes.
// Decoding is tested by passing a response straight to DecodeReply, while the hub LED test runs a
// whole agent and reads the recorded writes. Product kind, build and version together decide
// whether a property can be created, so a row's expectation holds only for its own combination.
constexpr Version kLightingVersion{1, 0, 0};

// Refusals here come from creation: SetPayload returns text only when no command was made, and it
// asks for the payload outside the try block of Create. A range check moved into Payload() would
// therefore escape as an exception instead of matching a row.
TEST(Lighting, SetterPayloadsAndRefusals) {
    struct Case {
        std::string name;
        int kind;
        int build;
        std::vector<int> values;
        std::variant<Bytes, std::string> outcome;
    };
    const std::string boxLevelText =
        "ValueFormException: box_led_level takes red, green, blue and intensity (0 to 255 each), "
        "then one to eleven LED numbers (0 to 10), not a list of 4 values.";
    // Byte order differs between properties. The box LED rows start with a low-byte-first mask, so
    // LEDs 0 and 10 give 0x0401, sent as 01 04, and 500 (0x01F4) goes out as F4 01. The brightness
    // goes high byte first, 4000 being 0F A0. The first value of box_led_pattern picks the form: 0
    // gives the eight-byte payload, while 1 and 256 give the same fourteen bytes, so it is neither
    // range-checked nor cut to a byte.
    const Case cases[] = {
        {"box_led_level", hub, rel, {255, 0, 0, 100, 0, 10}, Bytes{0x01, 0x04, 0xFF, 0x00, 0x00, 0x64}},
        {"box_led_level", hub, rel, {255, 0, 0, 100}, boxLevelText},
        {"box_led_pattern", hub, dev, {0, 100, 500, 0, 500, 3},
         Bytes{0x08, 0x00, 0x64, 0xF4, 0x01, 0x00, 0xF4, 0x01}},
        {"box_led_pattern", hub, dev, {1, 100, 500, 0, 500, 3},
         Bytes{0x08, 0x00, 0x64, 0xF4, 0x01, 0x64, 0x00, 0x00, 0x00, 0xF4, 0x01, 0x00, 0x00, 0x00}},
        {"rpi_led_state", kbr78, rel, {1, 0, 0}, Bytes{0x01, 0x00, 0x00}},
        {"rpi_led_state", kbr78, rel, {1, 0}, std::string("ValueFormException: rpi_led_state takes three "
                                                          "whole numbers: the LED, the colour (0 to 2) and "
                                                          "the pattern (0 to 4), not a list of 2 values.")},
        {"rpi_led_state", kbr78, rel, {1, 0, 0, 0}, std::string("ValueFormException: rpi_led_state takes three "
                                                                "whole numbers: the LED, the colour (0 to 2) and "
                                                                "the pattern (0 to 4), not a list of 4 values.")},
        {"display_brightness", kbr5, rel, {4000}, Bytes{0x0F, 0xA0}},
        // The backlight level of 0 to 4000 is sent whole, as the brightness is.
        {"backlight_level", kbr5, mfg, {4000}, Bytes{0x0F, 0xA0}},
        {"backlight_level", kbr5, mfg, {200}, Bytes{0x00, 0xC8}},
        {"backlight_level", kbr5, mfg, {4001}, std::string("BoundedValueException: !(0<=4001<=4000)")},
        {"led_level", pod, mfg, {8, 255, 0, 0, 100}, Bytes{0x08, 0xFF, 0x00, 0x00, 0x64}},
        // Five values, each colour and the brightness a byte: nothing more is sent, nothing cut.
        {"led_level", kbr78, mfg, {7, 1, 2, 3, 4, 5},
         std::string("ValueFormException: led_level takes five whole numbers: the LED, then red, green, "
                     "blue and brightness (0 to 255 each), not a list of 6 values.")},
        {"led_level", kbr78, mfg, {7, 1, 256, 3, 4}, std::string("BoundedValueException: !(0<=256<=255)")},
        {"box_led_level", hub, rel, {255, 0, -1, 100, 0}, std::string("BoundedValueException: !(0<=-1<=255)")},
        {"box_led_pattern", hub, dev, {1, 100, 0x10000, 0, 500, 3}, std::string("BoundedValueException: !(0<=65536<=65535)")},
        {"box_led_pattern", hub, dev, {256, 100, 500, 0, 500, 3},
         Bytes{0x08, 0x00, 0x64, 0xF4, 0x01, 0x64, 0x00, 0x00, 0x00, 0xF4, 0x01, 0x00, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The variants are equal only if they hold the same alternative as well as the same value,
        // so a refusal where bytes are expected fails the row, and the reverse too.
        const auto got = SetPayload(c.name, c.kind, c.build, kLightingVersion, c.values);
        EXPECT_EQ(got, c.outcome);
    }
    // Values out of their ranges raise the bounded-value error; the text names the range.
    struct Bad {
        std::string name;
        int kind;
        int build;
        std::vector<int> values;
        std::string range;
    };
    // The LED range depends on the product: rpi_led_state stops at 1 on kbr78 and at 2 on hub, and
    // led_level refuses 8 on kbr78 although the table above accepts it on pod.
    const Bad bad[] = {
        {"box_led_level", hub, rel, {255, 0, 0, 100, 11}, "!(0<=11<=10)"},
        {"rpi_led_state", kbr78, rel, {2, 0, 0}, "!(0<=2<=1)"},
        {"rpi_led_state", hub, rel, {3, 0, 0}, "!(0<=3<=2)"},
        {"rpi_led_state", hub, rel, {0, 3, 0}, "!(0<=3<=2)"},
        {"rpi_led_state", hub, rel, {0, 0, 5}, "!(0<=5<=4)"},
        {"display_brightness", kbr5, rel, {4001}, "!(0<=4001<=4000)"},
        {"display_brightness", kbr5, rel, {-1}, "!(0<=-1<=4000)"},
        {"led_level", kbr78, mfg, {8, 255, 0, 0, 100}, "!(0<=8<=7)"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        const auto got = SetPayload(b.name, b.kind, b.build, kLightingVersion, b.values);
        // Must come before std::get, which throws if the variant holds bytes. A failure here
        // leaves the test, so the remaining rows are not run.
        ASSERT_TRUE(std::holds_alternative<std::string>(got));
        EXPECT_NE(std::get<std::string>(got).find("BoundedValueException: " + b.range), std::string::npos)
            << std::get<std::string>(got);
    }
}

TEST(Lighting, CreationAndListing) {
    auto channel = std::make_shared<ScriptedFacade>(0);
    // Without values the command is created as a get, with values as a set; that alone makes
    // led_level write only in the first check below.
    const auto make = [&](const std::string& name, int kind, int build, std::vector<int> values = {}) {
        return Create(name, Record(kind, build, kLightingVersion), channel, std::move(values));
    };
    EXPECT_EQ(make("led_level", kbr78, mfg).refusal, kWriteOnly);
    EXPECT_EQ(make("led_flags", bar, mfg).refusal, kFirmwareText);
    EXPECT_TRUE(make("led_flags", kbr78, mfg).command);
    EXPECT_EQ(make("lcd_colour", kbr5, rel).refusal, kFirmwareText);
    // The values are valid (colour 1, 2, 3, intensity 4, LED 5), so the refusal of the same list
    // on the mfg build below can only come from the build.
    auto level = make("box_led_level", hub, rel, {1, 2, 3, 4, 5});
    ASSERT_TRUE(level.command);
    EXPECT_TRUE(level.command->IsHidden());
    EXPECT_EQ(make("box_led_level", hub, mfg, {1, 2, 3, 4, 5}).refusal, kFirmwareText);
    auto motif = make("selected_motif", kbr5, rel);
    ASSERT_TRUE(motif.command);
    EXPECT_EQ(motif.command->ValueLabels().at(2), "ClassicWithTime");
    // The values are in range and the same product and build accept version 1.0.0 elsewhere in
    // these tests, so it is version 0.4.0 that is refused.
    EXPECT_EQ(Create("rpi_led_state", Record(hub, rel, {0, 4, 0}), channel, {0, 0, 0}).refusal,
              kFirmwareText);
}

// The levels of 0 to 4000 read back whole, from their two bytes.
TEST(Lighting, LevelsReadBackWhole) {
    // The first pair is spelled out because the element type of the list is deduced from it; the
    // second pair's braces then convert to that type.
    for (const auto& [name, build] : {std::pair<const char*, int>{"display_brightness", rel}, {"backlight_level", mfg}}) {
        // The high byte comes first: 0x0F, 0xA0 is 15 * 256 + 160 = 4000.
        EXPECT_EQ(Decode(name, kbr5, build, kLightingVersion, {0x0F, 0xA0})->value, 4000) << name;
        EXPECT_EQ(Decode(name, kbr5, build, kLightingVersion, {0x07, 0xD0})->value, 2000) << name;
        EXPECT_EQ(Decode(name, kbr5, build, kLightingVersion, {0x00, 0x00})->value, 0) << name;
    }
}

TEST(Lighting, LedLevelReplyText) {
    // Decode cannot serve here, since it creates the command without values and led_level is write
    // only. The values given just get the command made; the text comes from the reply bytes.
    auto made = Create("led_level", Record(pod, mfg, kLightingVersion),
                       std::make_shared<ScriptedFacade>(0), {10, 255, 0, 0, 100});
    ASSERT_TRUE(made.command);
    auto response = device::command::MakeResponse("Success");
    response->replyPayload = {0x0A, 0xFF, 0x00, 0x00, 0x64};
    made.command->DecodeReply(response);
    EXPECT_EQ(response->valueText,
              "LED ID: 0x0a, RED Level: 255, GREEN Level: 0, BLUE Level: 0, Brightness: 100");
    // The same response is decoded again with two bytes in place of five, so the failure text has
    // to replace the text left by the first decoding.
    response->replyPayload = {0x0A, 0xFF};
    made.command->DecodeReply(response);
    EXPECT_EQ(response->valueText, "failed to get LED level data");
}

TEST(Lighting, HubLedStateRunsLevelThenPattern) {
    // Has to be a named local: it then lives until the test returns and covers the runs in the
    // loop, whereas an unnamed temporary would be destroyed at the end of this statement.
    const utilities::timing::ScopedScale fast(0.01);
    struct Case {
        std::vector<int> values;
        std::vector<Bytes> payloads;
    };
    // The first value selects the mask bit: 1 gives 00 01, which is 0x0100 or bit 8, and 0 gives
    // 80 00, which is bit 7. Durations are low byte first, so 4000 is A0 0F and 1000 is E8 03.
    const Case cases[] = {
        // LED 8, red, intensity 0: no pattern request.
        {{1, 2, 0}, {Bytes{0x00, 0x01, 0xFF, 0x00, 0x00, 0x00}}},
        // LED 7, green, pattern 3: level, then a rectangle of 0 for 4000 and 100 for 1000.
        {{0, 1, 3},
         {Bytes{0x80, 0x00, 0x00, 0xFF, 0x00, 0x64},
          Bytes{0x80, 0x00, 0x00, 0xA0, 0x0F, 0x00, 0x00, 0x00, 0x64, 0xE8, 0x03, 0x64, 0x00, 0x00}}},
    };
    for (const Case& c : cases) {
        // A new rig for each case starts with no recorded writes, so the count below belongs to
        // this run alone.
        AgentRig rig(hub, rel, kLightingVersion, 0, true);
        auto response = rig.Run("rpi_led_state", c.values);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->statusName, "Success");
        const auto writes = rig.facade->Writes();
        // Stops the test before the loop could index past the end of the expected payloads.
        ASSERT_EQ(writes.size(), c.payloads.size());
        for (std::size_t i = 0; i < writes.size(); ++i) {
            EXPECT_EQ(*writes[i].packet->Payload(), c.payloads[i]) << i;
            // Order matters: the level request (0x0E) has to leave before the pattern request
            // (0x0F).
            EXPECT_EQ(writes[i].packet->FunctionId(), i == 0 ? 0x0E : 0x0F);
        }
        if (writes.size() == 2) {
            const auto* first = dynamic_cast<const protocol::pjp::Packet*>(writes[0].packet.get());
            const auto* second = dynamic_cast<const protocol::pjp::Packet*>(writes[1].packet.get());
            ASSERT_TRUE(first && second);
        }
    }
}

}  // namespace
}  // namespace zelkor::test::property
