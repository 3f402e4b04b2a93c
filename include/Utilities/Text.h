#pragma once

#include <string>

namespace zelkor::utilities {

// UTF-8 <-> wide text. Wide text is UTF-32 where wchar_t is 32-bit (here) and UTF-16 where it is
// 16-bit. Invalid input never fails: invalid sequences become U+FFFD.
std::wstring Utf8ToUtf16(const std::string& text);
std::string Utf16ToUtf8(const std::wstring& text);

}  // namespace zelkor::utilities
