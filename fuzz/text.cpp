// UTF-8 to wide text and back on arbitrary bytes: never fails, and what comes back is stable.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Utilities/Text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::wstring wide = zelkor::utilities::Utf8ToUtf16(input);
    const std::string back = zelkor::utilities::Utf16ToUtf8(wide);
    // The round trip of the converted text is stable: converting it again changes nothing.
    if (zelkor::utilities::Utf16ToUtf8(zelkor::utilities::Utf8ToUtf16(back)) != back) {
        std::abort();
    }
    return 0;
}
