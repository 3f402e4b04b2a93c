// Pickup-zone properties: zone limits (listed but supported by no firmware), 64-bit flag sets in
// both value forms, the zone switch, zone definitions, gains and zoning modes.

#include "PropertySupport.h"

namespace zelkor::test::property {
namespace {

// Checks how zone properties turn into payload bytes, how reply bytes turn back into values, and
// with which exact text a request is refused. SetPayload yields either the bytes or the refusal
// text, so one comparison covers both outcomes. Decode takes a raw reply, and Create yields a
// command or the reason there is none. The tests share only this version, which zone properties
// accept on kbr78, and each builds its own inputs, so they can run in any order.
constexpr Version kZoneVersion{1, 3, 0};

TEST(Zones, LimitsAreRefusedOnEveryProductAndFirmware) {
    for (const char* name : {"x_limit_left", "x_limit_right", "y_limit_near", "y_limit_far",
                             "z_limit_high", "z_limit_low", "zoning_flags"}) {
        for (int kind : {kbr5, kbr78}) {
            // Version 9.9.9 is far above the 1.3.0 that the other zone properties accept, so this
            // refusal cannot be put down to firmware that is merely too old.
            EXPECT_EQ(Create(name, Record(kind, rel, {9, 9, 9}), std::make_shared<ScriptedFacade>(0))
                          .refusal,
                      kFirmwareText)
                << name;
        }
    }
}

TEST(Zones, FlagSetPayloads) {
    struct Case {
        std::vector<int> values;
        std::variant<Bytes, std::string> outcome;
    };
    const std::string flagsTakes =
        "ValueFormException: zone_type_flags takes a number of up to 64 bits: one whole number, or "
        "its bytes, most significant first (two to eight whole numbers from 0 to 255), not a list "
        "of 9 values.";
    // A single value is the whole number, while two to eight values are its bytes, most
    // significant first. Both forms are sent as eight bytes, least significant first and padded
    // with zeros: 0x0102 gives 02 01 and six zeros, and {0x12, 0x34} means 0x1234, which gives 34
    // 12 and six zeros.
    const Case cases[] = {
        {{0x0102}, Bytes{0x02, 0x01, 0, 0, 0, 0, 0, 0}},
        {{0x12, 0x34}, Bytes{0x34, 0x12, 0, 0, 0, 0, 0, 0}},
        {{1, 2, 3, 4, 5, 6, 7, 8}, Bytes{8, 7, 6, 5, 4, 3, 2, 1}},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9}, flagsTakes},
        // A byte of the number is refused past 255, not cut.
        {{1, 0x102}, "BoundedValueException: !(0<=258<=255)"},
        {{-1, 2}, "BoundedValueException: !(0<=-1<=255)"},
        // The set has no sign: a negative number is refused, not sent as its 32-bit form.
        {{0x7FFFFFFF}, Bytes{0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0}},
        {{-1}, "BoundedValueException: !(0<=-1<=18446744073709551615)"},
        {{-255}, "BoundedValueException: !(0<=-255<=18446744073709551615)"},
        // The largest number, as its eight bytes.
        {{255, 255, 255, 255, 255, 255, 255, 255}, Bytes(8, 0xFF)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SetPayload("zone_type_flags", kbr78, rel, kZoneVersion, c.values), c.outcome);
    }
    // The reply is read least significant byte first, so the leading 0x01 is bit 0 and the
    // trailing 0x80 is bit 63. With bit 63 set the number would be negative if read as signed, so
    // it is compared as unsigned and value64Unsigned must be set.
    auto flags = Decode("zone_enable_flags", kbr78, rel, kZoneVersion,
                        {0x01, 0, 0, 0, 0, 0, 0, 0x80});
    EXPECT_EQ(flags->payloadKind, device::command::kPayloadNumber64);
    EXPECT_EQ(static_cast<std::uint64_t>(flags->value64), 0x8000000000000001ull);
    EXPECT_TRUE(flags->value64Unsigned);
    // The flag sets take any number of 64 bits without sign.
    for (const char* name : {"zone_definition_flags", "zone_enable_flags", "zone_type_flags",
                             "zone_permanence_flags"}) {
        const auto made = Create(name, Record(kbr78, rel, kZoneVersion), std::make_shared<ScriptedFacade>(0));
        ASSERT_TRUE(made.command) << name << ": " << made.refusal;
        EXPECT_TRUE(made.command->TakesUnsigned64()) << name;
        EXPECT_EQ(made.command->Minimum(), 0) << name;
    }
    // Seven bytes are one short of the full set. No partial number is built: the payload kind
    // falls back to the plain number and the value is -1, so a reader has to check payloadKind
    // before using value64.
    auto shortFlags = Decode("zone_enable_flags", kbr78, rel, kZoneVersion, {1, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(shortFlags->payloadKind, device::command::kPayloadNumber);
    EXPECT_EQ(shortFlags->value, -1);
    // 1.2.9 lies just below 1.3.0, which pins the lower edge of the supported versions.
    EXPECT_EQ(Create("zone_type_flags", Record(kbr78, rel, {1, 2, 9}), std::make_shared<ScriptedFacade>(0))
                  .refusal,
              kFirmwareText);
}

TEST(Zones, ZoneEnable) {
    // Builds the whole refusal text around the part that varies, as the same variant type
    // SetPayload is compared with.
    const auto takes = [](const std::string& what) {
        return std::variant<Bytes, std::string>(
            "ValueFormException: zone_enable takes two whole numbers: the zone (0 to 63) and its "
            "state (0 or 1), not " + what + ".");
    };
    // The payload is one byte for the zone followed by one for its state.
    EXPECT_EQ(SetPayload("zone_enable", kbr78, rel, kZoneVersion, {3, 1}), (std::variant<Bytes, std::string>(Bytes{3, 1})));
    EXPECT_EQ(SetPayload("zone_enable", kbr78, rel, kZoneVersion, {3, 1, 9}), takes("a list of 3 values"));
    EXPECT_EQ(SetPayload("zone_enable", kbr78, rel, kZoneVersion, {3}), takes("one value"));
    // Each pair has the right count but one value just outside its range: zone 64 and zone -1
    // against 0 to 63, then state 2 against 0 to 1. Only the range part of the message is searched
    // for.
    for (auto [values, range] : {std::pair<std::vector<int>, std::string>{{64, 1}, "!(0<=64<=63)"},
                                 {{-1, 1}, "!(0<=-1<=63)"},
                                 {{3, 2}, "!(0<=2<=1)"}}) {
        const auto got = SetPayload("zone_enable", kbr78, rel, kZoneVersion, values);
        ASSERT_TRUE(std::holds_alternative<std::string>(got));
        EXPECT_NE(std::get<std::string>(got).find(range), std::string::npos) << std::get<std::string>(got);
    }
    EXPECT_EQ(Create("zone_enable", Record(kbr78, rel, kZoneVersion), std::make_shared<ScriptedFacade>(0))
                  .refusal,
              kWriteOnly);
}

TEST(Zones, ZoneDefinitions) {
    // Values 0 to 23 are x, y and z of eight points, and 24 to 26 are the bit shift, the zone
    // priority and the number of vertices.
    std::vector<int> values(27, 0);
    values[0] = 100;
    values[1] = -200;
    values[2] = 300;
    values[24] = 2;
    values[25] = 1;
    values[26] = 4;
    // std::get throws if the set was refused, which fails the test here instead of checking an
    // empty payload.
    const auto payload = std::get<Bytes>(SetPayload("zone_definition_index3", kbr78, rel, kZoneVersion, values));
    // 24 coordinates of two bytes plus three single bytes make 51.
    ASSERT_EQ(payload.size(), 51u);
    // Coordinates go out most significant byte first, the opposite of the flag sets: 100 is 00 64,
    // -200 is FF 38 in two's complement and 300 is 01 2C.
    EXPECT_EQ(Bytes(payload.begin(), payload.begin() + 6), (Bytes{0x00, 0x64, 0xFF, 0x38, 0x01, 0x2C}));
    EXPECT_EQ(Bytes(payload.end() - 3, payload.end()), (Bytes{2, 1, 4}));
    // One value too few and one too many. All are 1, which fits every range, so only the count can
    // cause the refusal.
    for (std::size_t count : {26u, 28u}) {
        EXPECT_EQ(SetPayload("zone_definition_index3", kbr78, rel, kZoneVersion, std::vector<int>(count, 1)),
                  (std::variant<Bytes, std::string>(
                      "ValueFormException: zone_definition_index3 takes 27 whole numbers: x, y and z of "
                      "each of the zone's eight points (-32768 to 32767), then the bit shift, the zone "
                      "priority and the number of vertices (0 to 255 each), not a list of " +
                      std::to_string(count) + " values.")));
    }
    // A coordinate past 16 bits, or a last value past a byte, is refused rather than cut.
    for (const auto& [at, value, text] : {std::tuple<std::size_t, int, std::string>{0, 32768, "!(-32768<=32768<=32767)"},
                                          {5, -32769, "!(-32768<=-32769<=32767)"},
                                          {26, 256, "!(0<=256<=255)"}}) {
        // A fresh copy for each case keeps exactly one value out of range, so the message found
        // must belong to that value.
        std::vector<int> wrong = values;
        wrong[at] = value;
        const auto got = SetPayload("zone_definition_index3", kbr78, rel, kZoneVersion, wrong);
        ASSERT_TRUE(std::holds_alternative<std::string>(got)) << at;
        EXPECT_NE(std::get<std::string>(got).find(text), std::string::npos) << std::get<std::string>(got);
    }
    auto get = Create("zone_definition_index3", Record(kbr78, rel, kZoneVersion),
                      std::make_shared<ScriptedFacade>(0));
    ASSERT_TRUE(get.command);
    EXPECT_EQ(get.command->Function(), 0x23);

    // The first two bytes, FF FE, are x of the first point, -2. The last byte is the number of
    // vertices. The 51 bytes have no place for a zone index, so the index expected below matches
    // the 5 in the property's name.
    Bytes reply(51, 0);
    reply[0] = 0xFF;
    reply[1] = 0xFE;
    reply[50] = 5;
    auto zone = Decode("zone_definition_index5", kbr78, rel, kZoneVersion, reply);
    EXPECT_EQ(zone->payloadKind, device::command::kPayloadZone);
    EXPECT_EQ(zone->zone.points[0].x, -2);
    EXPECT_EQ(zone->zone.numberOfVertices, 5);
    EXPECT_EQ(zone->zone.index, 5);
    // With 50 bytes the definition is incomplete and decodes to -1.
    reply.pop_back();
    EXPECT_EQ(Decode("zone_definition_index5", kbr78, rel, kZoneVersion, reply)->value, -1);
}

TEST(Zones, GainsModesAndBubbles) {
    // A gain is sent as one two's complement byte: -12 is 256 - 12 = 244, or 0xF4.
    EXPECT_EQ(SetPayload("zone_exclusion_min_gain", kbr78, rel, kZoneVersion, {-12}),
              (std::variant<Bytes, std::string>(Bytes{0xF4})));
    const auto tooHigh = SetPayload("zone_exclusion_min_gain", kbr78, rel, kZoneVersion, {13});
    ASSERT_TRUE(std::holds_alternative<std::string>(tooHigh));
    EXPECT_NE(std::get<std::string>(tooHigh).find("BoundedValueException"), std::string::npos);
    // A gain reads back as the number it was set to, its sign included.
    for (const char* gain : {"zone_inclusion_max_gain", "zone_exclusion_min_gain", "zone_undefined_min_gain"}) {
        // 0xFF is a real gain of -1 here, the same number that the short replies above decode to,
        // so -1 alone does not tell a failed read from a valid gain.
        for (const auto& [reply, value] : {std::pair<std::uint8_t, int>{0xF4, -12}, {0x0C, 12}, {0xFF, -1}, {0, 0}}) {
            EXPECT_EQ(Decode(gain, kbr78, rel, kZoneVersion, {reply})->value, value) << gain << " " << int{reply};
        }
    }
    // Mode 2 reads back as text, while 3 is refused when set.
    EXPECT_EQ(Decode("zoning_control_mode", kbr78, rel, kZoneVersion, {2})->valueText, "Config");
    EXPECT_TRUE(std::holds_alternative<std::string>(
        SetPayload("zoning_control_mode", kbr78, rel, kZoneVersion, {3})));
    // The bubble distances depend on product and version together: kbr78 is refused even at 2.0.0,
    // and kbr6 is refused at 1.9.9 but gets a command at 2.0.0.
    auto channel = std::make_shared<ScriptedFacade>(0);
    EXPECT_EQ(Create("maximum_bubble_distance_x", Record(kbr78, rel, {2, 0, 0}), channel).refusal,
              kFirmwareText);
    EXPECT_EQ(Create("maximum_bubble_distance_x", Record(kbr6, rel, {1, 9, 9}), channel).refusal,
              kFirmwareText);
    auto bubble = Create("maximum_bubble_distance_y", Record(kbr6, rel, {2, 0, 0}), channel);
    // Stops the test when there is no command, since the next lines dereference it.
    ASSERT_TRUE(bubble.command);
    EXPECT_EQ(bubble.command->Destination(), 0x10);
    EXPECT_EQ(bubble.command->Function(), 0x11);
}

}  // namespace
}  // namespace zelkor::test::property
