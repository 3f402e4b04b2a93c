// Feeds arbitrary bytes to the configuration reply reader and judges whatever it reads against
// a read request and a write request.

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "protocol/ConfigurationPacket.h"

using zelkor::Bytes;
using zelkor::MakeSharedBytes;
using zelkor::protocol::configuration::Packet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::shared_ptr<Packet> reply;
    try {
        reply = Packet::FromBytes(MakeSharedBytes(Bytes(data, data + size)));
    } catch (const std::out_of_range&) {
        return 0;
    }
    static const auto read =
        Packet::MakeRequest(1, 5, 0, 1, 7, 0x12, nullptr, "speaker_volume", {});
    static const auto write =
        Packet::MakeRequest(1, 5, 0, 1, 7, 0x12, MakeSharedBytes({0x2A}), "bar_1_info", {});
    auto first = read->ParseReply(reply);
    auto second = write->ParseReply(reply);
    // Every result is either accepted or rejected, never both.
    if (first.success == first.error || second.success == second.error) {
        __builtin_trap();
    }
    return 0;
}
