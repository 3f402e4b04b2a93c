// Key paths over mock documents: the readers, the create walk, the resets, the name helpers and
// the text-to-integer rules they share.

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "Utilities/TextToInt.h"
#include "mock/MockPath.h"

namespace zelkor::mock {
namespace {

using nlohmann::json;

// The values sit on conversion edges: 4294967296 is 2^32, so its low 32 bits are all zero, and
// 4294967295 is one less, so they are all ones. "2147483648" is one past the largest int32, and
// "-2147483648" is exactly the smallest. The slash in "a/b" is part of one key.
const json kDocument = json::parse(R"({
  "state": {
    "null": null, "text": "hello", "digits": "42abc", "letters": "abc", "eleven": "12345678901",
    "spaced": "  -17", "five": 5, "big": 4294967296, "negative": -3, "max": 4294967295,
    "float": 3.7, "yes": true, "list": [1, 2], "object": {"a/b": {"c": "deep"}},
    "digitsOnly": "42", "tooBig": "2147483648", "lowest": "-2147483648"
  }
})");

// One path and the answers of the four readers; the rows fill it by position, so the order of the
// fields matters.
struct ReadCase {
    KeyPath path;
    // Follows the order of the JSON library's value types, where 5 is a negative integer, 6 a
    // non-negative one and 7 a float. A null value and a path that leads nowhere both give 0, so a
    // caller can't tell them apart here.
    int kind;
    std::string text;
    // A string gives its leading integer ("42abc" is 42), or 0 when it has none or is out of
    // range. A JSON integer keeps its low 32 bits instead: 4294967295 becomes -1 and 4294967296
    // becomes 0.
    std::int32_t int32;
    // Unlike the 32-bit reader, this one does not parse strings: "42" gives 0 here.
    std::int64_t int64;
};

TEST(MockPathTest, ReadersAnswerKindStringAndNumbersByTheDocumentsRules) {
    const ReadCase cases[] = {
        {{}, 1, "", 0, 0},
        {{"state"}, 1, "", 0, 0},
        {{"missing"}, 0, "", 0, 0},
        {{"state", "null"}, 0, "", 0, 0},
        {{"state", "text"}, 3, "hello", 0, 0},
        {{"state", "digits"}, 3, "42abc", 42, 0},
        {{"state", "letters"}, 3, "abc", 0, 0},
        {{"state", "eleven"}, 3, "12345678901", 0, 0},
        {{"state", "spaced"}, 3, "  -17", -17, 0},
        {{"state", "digitsOnly"}, 3, "42", 42, 0},
        {{"state", "tooBig"}, 3, "2147483648", 0, 0},
        {{"state", "lowest"}, 3, "-2147483648", std::numeric_limits<std::int32_t>::min(), 0},
        {{"state", "five"}, 6, "", 5, 5},
        {{"state", "negative"}, 5, "", -3, -3},
        {{"state", "big"}, 6, "", 0, 4294967296},
        {{"state", "max"}, 6, "", -1, 4294967295},
        {{"state", "float"}, 7, "", 0, 0},
        {{"state", "yes"}, 4, "", 0, 0},
        {{"state", "list"}, 2, "", 0, 0},
        {{"state", "object", "a/b", "c"}, 3, "deep", 0, 0},
        {{"state", "text", "below"}, 0, "", 0, 0},
        {{"state", "list", "0"}, 0, "", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(JoinMockPath(c.path));
        EXPECT_EQ(MockPathExists(c.path, kDocument), c.kind);
        EXPECT_EQ(GetMockString(c.path, kDocument), c.text);
        EXPECT_EQ(GetMockInt(c.path, kDocument), c.int32);
        EXPECT_EQ(GetMockInt64(c.path, kDocument), c.int64);
    }
    // The empty path names the root itself, so a root that is a string answers with its own kind.
    EXPECT_EQ(MockPathExists({}, json("text")), 3);
    // A default-made json is null, and a key below it counts as absent.
    EXPECT_EQ(MockPathExists({"a"}, json()), 0);
}

TEST(MockPathTest, CreateWalkStoresValuesAndKeepsWhatItCreatedBeforeAFailure) {
    struct Case {
        const char* name;
        json start;
        KeyPath path;
        json value;  // string or integer
        bool stored;
        // The whole document is compared, so a stray member left by the walk fails the row as
        // well.
        json after;
    };
    // In these braces a list of pairs that begin with strings becomes an object, while {1, 2} and
    // {1} become arrays.
    const Case cases[] = {
        {"creates objects", json::object(), {"state", "a", "b"}, "v", true,
         {{"state", {{"a", {{"b", "v"}}}}}}},
        {"replaces any kind", {{"state", {{"a", {1, 2}}}}}, {"state", "a"}, 7, true, {{"state", {{"a", 7}}}}},
        {"null becomes an object", {{"state", nullptr}}, {"state", "a"}, "v", true, {{"state", {{"a", "v"}}}}},
        {"number in the way", {{"state", {{"a", 7}}}}, {"state", "a", "b"}, "v", false, {{"state", {{"a", 7}}}}},
        {"partial creation stays", {{"x", 1}}, {"new", "x", "more"}, "v", true,
         {{"x", 1}, {"new", {{"x", {{"more", "v"}}}}}}},
        {"empty path replaces all", {{"x", 1}}, {}, "v", true, "v"},
        {"fails below a string", {{"made", "t"}}, {"made", "inner"}, 5, false, {{"made", "t"}}},
        {"fails below an array", {{"a", {{"b", {1}}}}}, {"a", "b", "c"}, 5, false, {{"a", {{"b", {1}}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The setter writes in place, so each row works on a copy of its start.
        json document = c.start;
        bool stored = false;
        // The value's JSON type picks the C++ type passed, so the rows cover both the text and the
        // 32-bit calls.
        if (c.value.is_string()) {
            stored = SetJsonValueAtPath(c.path, document, c.value.get<std::string>());
        } else {
            stored = SetJsonValueAtPath(c.path, document, c.value.get<std::int32_t>());
        }
        EXPECT_EQ(stored, c.stored);
        EXPECT_EQ(document, c.after);
    }

    json document = {{"a", "text"}};
    // 2^40 does not fit in 32 bits, so a value narrowed on its way in would show.
    EXPECT_TRUE(SetJsonValueAtPath({"b", "c", "a", "x"}, document, std::int64_t{1} << 40));
    EXPECT_EQ(document["b"]["c"]["a"]["x"], std::int64_t{1} << 40);
    // The walk may pass through objects, and through null or missing members that it turns into
    // objects, but a string stops it and must survive.
    EXPECT_FALSE(SetJsonValueAtPath({"a", "b"}, document, std::string("v")));
    EXPECT_EQ(document["a"], "text");
}

TEST(MockPathTest, ArrayElementsFollowTheIndexRules) {
    struct Case {
        const char* name;
        json start;
        std::int32_t index;
        KeyPath inner;
        bool stored;
        json array;  // the array member afterwards (null: the member must be unchanged from start)
    };
    // Two elements make 0 and 1 replace, 2 append, and 3 out of range. json::array states the type
    // outright instead of leaving it to the brace rules.
    const json two = {{"z", {{"points", json::array({{{"x", "0"}}, {{"x", "1"}}})}}}};
    const Case cases[] = {
        {"replaces inside element", two, 1, {"x"}, true, json::array({{{"x", "0"}}, {{"x", "v"}}})},
        {"appends at the size", two, 2, {"x"}, true,
         json::array({{{"x", "0"}}, {{"x", "1"}}, {{"x", "v"}}})},
        {"refuses past the size", two, 3, {"x"}, false, json::array({{{"x", "0"}}, {{"x", "1"}}})},
        {"refuses a negative index", two, -1, {"x"}, false, json::array({{{"x", "0"}}, {{"x", "1"}}})},
        {"creates the array", json::object(), 0, {"a", "b"}, true, json::array({{{"a", {{"b", "v"}}}}})},
        {"empty inner path stores the element", two, 0, {}, true, json::array({"v", {{"x", "1"}}})},
        {"string member fails", {{"z", {{"points", "text"}}}}, 0, {"x"}, false, "text"},
        {"object member fails", {{"z", {{"points", {{"k", 1}}}}}}, 0, {"x"}, false, {{"k", 1}}},
        {"created array stays after a refused index", json::object(), 1, {"x"}, false, json::array()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json document = c.start;
        EXPECT_EQ(SetJsonArrayElementAtPath({"z"}, "points", c.index, c.inner, document, "v"), c.stored);
        // operator[] adds an absent member as null, which differs from an empty array, so the last
        // row does prove that the array was created.
        EXPECT_EQ(document["z"]["points"], c.array);
    }
}

TEST(MockPathTest, ResetsCopyFromTheDefaults) {
    const json defaults = json::parse(R"({
      "state": {"usbSpeed": 3, "usbSpeedMode": 2, "name": "d"},
      "dynamicProperties": {"/locationInfoext/x": [1], "/locationInfoext/y": [2], "/rt60": [3]}
    })");
    json document = {{"state", {{"usbSpeed", 9}, {"other", "kept"}}}};
    // Only the named member is copied: "other" stays, and usbSpeedMode is not brought along from
    // the defaults.
    EXPECT_TRUE(ResetPathToDefault({"state", "usbSpeed"}, document, defaults));
    EXPECT_EQ(document["state"], json({{"usbSpeed", 3}, {"other", "kept"}}));

    json fresh = json::object();
    // A failed reset can still change the document: "state" exists in the defaults and is created,
    // though "missing" is not found below it. The next call fails at its first key and adds
    // nothing.
    EXPECT_FALSE(ResetPathToDefault({"state", "missing"}, fresh, defaults));
    EXPECT_EQ(fresh, json({{"state", json::object()}}));
    EXPECT_FALSE(ResetPathToDefault({"absent", "x"}, fresh, defaults));
    EXPECT_EQ(fresh, json({{"state", json::object()}}));

    json whole = {{"x", 1}};
    // With an empty path the defaults replace the whole document, including members they do not
    // have.
    EXPECT_TRUE(ResetPathToDefault({}, whole, defaults));
    EXPECT_EQ(whole, defaults);

    json blocked = {{"state", "text"}};
    EXPECT_FALSE(ResetPathToDefault({"state", "usbSpeed"}, blocked, defaults));
    EXPECT_EQ(blocked, json({{"state", "text"}}));

    json matching = {{"dynamicProperties", {{"/rt60", "mine"}, {"/own", 1}}}};
    // The text may match inside a name, as the names here begin with a slash. Members that don't
    // match keep their values, even "/rt60", which has a default.
    EXPECT_TRUE(ResetMatchingToDefaults({"dynamicProperties"}, "locationInfoext", matching, defaults));
    EXPECT_EQ(matching["dynamicProperties"],
              json({{"/rt60", "mine"}, {"/own", 1}, {"/locationInfoext/x", {1}}, {"/locationInfoext/y", {2}}}));
    // An empty text matches every name, so "/rt60" now loses "mine" to its default.
    EXPECT_TRUE(ResetMatchingToDefaults({"dynamicProperties"}, "", matching, defaults));
    EXPECT_EQ(matching["dynamicProperties"]["/rt60"], json({3}));
    // The defaults hold a number at this path, so there are no members to copy.
    EXPECT_FALSE(ResetMatchingToDefaults({"state", "usbSpeed"}, "", matching, defaults));
    EXPECT_FALSE(ResetMatchingToDefaults({"nothing"}, "", matching, defaults));
}

TEST(MockPathTest, NamesAndPathTexts) {
    // An underscore is dropped and the character after it is upper-cased, even if that is another
    // underscore. In "a___b" the first takes the second as it is, then the third raises the b,
    // giving "a_B"; in "a__b" nothing is left to raise the b.
    const std::pair<std::string, std::string> camel[] = {
        {"speaker_mute", "speakerMute"},
        {"voice_amplification_aux_in", "voiceAmplificationAuxIn"},
        {"QMX_AudioBar_0", "QMXAudioBar0"},
        {"a__b", "a_b"},
        {"x_", "x"},
        {"a___b", "a_B"},
        {"", ""},
        {"_", ""},
    };
    for (const auto& [name, key] : camel) {
        EXPECT_EQ(SnakeToCamelCase(name), key) << name;
    }
    // Empty parts are skipped, so different paths can join to the same text. A slash within a key
    // stays.
    const std::pair<KeyPath, std::string> joined[] = {
        {{"state", "usbSpeed"}, "state\\usbSpeed"},
        {{}, ""},
        {{"", "state", "", "x", ""}, "state\\x"},
        {{"a/b", "c"}, "a/b\\c"},
    };
    for (const auto& [path, text] : joined) {
        EXPECT_EQ(JoinMockPath(path), text);
    }
}

TEST(MockPathTest, TextToIntFollowsTheStandardRules) {
    struct Case {
        const char* text;
        // Base 0 lets the prefix decide: "0x20" is 2 * 16, "040" is 4 * 8, and "32" is decimal.
        int base;
        int value;  // when no error
        const char* error;
    };
    // Parsing stops at the first character that doesn't fit, so "0x" yields the 0 before the x.
    // Without a single digit, as in "-", it is an error.
    const Case cases[] = {
        {"42", 10, 42, nullptr},         {"  -7xyz", 10, -7, nullptr},
        {"+5", 10, 5, nullptr},          {"0x20", 0, 32, nullptr},
        {"040", 0, 32, nullptr},         {"32", 0, 32, nullptr},
        {"0x", 0, 0, nullptr},           {"2147483647", 10, 2147483647, nullptr},
        {"abc", 10, 0, "invalid stoi argument"},
        {"", 0, 0, "invalid stoi argument"},
        {"-", 10, 0, "invalid stoi argument"},
        {"2147483648", 10, 0, "stoi argument out of range"},
        {"99999999999999999999999", 10, 0, "stoi argument out of range"},
        {"0x100000000", 0, 0, "stoi argument out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.error == nullptr) {
            EXPECT_EQ(utilities::TextToInt(c.text, c.base), c.value);
            continue;
        }
        try {
            utilities::TextToInt(c.text, c.base);
            // Reached only when the call returns; it records the failure without throwing, so the
            // handler below does not see it.
            ADD_FAILURE() << "no error";
        } catch (const std::exception& error) {
            // Compares the characters of the message, not the pointers; the exception's exact type
            // is not checked.
            EXPECT_STREQ(error.what(), c.error);
        }
    }
}

}  // namespace
}  // namespace zelkor::mock
