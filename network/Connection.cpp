#include "network/Connection.h"

#include <algorithm>

namespace zelkor::network::physical {

Connection::Connection(std::wstring identityName, std::int32_t connectionType)
    : identityName_(std::move(identityName)), connectionType_(connectionType) {}

Connection::~Connection() = default;

std::uint64_t Connection::ChannelCount() const {
    return channels_.size();
}

void Connection::RefreshChannels() {
    channels_.clear();
    transport::ChannelList fresh = GetChannels();
    for (transport::ChannelPtr& channel : fresh) {
        const bool known = std::any_of(
            channels_.begin(), channels_.end(),
            [&](const transport::ChannelPtr& held) { return held.get() == channel.get(); });
        if (!known) {
            channels_.push_back(std::move(channel));
        }
    }
}

SPIConnection::SPIConnection(std::wstring identityName, transport::ChannelList channels)
    : Connection(std::move(identityName), kConnectionSpi), given_(std::move(channels)) {
    RefreshChannels();
}

transport::ChannelList SPIConnection::GetChannels() {
    return given_;
}

}  // namespace zelkor::network::physical
