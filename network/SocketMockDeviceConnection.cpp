/*
 * Joins two sources into one channel list: a command channel made afresh on each GetChannels call,
 * and a snapshot of the event channels opened so far. Opening or closing an event channel changes
 * the stored set first and calls RefreshChannels after it, so the rebuilt list shows the change.
 * Every command channel made here is given the connection's one client and GUID text.
 */
#include "network/SocketMockDeviceConnection.h"

#include "Utilities/TcpMockClient.h"
#include "Utilities/Text.h"
#include "network/SocketChannel.h"

namespace zelkor::network::physical {

namespace sock = utilities::socket_library;

SocketMockDeviceConnection::SocketMockDeviceConnection(std::shared_ptr<sock::TcpMockClient> client,
                                                       const sock::MockDeviceRecord& record)
    : Connection(utilities::Utf8ToUtf16(sock::GuidToString(record.DeviceId())),
                 kConnectionMockSocket),
      guidText_(sock::GuidToString(record.DeviceId())),
      client_(std::move(client)),
      record_(record) {
    RefreshChannels();
}

SocketMockDeviceConnection::~SocketMockDeviceConnection() = default;

std::uint64_t SocketMockDeviceConnection::ChannelCount() const {
    // CreateSocketChannels makes exactly one channel.
    return 1;
}

transport::ChannelList SocketMockDeviceConnection::GetChannels() {
    transport::ChannelList channels = transport::CreateSocketChannels(client_, guidText_);
    const transport::ChannelList events = eventChannels_.Snapshot();
    channels.insert(channels.end(), events.begin(), events.end());
    return channels;
}

std::shared_ptr<transport::UDPEventChannel> SocketMockDeviceConnection::OpenEventChannel(
    std::uint16_t port) {
    // The system would pick a free port for 0, and CloseEventChannel, which finds a channel by its
    // port number, refuses 0.
    if (port == 0 || !client_) {
        return nullptr;
    }
    auto channel = std::make_shared<transport::UDPEventChannel>(
        transport::EventBindAddress(client_->Host()), std::to_string(port));
    // The mock server pushes its devices' events; no other host is heard.
    if (!channel->IsOpen() || !channel->ExpectPeer(client_->Host())) {
        return nullptr;
    }
    eventChannels_.Add(channel);
    RefreshChannels();
    return channel;
}

bool SocketMockDeviceConnection::CloseEventChannel(std::uint16_t port) {
    if (port == 0) {
        return false;
    }
    // The port's decimal text is the lookup name, so port 5000 removes the channel named "5000".
    const bool removed = eventChannels_.RemoveByName(std::to_wstring(port));
    if (removed) {
        RefreshChannels();
    }
    return removed;
}

}  // namespace zelkor::network::physical
