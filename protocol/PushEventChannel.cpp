/*
 * Sets up, reads and tears down the receive-only path on which a device's events reach the host.
 * Creation opens an event channel through the physical connection, wraps it in a facade and adds
 * that facade to the connection facade's map. Reading then turns one datagram at a time into a
 * packet. The port is what ties the map entry to the open event channel, so create and close must
 * be given the same one. The mock and UDP entry points differ in the connection they take the open
 * and close operations from.
 */
#include "protocol/PushEventChannel.h"

#include <chrono>
#include <utility>

#include "network/SocketMockDeviceConnection.h"
#include "network/UdpDevice.h"
#include "network/UdpEventChannel.h"
#include "protocol/ConnectionFacade.h"
#include "protocol/Framing.h"
#include "protocol/MockConnectionFacades.h"
#include "protocol/PjpPacket.h"
#include "protocol/SpiUdpConnectionFacades.h"

namespace zelkor::protocol::channel {

// The base is initialised before the members, so it gets its copy of the pointer before `channel`
// is moved into `event_`.
UDPEventChannelFacade::UDPEventChannelFacade(
    std::shared_ptr<network::transport::UDPEventChannel> channel, std::int32_t waitMs)
    : Facade(channel), event_(std::move(channel)), waitMs_(waitMs) {}

UDPEventChannelFacade::~UDPEventChannelFacade() = default;

std::shared_ptr<Packet> UDPEventChannelFacade::Read() {
    if (!event_) {
        return nullptr;
    }
    // The wait bounds one call: with the default of 1000 ms a reading loop gets control back about
    // once a second even when no event comes.
    SharedBytes received = event_->ReceiveFromPeer(std::chrono::milliseconds(waitMs_));
    if (!received) {
        return nullptr;
    }
    framing::TraceReply(received);
    return pjp::Packet::FromBytes(std::move(received));
}

bool UDPEventChannelFacade::Write(std::shared_ptr<Packet>) {
    return false;
}

void UDPEventChannelFacade::SetProtocol(const std::string& protocol) {
    StoreProtocol(protocol);
}

}  // namespace zelkor::protocol::channel

namespace zelkor::protocol::connection {

std::shared_ptr<channel::UDPEventChannelFacade> CreatePushEventChannel(
    Facade& facade, std::uint16_t port, const OpenEventChannelFn& open,
    const CloseEventChannelFn& close) {
    // This early test spares opening an event channel for a port already served. It does not
    // reserve the kind, so the result of AddPushEventChannel below still decides.
    if (port == 0 || facade.HasChannel(Facade::PushEventKind(port))) {
        return nullptr;
    }
    std::shared_ptr<network::transport::UDPEventChannel> event = open(port);
    if (!event) {
        return nullptr;
    }
    auto created = std::make_shared<channel::UDPEventChannelFacade>(
        event, channel::UDPEventChannelFacade::kDefaultWaitMs);
    if (!facade.AddPushEventChannel(port, created)) {
        // Another creator stored the kind meanwhile; its channel stays and this one goes.
        created.reset();
        // `created` held a second reference to the event channel; with both dropped, this function
        // owns none when the connection closes the port.
        event.reset();
        close(port);
        return nullptr;
    }
    return created;
}

bool ClosePushEventChannel(Facade& facade, std::uint16_t port, const CloseEventChannelFn& close) {
    if (port == 0) {
        return false;
    }
    // The map entry goes first, so a lookup no longer finds the facade while its event channel is
    // being closed.
    const bool held = facade.RemovePushEventChannel(port);
    close(port);
    return held;
}

namespace {

// Create and close through the physical connection that pushes the events; without one nothing is
// made and nothing is closed.
template <class ConnectionPtr>
std::shared_ptr<channel::UDPEventChannelFacade> CreateThrough(Facade& facade,
                                                              const ConnectionPtr& connection,
                                                              std::uint16_t port) {
    if (!connection) {
        return nullptr;
    }
    // The lambdas borrow `connection` by reference, so CreatePushEventChannel must call them
    // before it returns and not keep them.
    return CreatePushEventChannel(
        facade, port, [&](std::uint16_t p) { return connection->OpenEventChannel(p); },
        [&](std::uint16_t p) { return connection->CloseEventChannel(p); });
}

template <class ConnectionPtr>
bool CloseThrough(Facade& facade, const ConnectionPtr& connection, std::uint16_t port) {
    if (!connection) {
        return false;
    }
    return ClosePushEventChannel(facade, port,
                                 [&](std::uint16_t p) { return connection->CloseEventChannel(p); });
}

}  // namespace

std::shared_ptr<channel::UDPEventChannelFacade> CreateMockPushEventChannel(
    SockConnectionFacade& facade, std::uint16_t port) {
    return CreateThrough(facade, facade.SocketConnection(), port);
}

bool CloseMockPushEventChannel(SockConnectionFacade& facade, std::uint16_t port) {
    return CloseThrough(facade, facade.SocketConnection(), port);
}

std::shared_ptr<channel::UDPEventChannelFacade> CreateUdpPushEventChannel(
    UDPSockConnectionFacade& facade, std::uint16_t port) {
    return CreateThrough(facade, facade.UdpConnection(), port);
}

bool CloseUdpPushEventChannel(UDPSockConnectionFacade& facade, std::uint16_t port) {
    return CloseThrough(facade, facade.UdpConnection(), port);
}

}  // namespace zelkor::protocol::connection
