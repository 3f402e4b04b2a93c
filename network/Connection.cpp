#include "network/Connection.h"

#include <algorithm>

namespace zelkor::network::physical {

Connection::Connection(std::wstring identityName, std::int32_t connectionType)
    : identityName_(std::move(identityName)), connectionType_(connectionType) {}

Connection::~Connection() = default;

std::uint64_t Connection::ChannelCount() const {
    std::lock_guard<std::mutex> lock(channelsLock_);
    return channels_.size();
}

transport::ChannelList Connection::Channels() const {
    std::lock_guard<std::mutex> lock(channelsLock_);
    return channels_;
}

void Connection::RefreshChannels() {
    std::lock_guard<std::mutex> refresh(refreshLock_);
    {
        // Release the old channels first, so that a channel nobody else holds closes before it
        // is opened again.
        transport::ChannelList old;
        std::lock_guard<std::mutex> lock(channelsLock_);
        old.swap(channels_);
    }
    transport::ChannelList kept;
    for (transport::ChannelPtr& channel : GetChannels()) {
        const bool known = std::any_of(
            kept.begin(), kept.end(),
            [&](const transport::ChannelPtr& held) { return held.get() == channel.get(); });
        if (!known) {
            kept.push_back(std::move(channel));
        }
    }
    std::lock_guard<std::mutex> lock(channelsLock_);
    channels_ = std::move(kept);
}

SPIConnection::SPIConnection(std::wstring identityName, transport::ChannelList channels)
    : Connection(std::move(identityName), kConnectionSpi), given_(std::move(channels)) {
    RefreshChannels();
}

transport::ChannelList SPIConnection::GetChannels() {
    return given_;
}

}  // namespace zelkor::network::physical
