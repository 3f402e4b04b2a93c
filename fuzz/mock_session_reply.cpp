// Mock-server session replies fed piece by piece to the reply check in every state: the check
// must never read past the collected reply, and a complete reply holds what the client then reads.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Utilities/MockSession.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelkor::utilities::socket_library;
    if (size < 2) {
        return 0;
    }
    // Byte 0: the state (low 3 bits) and the last request type; byte 1: the piece length; the
    // rest: the reply. Client and server ids are all zero, so zero ids in the input pass.
    MockSessionState session(1);
    session.state = data[0] % 5;
    session.lastRequestType = (data[0] >> 3) % 10;
    session.clientId = {};
    session.serverId = {};
    const std::size_t piece = data[1] == 0 ? 1 : data[1];
    std::size_t offset = 2;
    while (offset < size) {
        const std::size_t n = piece < size - offset ? piece : size - offset;
        auto message = MakeSocketMessage(0, 0);
        message->data->assign(data + offset, data + offset + n);
        offset += n;
        const std::uint32_t stateBefore = session.state;
        const int result = session.OnReply(message);
        if (result == 0 && stateBefore >= 1) {
            const auto& reply = *session.replyBuffer->data;
            const std::uint32_t type = ReadU32Le(reply, 28);
            const std::uint64_t count = ReadU32Le(reply, 32 < reply.size() - 3 ? 32 : 0);
            if (stateBefore == 2 && type == 1 && reply.size() < 36 + 181 * count) {
                std::abort();
            }
            if (stateBefore == 2 && type == 9 && reply.size() < 213) {
                std::abort();
            }
            if (stateBefore >= 3 && type == 1 && reply.size() < 36 + count) {
                std::abort();
            }
        }
        if (result != 1) {
            break;
        }
    }
    return 0;
}
