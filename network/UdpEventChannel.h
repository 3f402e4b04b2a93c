#pragma once

// The receive-only channel of pushed status events: a UDP socket bound on the event port, that
// takes datagrams only from the one peer expected to push them (the mock-server host, or the UDP
// device itself). Datagrams from any other address are dropped, so that no host that can reach
// the port can inject events. For a peer on the network the socket is bound to every local IPv4
// address ("0.0.0.0") with broadcast enabled; for a peer on the loopback address it is bound to
// the loopback address alone (see EventBindAddress).
//
// Also the list of open event channels that a physical connection keeps and includes in its
// channel list.

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Utilities/Bytes.h"
#include "network/Channel.h"

namespace zelkor::utilities::socket_library {
class UDPSocket;
}

namespace zelkor::network::transport {

// The address an event channel binds to hear `peerHost`: the peer's own loopback address when it
// is one (no other host can then reach the port), else "0.0.0.0".
std::string EventBindAddress(const std::string& peerHost);

class UDPEventChannel : public Channel {
  public:
    // Named by the port text; creates and binds the socket at once, with broadcast enabled unless
    // `host` is a loopback address. A socket that cannot be created or bound (port in use) leaves
    // the channel closed: see IsOpen.
    UDPEventChannel(std::string host, std::string port);
    ~UDPEventChannel() override;

    // Both answer the socket's maximum datagram size.
    std::size_t MaxWriteSize() const override;
    std::size_t MaxReadSize() const override;

    const std::string& Host() const { return host_; }
    const std::string& Port() const { return port_; }
    const std::shared_ptr<utilities::socket_library::UDPSocket>& Socket() const { return socket_; }
    bool IsOpen() const;

    // Sets the address whose datagrams are accepted (any source port), resolving `host` without
    // sending anything. False when the host cannot be resolved; the expected peer is unchanged.
    bool ExpectPeer(const std::string& host);
    // Resolves the device at host and port, stores it as the socket's peer and announces this
    // socket to it with an empty datagram; the device's address becomes the expected peer. False
    // when the host cannot be resolved or the datagram cannot be sent.
    bool AnnounceTo(const std::string& host, const std::string& port);
    bool HasExpectedPeer() const { return expectedPeerLength_ != 0; }

    // One datagram from the expected peer within `wait` (through the time helper), or null.
    // Datagrams from other addresses, and empty ones, are dropped while the wait runs. Without an
    // expected peer nothing is accepted. On a closed socket the whole wait passes before the null
    // answer, so a reader that loops on this call does not spin.
    SharedBytes ReceiveFromPeer(std::chrono::milliseconds wait);

  private:
    std::string host_;
    std::string port_;
    std::shared_ptr<utilities::socket_library::UDPSocket> socket_;
    sockaddr_storage expectedPeer_{};
    socklen_t expectedPeerLength_ = 0;
};

// The open event channels of one physical connection, guarded by their own lock: the device's
// push-event thread adds and removes them while other threads rebuild or read the connection's
// channel list.
class EventChannelList {
  public:
    void Add(ChannelPtr channel);
    // Removes the first channel named `name` (exact comparison); false when there is none.
    bool RemoveByName(const std::wstring& name);
    ChannelList Snapshot() const;

  private:
    mutable std::mutex lock_;
    ChannelList channels_;
};

}  // namespace zelkor::network::transport
