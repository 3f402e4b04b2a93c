// Feeds arbitrary bytes to the file-transfer, firmware-load and firmware-version readers and
// judges what they read against requests of every kind.

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <stdexcept>

#include "protocol/FileTransferPacket.h"
#include "protocol/FirmwarePackets.h"

using zelkor::Bytes;
using zelkor::MakeSharedBytes;
namespace file_transfer = zelkor::protocol::file_transfer;
namespace firmware_load = zelkor::protocol::firmware_load;
namespace firmware_version = zelkor::protocol::firmware_version;

// libFuzzer calls this once, before the first input; with failbit set, later insertions into
// std::cout write nothing.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The file-transfer reader reports refused payloads on standard output.
    std::cout.setstate(std::ios::failbit);
    return 0;
}

// Each throwing reader has its own try block, so an out_of_range from one does not keep the next
// from seeing the same bytes. Any other exception escapes and ends the run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto bytes = MakeSharedBytes(Bytes(data, data + size));

    try {
        auto reply = file_transfer::Packet::FromBytes(bytes);
        if (reply->Payload()->size() > size) {
            __builtin_trap();
        }
        // Four kinds times seven commands: one reply is judged against 28 requests.
        for (std::uint8_t kind = 0; kind < 4; ++kind) {
            for (std::uint16_t command : {0x0000, 0x0100, 0x0200, 0x0400, 0x0500, 0x0700, 0x0800}) {
                file_transfer::Packet request(kind, command, 0x0A02, 0, nullptr);
                auto result = request.ParseReply(reply);
                if (result.success && result.error) {
                    __builtin_trap();
                }
            }
        }
    } catch (const std::out_of_range&) {
    }

    try {
        // The parity of the input size picks the flag, so both values get covered without spending
        // an input byte on it.
        firmware_load::CommandPacket command(bytes, (size & 1) != 0);
        if (command.Payload()->size() > size) {
            __builtin_trap();
        }
    } catch (const std::out_of_range&) {
    }

    try {
        auto reply = firmware_load::ReplyPacket::FromBytes(bytes);
        for (std::uint16_t code : {0x0000, 0x0100, 0x0200, 0x0500, 0x0300}) {
            // Only the high byte of the code enters the six-byte request: 0x0500 gives 1, 5, 0, 0,
            // 0, 0.
            firmware_load::CommandPacket request(
                MakeSharedBytes({1, static_cast<std::uint8_t>(code >> 8), 0, 0, 0, 0}), false);
            request.ParseReply(reply);
        }
        reply->ParseReply(reply);
    } catch (const std::out_of_range&) {
    }

    // No try block here: this reader must accept every input, and even a request made from null
    // must hand back a payload of the full input size.
    auto version = firmware_version::Packet::FromBytes(bytes);
    auto request = firmware_version::Packet::FromBytes(nullptr);
    if (request->ParseReply(version).payload.size() != size) {
        __builtin_trap();
    }
    return 0;
}
