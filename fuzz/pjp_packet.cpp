// Feeds arbitrary bytes to the PJP reader, touches every section it found and runs the three
// reply checks on the result.

#include <cstddef>
#include <cstdint>

#include "protocol/PjpPacket.h"

using zelkor::Bytes;
using zelkor::MakeSharedBytes;
using zelkor::protocol::ByteView;
using zelkor::protocol::pjp::Packet;

namespace {

// Reads the view two ways: the whole copy from ToBytes, then Get at the first and last index. On
// an empty view both indexes lie outside it, so Get is exercised out of range too.
std::size_t Touch(const ByteView& view) {
    std::size_t sum = 0;
    for (std::uint8_t byte : view.ToBytes()) {
        sum += byte;
    }
    return sum + view.Get(0) + view.Get(view.Size() - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto packet = Packet::FromBytes(MakeSharedBytes(Bytes(data, data + size)));
    if (packet->Length() > size) {
        __builtin_trap();
    }
    // Volatile makes each store to the sum observable, so the compiler cannot drop the reads that
    // feed it.
    volatile std::size_t sum = 0;
    sum = sum + Touch(packet->Header()) + Touch(packet->MessageCount()) +
          Touch(packet->BlockHeader()) + Touch(packet->BlockPayload()) +
          Touch(packet->OptionSection()) + Touch(packet->ByteSection()) + Touch(packet->Trailer());
    for (const auto& message : packet->TaggedMessages()) {
        sum = sum + Touch(message.View()) + Touch(message.Payload());
    }
    for (const auto& view : packet->BlockFields()) {
        sum = sum + Touch(view);
    }
    for (const auto& view : packet->OptionFields()) {
        sum = sum + Touch(view);
    }
    for (const auto& view : packet->ByteFields()) {
        sum = sum + Touch(view);
    }

    // Both requests are static: built on the first input, then reused to judge the reply of every
    // later one.
    static const auto tagged =
        Packet::MakeTagged(64, 0, 5, 0, 0x12, 0x34, '?', 0, nullptr, "p", {}, false);
    static const std::uint16_t stream = 0xAD2E;
    static const auto block = Packet::MakeBlockTransfer(
        64, 0, 5, 0, zelkor::protocol::pjp::kBlockTransferXfer, 3, 0, true, &stream, nullptr,
        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "bt", false, false);
    // The braced list is built first, so all four checks run before the loop body. A result may
    // report success, an error or neither, but not both.
    for (const auto& result : {tagged->ParseReply(packet), block->ParseReply(packet),
                               packet->CheckBlockTransferReply(), packet->CheckTaggedReply()}) {
        if (result.success && result.error) {
            __builtin_trap();
        }
    }
    return 0;
}
