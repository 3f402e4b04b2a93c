/*
 * Converts between UTF-8 and wide text one code point at a time. Utf8ToUtf16 decodes and checks
 * each sequence and hands the result to AppendWide; Utf16ToUtf8 joins surrogate pairs where
 * wchar_t is 16-bit and leaves encoding to AppendUtf8. Both replace what they cannot decode and
 * carry on.
 */
#include "Utilities/Text.h"

#include <cstdint>

namespace zelkor::utilities {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsSurrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDFFF;
}

// Chooses one to four bytes by the size of the code point. U+20AC is below 0x10000 and becomes E2
// 82 AC; an unpaired surrogate becomes EF BF BD.
void AppendUtf8(std::string& out, char32_t c) {
    if (c > 0x10FFFF || IsSurrogate(c)) {
        c = kReplacement;
    }
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

void AppendWide(std::wstring& out, char32_t c) {
    if constexpr (sizeof(wchar_t) >= 4) {
        out.push_back(static_cast<wchar_t>(c));
    } else {
        if (c >= 0x10000) {
            // Splits the code point into a surrogate pair: U+1F600 less 0x10000 is 0xF600, which
            // gives D83D and DE00.
            c -= 0x10000;
            out.push_back(static_cast<wchar_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<wchar_t>(c));
        }
    }
}

}  // namespace

std::wstring Utf8ToUtf16(const std::string& text) {
    std::wstring out;
    if (text.empty()) {
        return out;
    }
    // Enough for the whole result, as no input byte yields more than one wide unit.
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t b = p[i];
        if (b < 0x80) {
            AppendWide(out, b);
            ++i;
            continue;
        }
        std::size_t len = 0;
        char32_t c = 0;
        char32_t min = 0;
        if ((b & 0xE0) == 0xC0) {
            // min is the smallest value that needs this length. C0 AF decodes to 0x2F, below 0x80,
            // and is refused as overlong.
            len = 2, c = b & 0x1F, min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3, c = b & 0x0F, min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4, c = b & 0x07, min = 0x10000;
        } else {
            AppendWide(out, kReplacement);
            ++i;
            continue;
        }
        std::size_t k = 1;
        // Stops at the first byte that is not a continuation, leaving it to be decoded by itself:
        // E2 82 41 gives one U+FFFD and then "A".
        for (; k < len && i + k < n && (p[i + k] & 0xC0) == 0x80; ++k) {
            c = (c << 6) | (p[i + k] & 0x3F);
        }
        if (k < len || c < min || c > 0x10FFFF || IsSurrogate(c)) {
            // A truncated or overlong sequence: one replacement for the bytes consumed.
            AppendWide(out, kReplacement);
            i += k;
            continue;
        }
        AppendWide(out, c);
        i += len;
    }
    return out;
}

std::string Utf16ToUtf8(const std::wstring& text) {
    std::string out;
    if (text.empty()) {
        return out;
    }
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = static_cast<char32_t>(text[i]);
        if constexpr (sizeof(wchar_t) < 4) {
            c &= 0xFFFF;
            if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
                const char32_t low = static_cast<char32_t>(text[i + 1]) & 0xFFFF;
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. An unpaired half skips
                    // this and is replaced in AppendUtf8.
                    c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                    ++i;
                }
            }
        }
        AppendUtf8(out, c);
    }
    return out;
}

}  // namespace zelkor::utilities
