// Bounded inflate of arbitrary bytes: either a result or std::runtime_error, never a crash, and
// the reported length always equals the output's length.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "Utilities/Checksum.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A small limit keeps every run cheap; bombs are refused by the limit.
    constexpr std::uint64_t kLimit = 1 << 20;
    std::string output;
    std::uint64_t produced = 0;
    try {
        zelkor::utilities::InflateToString(kLimit, output, data, size, produced);
    } catch (const std::runtime_error&) {
        return 0;
    }
    if (produced != output.size() || produced > kLimit) {
        std::abort();
    }
    return 0;
}
