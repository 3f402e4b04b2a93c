#pragma once

// The push-event channel: the receive-only path of the status events that a device pushes to
// the host as PJP datagrams. `UDPEventChannelFacade` turns each datagram of its event channel
// (network/UdpEventChannel.h) into a PJP packet; the create and close operations open and close
// the event channel through the physical connection and add and remove the facade in the
// connection facade's map under "push-event" followed by the port number.
//
// The device's push-event thread creates the channel when it starts, reads one event after the
// other and closes the channel when it stops. A port of 0 stands for no channel.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "protocol/ChannelFacade.h"

namespace zelkor::network::transport {
class UDPEventChannel;
}

namespace zelkor::protocol::connection {
class Facade;
class UDPSockConnectionFacade;
class SockConnectionFacade;
}  // namespace zelkor::protocol::connection

namespace zelkor::protocol::channel {

class UDPEventChannelFacade : public Facade {
  public:
    static constexpr std::int32_t kDefaultWaitMs = 1000;

    explicit UDPEventChannelFacade(std::shared_ptr<network::transport::UDPEventChannel> channel,
                                   std::int32_t waitMs = kDefaultWaitMs);
    ~UDPEventChannelFacade() override;

    // One datagram from the expected peer within the wait, as a PJP packet (not checked: the
    // caller judges it); empty when none came, also when the channel is closed (after the wait).
    std::shared_ptr<Packet> Read() override;
    // Events flow one way only: nothing is sent, the answer is false.
    bool Write(std::shared_ptr<Packet> packet) override;
    void SetProtocol(const std::string& protocol) override;
    bool GetPropertyRange(std::int32_t, std::array<std::int64_t, 3>&, bool, std::int32_t) override {
        return false;
    }

    std::int32_t WaitMs() const { return waitMs_; }
    const std::shared_ptr<network::transport::UDPEventChannel>& EventChannel() const {
        return event_;
    }

  private:
    std::shared_ptr<network::transport::UDPEventChannel> event_;
    std::int32_t waitMs_;
};

}  // namespace zelkor::protocol::channel

namespace zelkor::protocol::connection {

// Opens the physical connection's event channel on a port (null when none was made) and closes it
// again (false when it had none). Each physical connection class that pushes events supplies them.
using OpenEventChannelFn =
    std::function<std::shared_ptr<network::transport::UDPEventChannel>(std::uint16_t port)>;
using CloseEventChannelFn = std::function<bool(std::uint16_t port)>;

// The steps shared by every connection class. Create: null for port 0, for a port whose kind the
// map holds already (the open channel stays and is not returned again) and when no event channel
// could be opened; otherwise the new facade, stored in the map. Close: true when the map held the
// kind; the event channel named by the port is closed in every case.
std::shared_ptr<channel::UDPEventChannelFacade> CreatePushEventChannel(
    Facade& facade, std::uint16_t port, const OpenEventChannelFn& open,
    const CloseEventChannelFn& close);
bool ClosePushEventChannel(Facade& facade, std::uint16_t port, const CloseEventChannelFn& close);

// For a device of the mock server: the event socket takes events from the mock-server host only.
std::shared_ptr<channel::UDPEventChannelFacade> CreateMockPushEventChannel(
    SockConnectionFacade& facade, std::uint16_t port);
bool CloseMockPushEventChannel(SockConnectionFacade& facade, std::uint16_t port);

// For a UDP device: the event socket announces itself to the device and takes events from it only.
std::shared_ptr<channel::UDPEventChannelFacade> CreateUdpPushEventChannel(
    UDPSockConnectionFacade& facade, std::uint16_t port);
bool CloseUdpPushEventChannel(UDPSockConnectionFacade& facade, std::uint16_t port);

}  // namespace zelkor::protocol::connection
