// Mock-server command replies: classification and value extraction must never read past the
// reply, whatever its lengths announce.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Utilities/MockSession.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelkor::utilities::socket_library;
    // An exact-size heap copy, so that any read past the end is caught.
    const std::vector<std::uint8_t> reply(data, data + size);
    std::vector<std::uint8_t> value{0xEE};
    const std::uint8_t status = ParseMockCommandReply(reply, value);
    const unsigned c = size > 0 ? (reply[0] & 0x7Fu) : 0u;
    const bool valueReply = c <= 31 || (c >= 65 && c <= 79);
    if (status == kMockStatusSuccess && valueReply) {
        if (size < 6) {
            std::abort();
        }
        const std::uint64_t length = (std::uint64_t{reply[2]} << 24) |
                                     (std::uint64_t{reply[3]} << 16) |
                                     (std::uint64_t{reply[4]} << 8) | reply[5];
        if (value.size() != length || length + 6 > size) {
            std::abort();
        }
    }
    return 0;
}
