// Generated properties: the default tables, the name matching and every generator's bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mock/DynamicProperties.h"

namespace zelkor::mock {
namespace {

using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// Reads the high byte first. Two-byte values pass through a 16-bit type to get their sign back:
// 0xFF 0xE2 gives 0xFFE2, which is -30 and not 65506. A single byte stays unsigned. at() throws
// when the bytes are too few, so a short answer fails the test instead of reading past the end.
std::int32_t BigEndian(const Bytes& bytes, std::size_t at, int width) {
    std::uint32_t value = 0;
    for (int i = 0; i < width; ++i) {
        value = (value << 8) | bytes.at(at + i);
    }
    if (width == 2) {
        return static_cast<std::int16_t>(value);
    }
    return static_cast<std::int32_t>(value);
}

// Starts at the highest of the four bytes and works down, so FE FF FF FF gives -2. The plain
// location form uses this order, while the extended form is read with BigEndian.
std::int32_t LittleEndian(const Bytes& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | bytes.at(at + i);
    }
    return static_cast<std::int32_t>(value);
}

// Wraps rules as the document stores them: a member name with a leading slash and an array of
// generator name and arguments. In braces, {"randomRange", 0, 100} becomes a JSON array, since
// only a list made of name and value pairs becomes an object.
json Table(const json& members) { return {{"dynamicProperties", members}}; }

TEST(DynamicPropertiesTest, DefaultTablesPerProductAndBuild) {
    struct Case {
        const char* product;
        const char* build;
        std::size_t members;      // 0: no table written
        std::vector<const char*> some;
        std::vector<const char*> none;
    };
    const Case cases[] = {
        {"kbr5", "manufacturing", 2, {"/coreMaxTemperature", "/coreTemperature"}, {"/rt60"}},
        {"kbr5", "release", 12, {"/ambientLightSensor", "/roomTemperature", "/locationInformation/p"}, {}},
        {"kbr6", "manufacturing", 8, {"/rt60", "/locationInformation/x"}, {"/coreTemperature"}},
        {"dual-kbr", "development", 8, {"/signalToNoiseRatio"}, {}},
        {"kbr7", "release", 27, {"/voiceAmpRmsLevel", "/locationInfoTdoa/d", "/locationInfoext/f"}, {"/gpioStatus"}},
        {"kbr8", "manufacturing", 13, {"/gpioStatus", "/poe1Status", "/testEmmcChip1"}, {"/rt60"}},
        {"QMX_SystemHub", "release", 17, {"/locationInfoext/f"}, {"/locationInfoext/d", "/locationInfoTdoa/x"}},
        {"QMX_SystemHub", "manufacturing", 40, {"/poeGigabitRegister6", "/poeRunctrl"}, {"/accelState"}},
        {"QMX_AudioBar", "manufacturing", 47, {"/accelState", "/ampVoltage", "/playSweep"}, {}},
        {"QMX_MicPod", "development", 17, {"/rt60"}, {"/accelState"}},
        {"rk47", "release", 0, {}, {}},
        {"generic-uvc", "release", 0, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.product) + " " + c.build);
        json document = {{"buildType", c.build}};
        // The build type is read from the document and not passed, so "buildType" has to be set
        // before this call.
        MakeDynamicProperties(c.product, document);
        if (c.members == 0) {
            // Products without generated properties must get no table at all, not an empty one.
            EXPECT_FALSE(document.contains("dynamicProperties"));
            continue;
        }
        EXPECT_EQ(document["dynamicProperties"].size(), c.members);
        for (const char* name : c.some) {
            EXPECT_TRUE(document["dynamicProperties"].contains(name)) << name;
        }
        for (const char* name : c.none) {
            EXPECT_FALSE(document["dynamicProperties"].contains(name)) << name;
        }
    }
    json document = {{"buildType", "release"}};
    MakeDynamicProperties("kbr7", document);
    EXPECT_EQ(document["dynamicProperties"]["/locationInfoext/r"], json({"unsignedRandomRange", 0, 4294967295U}));
    // The generator's name, the count and twenty levels make 22 entries.
    EXPECT_EQ(document["dynamicProperties"]["/voiceAmpRmsLevel"].size(), 22U);
    // A build type that is no text raises the JSON error; it is not treated as an unknown build.
    json wrong = {{"buildType", 3}};
    EXPECT_THROW(MakeDynamicProperties("kbr7", wrong), json::exception);
}

