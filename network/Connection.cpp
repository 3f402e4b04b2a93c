/*
 * Keeps a connection's channel list and holds back work until a rescan has published its events. A
 * refresh empties the list, enumerates through the subclass's GetChannels and then installs the
 * result, so a reader in between gets an empty list. A burst queues actions until Published runs
 * them. GetChannels and the actions are called without the mutex that guards the list concerned.
 */
#include "network/Connection.h"

#include <algorithm>
#include <exception>

#include "Utilities/Logging.h"

namespace zelkor::network::physical {

namespace {
std::atomic<std::uint64_t> nextSerial{0};
}  // namespace

// Serials start at 1, since fetch_add returns the value before the increment.
Connection::Connection(std::wstring identityName, std::int32_t connectionType)
    : identityName_(std::move(identityName)),
      connectionType_(connectionType),
      serial_(nextSerial.fetch_add(1, std::memory_order_relaxed) + 1) {}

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
    // Held for the whole rebuild and not recursive, so GetChannels must not refresh the same
    // connection.
    std::lock_guard<std::mutex> refresh(refreshLock_);
    {
        // Release the old channels first, so that a channel nobody else holds closes before it
        // is opened again.
        transport::ChannelList old;
        // Declared after `old`, so it unlocks first and the old channels are released without
        // channelsLock_ held.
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

void ConnectionBurst::WhenPublished(std::function<void()> action) {
    {
        // The test and the append share one lock, so no action is queued after Published has taken
        // the list.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!published_) {
            actions_.push_back(std::move(action));
            return;
        }
    }
    action();
}

void ConnectionBurst::Published() {
    std::vector<std::function<void()>> actions;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        published_ = true;
        actions.swap(actions_);
    }
    for (const auto& action : actions) {
        try {
            action();
        } catch (const std::exception& e) {
            utilities::logging::GlobalTraceAgent().Trace(utilities::logging::kTraceError,
                                                          utilities::logging::kCategoryBase, nullptr,
                                                          "Connection burst action failed: %s", e.what());
        } catch (...) {
            utilities::logging::GlobalTraceAgent().Trace(utilities::logging::kTraceError,
                                                          utilities::logging::kCategoryBase, nullptr,
                                                          "Connection burst action failed");
        }
    }
}

SPIConnection::SPIConnection(std::wstring identityName, transport::ChannelList channels)
    : Connection(std::move(identityName), kConnectionSpi), given_(std::move(channels)) {
    // given_ is already initialised, and the virtual call reaches this class's GetChannels.
    RefreshChannels();
}

// given_ keeps its own references, so a refresh puts the same objects back without closing them.
transport::ChannelList SPIConnection::GetChannels() {
    return given_;
}

}  // namespace zelkor::network::physical
