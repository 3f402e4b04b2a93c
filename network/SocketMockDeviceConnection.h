#pragma once

// The connection of one device listed by a mock-server session: its identity is the device's GUID
// in braced lower-case text form; it carries one SocketChannel, followed by the event channels
// that the device's push-event channel adds.

#include <cstdint>
#include <memory>
#include <string>

#include "Utilities/MockSession.h"
#include "network/Connection.h"

namespace zelkor::utilities::socket_library {
class TcpMockClient;
}

namespace zelkor::network::physical {

class SocketMockDeviceConnection : public Connection {
  public:
    // Keeps the client and a copy of the record; builds the channel list at once.
    SocketMockDeviceConnection(std::shared_ptr<utilities::socket_library::TcpMockClient> client,
                               const utilities::socket_library::MockDeviceRecord& record);
    ~SocketMockDeviceConnection() override;

    // The number of channels of its own (always 1), whatever event channels it holds: gaining an
    // event channel never makes a rescan drop the connection.
    std::uint64_t ChannelCount() const override;

    // A new SocketChannel, followed by the event channels.
    transport::ChannelList GetChannels() override;

    const std::string& GuidText() const { return guidText_; }
    const utilities::socket_library::MockDeviceRecord& Record() const { return record_; }
    const std::shared_ptr<utilities::socket_library::TcpMockClient>& Client() const {
        return client_;
    }

    // The push-event channels opened for this device; changed by their owner, which then
    // rebuilds the channel list with RefreshChannels. No lock: one thread changes them.
    transport::ChannelList& EventChannels() { return eventChannels_; }
    const transport::ChannelList& EventChannels() const { return eventChannels_; }

  private:
    std::string guidText_;
    std::shared_ptr<utilities::socket_library::TcpMockClient> client_;
    utilities::socket_library::MockDeviceRecord record_;
    transport::ChannelList eventChannels_;
};

}  // namespace zelkor::network::physical
