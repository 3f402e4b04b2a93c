/*
 * Supplies the behaviour of a channel without a bus: Write drops its frame and Read returns at
 * once.
 */
#include "network/SpiChannel.h"

namespace zelkor::network::transport {

SPIChannel::SPIChannel(std::wstring name, std::int32_t mode)
    : Channel(std::move(name), kChannelSpi), mode_(mode) {}

SPIChannel::~SPIChannel() = default;

bool SPIChannel::Write(SharedBytes) {
    return false;
}

SharedBytes SPIChannel::Read() {
    return nullptr;
}

}  // namespace zelkor::network::transport
