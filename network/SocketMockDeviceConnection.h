#pragma once

// The connection of one device listed by a mock-server session: its identity is the device's GUID
// in braced lower-case text form; it carries one SocketChannel, followed by the event channels
// that the device's push-event channel adds.

#include <cstdint>
#include <memory>
#include <string>

#include "Utilities/MockSession.h"
#include "network/Connection.h"
#include "network/UdpEventChannel.h"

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

    // The push-event channels open for this device, in the order they were added. They have a
    // lock of their own: the device's push-event thread changes them while other threads rebuild
    // the channel list.
    transport::ChannelList EventChannels() const { return eventChannels_.Snapshot(); }
    // Adds an event channel; the caller rebuilds the channel list with RefreshChannels.
    void AddEventChannel(transport::ChannelPtr channel) { eventChannels_.Add(std::move(channel)); }

    // Opens a push-event channel on `port` that takes events only from the mock-server host; adds
    // it to the event channels and rebuilds the channel list. Null (connection unchanged) for port
    // 0, a socket that cannot be bound, or a server host that cannot be resolved.
    std::shared_ptr<transport::UDPEventChannel> OpenEventChannel(std::uint16_t port);
    // Removes the event channel named by the port and rebuilds the channel list; false when there
    // was none.
    bool CloseEventChannel(std::uint16_t port);

  private:
    std::string guidText_;
    std::shared_ptr<utilities::socket_library::TcpMockClient> client_;
    utilities::socket_library::MockDeviceRecord record_;
    transport::EventChannelList eventChannels_;
};

}  // namespace zelkor::network::physical