// A name is dynamic when a table member ends with it: "60" and "rt60" both fit "/rt60", "rt" does
// not. Location names are an exception, as "locationInfoext" is accepted for a table that only has
// "/locationInformation/x".
TEST(DynamicPropertiesTest, NamesMatchAsSuffixesOfTheTableMembers) {
    const json rt60 = Table({{"/rt60", {"randomRange", 0, 100}}});
    const json location = Table({{"/locationInformation/x", {"randomRange", 0, 1}}});
    const struct {
        const char* name;
        // A reference is enough for the shared tables, and the temporary object in the last case
        // lives as long as the array because it is bound in the braces.
        const json& document;
        bool dynamic;
    } cases[] = {
        {"rt60", rt60, true},        {"rt", rt60, false},
        {"60", rt60, true},          {"rt600", rt60, false},
        {"locationInfoext", location, true},  {"locationInformation", location, true},
        {"x", location, true},       {"y", location, false},
        {"rt60", json::object(), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsDynamicProperty(c.name, c.document), c.dynamic) << c.name;
    }
    // A table that is not an object counts as having no members and raises no error.
    EXPECT_FALSE(IsDynamicProperty("rt60", Table("text")));
}

TEST(DynamicPropertiesTest, ValuesAreDrawnInRangeAndLaidOutByName) {
    struct Case {
        const char* name;
        json rule;
        std::size_t size;
        int width;  // of the big-endian value at the end, 0 for none
        std::int32_t low, high;
        // Whether the drawn number stays in the state under the property's name. Reading such a
        // property changes the document, so the evaluation takes it as non-const.
        bool stored;
    };
    const Case cases[] = {
        {"rt60", {"randomRange", 0, 100}, 2, 2, 0, 100, true},
        {"echoAttenuationLevel", {"randomRange", -30, 70}, 2, 2, -30, 70, true},
        {"coreTemperature", {"randomRange", 64, 72}, 4, 4, 64, 72, true},
        {"upTime", {"unsignedRandomRange", 5, 9}, 4, 4, 5, 9, true},
        {"roomTemperature", {"randomRange", 64, 72}, 1, 1, 64, 72, false},
        {"gpioStatus", {"randomByte", 0, 1}, 1, 1, 0, 1, false},
        {"ampVoltage", {"randomByte", 10, 100}, 1, 1, 10, 100, false},
        {"poeGlobalStatus", {"randomBytes", 7, 3, 4}, 7, 1, 3, 4, false},
        {"poeVoltage0", {"randomBytes", 0, 0, 255}, 0, 0, 0, 0, false},
        {"gpioFlag", {"randomBoolean"}, 1, 1, 0, 1, false},
        {"other", {"unknownGenerator", 1, 2}, 0, 0, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Values are random, so one draw could easily miss a wrong bound. The document is built
        // anew in each round to keep a value stored by one draw away from the next.
        for (int round = 0; round < 50; ++round) {
            json document = Table({{std::string("/") + c.name, c.rule}});
            const Bytes bytes = EvaluateMockProperty(c.name, document);
            ASSERT_EQ(bytes.size(), c.size);
            // Checks each value in the answer: "poeGlobalStatus" has seven values of one byte,
            // "coreTemperature" one of four. The test of c.width ends the loop at once for empty
            // answers, where a step of 0 would never move on.
            for (std::size_t i = 0; i + (c.width ? c.width : 1) <= bytes.size() && c.width; i += c.width) {
                const auto value = c.width == 1 ? bytes[i] : BigEndian(bytes, i, c.width);
                EXPECT_GE(value, c.low);
                EXPECT_LE(value, c.high);
                if (c.stored) {
                    EXPECT_EQ(document["state"][c.name], value);
                }
            }
            if (!c.stored) {
                // contains comes first because operator[] on this non-const document would itself
                // create a missing "state".
                EXPECT_FALSE(document.contains("state") && document["state"].contains(c.name));
            }
        }
    }

    // Equal bounds fix the drawn value, here 171 or 0xab. This property leaves a hex text in the
    // state instead of a number.
    json power = Table({{"/poe0Status", {"randomBytes", 3, 171, 171}}});
    EXPECT_EQ(EvaluateMockProperty("poe0Status", power), Bytes({0xab, 0xab, 0xab}));
    EXPECT_EQ(power["state"]["poe0Status"], "0xab, 0xab, 0xab");
    json empty = Table({{"/poe1Status", {"randomBytes", 0, 1, 1}}});
    EXPECT_TRUE(EvaluateMockProperty("poe1Status", empty).empty());
    // Zero bytes still leave a trace, the text "0" and not an empty one.
    EXPECT_EQ(empty["state"]["poe1Status"], "0");

    // Without a table the answer is two zero bytes. The read also leaves marks in the document: a
    // null "dynamicProperties" and a stored 0.
    json bare = json::object();
    EXPECT_EQ(EvaluateMockProperty("rt60", bare), Bytes({0, 0}));
    EXPECT_EQ(bare, json({{"dynamicProperties", nullptr}, {"state", {{"rt60", 0}}}}));
}

// The state holds the index of the next value, and -1 once a sequence is over. From 0, the values
// 1, 128, 6 come out while the index goes to 1, 2 and -1; later reads give 0 and stay at -1.
TEST(DynamicPropertiesTest, SequencesStepThroughTheirValuesAndLeaveTheirPosition) {
    struct Step {
        Bytes bytes;
        json position;
    };
    struct Case {
        const char* name;
        // Generator name, number of values, then the values. Words and double words are sent high
        // byte first: 32768 is 80 00, and 65538 is 00 01 00 02.
        json rule;
        // An absent position counts as finished for "testEeprom", but "voiceAmpRmsLevel" starts at
        // its first value and wraps to 0 after the last. An index of 25 with two values also
        // starts over. A fraction, or a count of zero or less, gives a zero and -1.
        json start;  // "state".<name> before the first read; null: absent
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"testEeprom", {"byteSequence", 3, 1, 128, 6}, 0,
         {{{0x01}, 1}, {{0x80}, 2}, {{0x06}, -1}, {{0x00}, -1}}},
        {"testEeprom", {"byteSequence", 3, 1, 128, 6}, nullptr, {{{0x00}, -1}, {{0x00}, -1}}},
        {"testEmmc", {"wordSequence", 3, 1, 32768, 4096}, 1, {{{0x80, 0x00}, 2}, {{0x10, 0x00}, -1}}},
        {"upTimer", {"dwordSequence", 1, 65538}, 0, {{{0, 1, 0, 2}, -1}}},
        {"captureSweep", {"byteSequence", 3, 1, 128, 6}, "0", {{{0x00}, -1}}},
        {"voiceAmpRmsLevel", {"byteSequence", 2, 7, 9}, nullptr,
         {{{7}, 1}, {{9}, 0}, {{7}, 1}}},
        {"voiceAmpRmsLevel", {"byteSequence", 2, 7, 9}, 25, {{{7}, 1}}},
        {"voiceAmpRmsLevel", {"byteSequence", 2, 7, 9}, 1.5, {{{0}, -1}}},
        {"voiceAmpRmsLevel", {"byteSequence", 0}, nullptr, {{{0}, -1}, {{0}, -1}}},
        {"voiceAmpRmsLevel", {"byteSequence", -3}, nullptr, {{{0}, -1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.rule.dump() + " from " + c.start.dump());
        json document = Table({{std::string("/") + c.name, c.rule}});
        if (!c.start.is_null()) {
            document["state"][c.name] = c.start;
        }
        // The steps share one document, because each read continues from the position the last one
        // stored. Their order in the table therefore matters.
        for (const auto& step : c.steps) {
            EXPECT_EQ(EvaluateMockProperty(c.name, document), step.bytes);
            EXPECT_EQ(document["state"][c.name], step.position);
        }
    }

    // The default level sequence cycles through 1..20 for ever.
    json document = {{"buildType", "release"}};
    MakeDynamicProperties("kbr7", document);
    // The second round shows the wrap from 20 back to 1.
    for (int round = 0; round < 2; ++round) {
        for (std::uint8_t level = 1; level <= 20; ++level) {
            // Stops at the first wrong level, since the ones after it would be shifted as well.
            // The braces make a vector of one byte; without them the level would be its length.
            ASSERT_EQ(EvaluateMockProperty("voiceAmpRmsLevel", document), Bytes({level}));
        }
    }
}

TEST(DynamicPropertiesTest, LocationsTakeStoredMembersOverGeneratedOnes) {
    json table = Table({{"/locationInformation/x", {"randomRange", 9, 9}},
                        {"/locationInformation/y", {"randomRange", -2, -2}},
                        {"/locationInformation/z", {"randomRange", 3, 3}},
                        {"/locationInformation/p", {"randomRange", -1, -1}}});
    // The stored 5 has to win over the generator, which could only give 9.
    table["state"]["locationInformation"] = {{"x", 5}};
    Bytes bytes = EvaluateMockProperty("locationInformation", table);
    // Four values of four bytes in the order x, y, z, p, each with its low byte first.
    ASSERT_EQ(bytes.size(), 16U);
    EXPECT_EQ(LittleEndian(bytes, 0), 5);
    EXPECT_EQ(LittleEndian(bytes, 4), -2);
    EXPECT_EQ(LittleEndian(bytes, 8), 3);
    EXPECT_EQ(LittleEndian(bytes, 12), -1);
    // Generated location members are not written back, so the state still has only the stored "x"
    // and the others are drawn again at the next read.
    EXPECT_EQ(table["state"]["locationInformation"], json({{"x", 5}}));

    // The extended form: five big-endian values and the flag word; a flag is set only by exactly 1.
    struct Flags {
        json n, f, d, stored;
        std::uint16_t word;
    };
    // In the first row n and d together give 0x0012, in the second f alone gives 0x0001, and the
    // twos in the third set nothing. The last row has all three at 0, so its bits come from the
    // stored members.
    const Flags flags[] = {
        {1, 0, 1, json::object(), 0x0012},
        {0, 1, 0, json::object(), 0x0001},
        {2, 2, 2, json::object(), 0x0000},
        {0, 0, 0, {{"bp_speaker", 1}, {"bp_voice_amp_signal", "1"}, {"bp_noise", 2}}, 0x000C},
    };
    for (const auto& f : flags) {
        json document = Table({{"/locationInfoext/x", {"randomRange", -4, -4}},
                               {"/locationInfoext/r", {"unsignedRandomRange", 4294967295U, 4294967295U}},
                               {"/locationInfoext/s", {"randomRange", 7, 7}},
                               {"/locationInfoext/n", {"randomRange", f.n, f.n}},
                               {"/locationInfoext/f", {"randomRange", f.f, f.f}},
                               {"/locationInfoext/d", {"randomRange", f.d, f.d}}});
        document["state"]["locationInfoext"] = f.stored;
        bytes = EvaluateMockProperty("locationInfoext", document);
        ASSERT_EQ(bytes.size(), 22U);
        EXPECT_EQ(BigEndian(bytes, 0, 4), -4);
        // None of the table's generators feeds this value, so it is 0 and still takes up its four
        // bytes.
        EXPECT_EQ(BigEndian(bytes, 4, 4), 0);
        EXPECT_EQ(BigEndian(bytes, 12, 4), 7);
        // The generator for "r" fills the last value. 4294967295 has all 32 bits set and reads as
        // -1 when signed.
        EXPECT_EQ(BigEndian(bytes, 16, 4), -1);
        EXPECT_EQ((bytes[20] << 8) | bytes[21], f.word) << f.stored.dump();
    }

    // Unsigned draws over the whole range, and a location form without generators.
    json tdoa = Table({{"/locationInfoTdoa/s", {"unsignedRandomRange", 0, 4294967295U}}});
    // The table has a generator for "s", but this form doesn't carry it: all sixteen bytes stay 0.
    EXPECT_EQ(EvaluateMockProperty("locationInfoTdoa", tdoa), Bytes(16, 0));
    std::set<bool> highBit;
    // The upper bound -1 has the same 32 bits as 4294967295, so 0 to -1 spans all values instead
    // of being an empty range.
    json wide = Table({{"/locationInformation/p", {"randomRange", 0, -1}}});
    for (int i = 0; i < 64; ++i) {
        // Byte 15 is the highest byte of "p", so 0x80 is its top bit. Both outcomes must turn up
        // within 64 draws, which an even draw misses with a chance of about 1 in 2^63.
        highBit.insert((EvaluateMockProperty("locationInformation", wide)[15] & 0x80) != 0);
    }
    EXPECT_EQ(highBit.size(), 2U);
}

TEST(DynamicPropertiesTest, MalformedRulesRaiseTheJsonError) {
    // Covers a rule that is no array, an empty one, a number in place of the name, a missing or
    // textual bound, too many bytes, a number beyond 32 bits, and a sequence that announces three
    // values but has one.
    const json rules[] = {
        "randomRange", json::object(), json::array(), json::array({1, 2}), json::array({"randomRange", 1}),
        json::array({"randomRange", "1", 2}), json::array({"randomBytes", 1461, 0, 255}),
        json::array({"randomRange", 1e12, 2}), json::array({"byteSequence", 3, 1}),
    };
    for (const auto& rule : rules) {
        json document = Table({{"/rt60", rule}});
        // Needed for the short sequence: position 2 lies within its announced count of 3 but past
        // its only value, so the read has to look for a missing entry.
        document["state"]["rt60"] = 2;
        EXPECT_THROW(EvaluateMockProperty("rt60", document), json::exception) << rule.dump();
    }
    // Not all odd arguments are errors: true counts as 1 and 2.9 is cut to 2, so the draw lies
    // between 1 and 2.
    json accepted = Table({{"/rt60", {"randomRange", true, 2.9}}});
    const Bytes bytes = EvaluateMockProperty("rt60", accepted);
    EXPECT_GE(BigEndian(bytes, 0, 2), 1);
    EXPECT_LE(BigEndian(bytes, 0, 2), 2);
    // 1460 bytes is the largest count accepted; 1461 is among the refused rules above.
    json full = Table({{"/poeStatus0", {"randomBytes", 1460, 0, 255}}});
    EXPECT_EQ(EvaluateMockProperty("poeStatus0", full).size(), 1460U);
}

}  // namespace
}  // namespace zelkor::mock
