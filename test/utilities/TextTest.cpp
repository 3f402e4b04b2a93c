#include <gtest/gtest.h>

#include <string>

#include "Utilities/Text.h"

namespace {

using zelkor::utilities::Utf16ToUtf8;
using zelkor::utilities::Utf8ToUtf16;

TEST(Text, RoundTripsIncludingCharactersOutsideTheBasicPlane) {
    const std::string texts[] = {
        "",
        "plain ASCII",
        "\xC3\xA9t\xC3\xA9",                      // été: two-byte sequences
        "\xE2\x82\xAC 100",                       // euro sign: three bytes
        "\xF0\x9F\x8E\xA4 mic \xF0\x9D\x84\x9E",  // U+1F3A4, U+1D11E: four bytes
        "\xF4\x8F\xBF\xBF",                       // U+10FFFF, the last code point
    };
    for (const auto& text : texts) {
        EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(text)), text);
    }
    const std::wstring wide = Utf8ToUtf16("\xF0\x9F\x8E\xA4");
    if constexpr (sizeof(wchar_t) >= 4) {
        ASSERT_EQ(wide.size(), 1u);
        EXPECT_EQ(static_cast<char32_t>(wide[0]), U'\U0001F3A4');
    } else {
        ASSERT_EQ(wide.size(), 2u);
        EXPECT_EQ(static_cast<char16_t>(wide[0]), 0xD83C);
        EXPECT_EQ(static_cast<char16_t>(wide[1]), 0xDFA4);
    }
    EXPECT_EQ(Utf16ToUtf8(L"\u00e9"), "\xC3\xA9");
}

// Invalid input never fails: every bad sequence becomes U+FFFD and the valid text around it stays.
TEST(Text, InvalidSequencesBecomeReplacementCharacters) {
    const std::wstring kFffd(1, static_cast<wchar_t>(0xFFFD));
    struct Case {
        std::string input;
        std::wstring expected;
    };
    const Case cases[] = {
        {"a\x80z", L"a" + kFffd + L"z"},      // stray continuation byte
        {"a\xC3", L"a" + kFffd},              // truncated at the end
        {"a\xE2\x82z", L"a" + kFffd + L"z"},  // truncated in the middle
        {"\xC0\xAF", kFffd},                  // overlong "/"
        {"\xED\xA0\x80", kFffd},              // encoded surrogate
        {"\xF4\x90\x80\x80", kFffd},          // beyond U+10FFFF
        {"\xFF"
         "a",
         kFffd + L"a"},  // byte that starts nothing
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utf8ToUtf16(c.input), c.expected) << "input size " << c.input.size();
    }
    // Wide text that is not a valid code point becomes U+FFFD in UTF-8.
    const std::wstring lone(1, static_cast<wchar_t>(0xD800));
    EXPECT_EQ(Utf16ToUtf8(L"x" + lone + L"y"), "x\xEF\xBF\xBDy");
}

}  // namespace
