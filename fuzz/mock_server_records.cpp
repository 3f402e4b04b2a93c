// The mock-server client's extraction of device records and command replies: list, select and
// command replies fed piece by piece to the reply check, and whatever it accepts read out as the
// client reads it. The readers also take arbitrary bytes directly. Nothing may be read beyond
// the reply, and an accepted reply yields exactly what it announces.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Utilities/MockSession.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelkor::utilities::socket_library;
    using zelkor::Bytes;
    if (size < 2) {
        return 0;
    }
    const Bytes whole(data + 2, data + size);
    {
        std::vector<MockDeviceRecord> devices;
        MockDeviceRecord record;
        Bytes command;
        (void)ReadListedDevices(whole, devices);
        (void)ReadSelectedDevice(whole, record);
        (void)ReadCommandReplyBytes(whole, command);
    }

    // Byte 0: which reply (list, select or command); byte 1: the piece length; the rest: the
    // reply. The server id is all zero, so zero ids in the input pass.
    const int kind = data[0] % 3;
    MockSessionState session(1);
    session.serverId = {};
    session.state = kind == 2 ? MockSessionState::kStateDeviceSelected
                              : MockSessionState::kStateSessionOpen;
    session.lastRequestType =
        kind == 0 ? MockSessionState::kTypeListDevices : MockSessionState::kTypeSelectDevice;
    const std::size_t piece = data[1] == 0 ? 1 : data[1];
    for (std::size_t offset = 2; offset < size;) {
        const std::size_t n = piece < size - offset ? piece : size - offset;
        auto message = MakeSocketMessage(0, 0);
        message->data->assign(data + offset, data + offset + n);
        offset += n;
        const int result = session.OnReply(message);
        if (result == MockSessionState::kComplete) {
            const Bytes& reply = *session.replyBuffer->data;
            const std::uint32_t type = ReadU32Le(reply, 28);
            if (kind == 0) {
                std::vector<MockDeviceRecord> devices;
                if (!ReadListedDevices(reply, devices) || devices.size() != ReadU32Le(reply, 32)) {
                    std::abort();
                }
            } else if (kind == 1) {
                MockDeviceRecord record;
                if (!ReadSelectedDevice(reply, record)) {
                    std::abort();
                }
            } else if (type == MockSessionState::kTypeCommand) {
                Bytes command;
                if (!ReadCommandReplyBytes(reply, command) ||
                    command.size() != ReadU32Le(reply, 32)) {
                    std::abort();
                }
            }
        }
        if (result != MockSessionState::kIncomplete) {
            break;
        }
    }
    return 0;
}
