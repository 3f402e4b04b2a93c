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
    channels.insert(channels.end(), eventChannels_.begin(), eventChannels_.end());
    return channels;
}

}  // namespace zelkor::network::physical
