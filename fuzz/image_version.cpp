// The image-version reader and the image check of every product kind over arbitrary bytes: the
// version is always three decimal numbers joined by ".", and nothing reads past the image.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "firmware/LoadAgent.h"

using zelkor::Bytes;
using zelkor::MakeSharedBytes;
using zelkor::device::firmware::LoadAgent;

namespace {

// "A.B.C", each a decimal number that may be negative.
bool IsVersionText(const std::string& text) {
    int numbers = 0;
    std::size_t i = 0;
    while (i <= text.size()) {
        if (i < text.size() && text[i] == '-') {
            ++i;
        }
        const std::size_t digits = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            ++i;
        }
        if (i == digits) {
            return false;
        }
        ++numbers;
        if (i == text.size()) {
            break;
        }
        if (text[i] != '.') {
            return false;
        }
        ++i;
    }
    return numbers == 3;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto agents = [] {
        std::vector<std::unique_ptr<LoadAgent>> all;
        for (int kind = 0; kind <= 8; ++kind) {
            all.push_back(std::make_unique<LoadAgent>(kind, L"fuzz"));
        }
        return all;
    }();
    // An exact-size copy, so that the sanitizer sees any read past the image.
    const auto image = MakeSharedBytes(Bytes(data, data + size));
    if (!IsVersionText(LoadAgent::ReadImageVersion(image))) {
        __builtin_trap();
    }
    for (const auto& agent : agents) {
        const bool valid = agent->ValidateImage(image);
        if (valid && size <= 256) {
            __builtin_trap();
        }
    }
    return 0;
}
