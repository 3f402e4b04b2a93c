#pragma once

// A device that speaks PJP over UDP, reached through one client socket aimed at its address:
// the process-wide lock of that client, the monitor that installs, tests and drops it, the
// transport channel that sends and receives datagrams on it, and the physical connection of such
// a device (its record, its host, its channel and its open push-event channels).
//
// Discovery never creates these objects; they serve wherever such a device is supplied.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "Utilities/Bytes.h"
#include "network/Channel.h"
#include "network/Connection.h"
#include "network/ConnectionMonitor.h"
#include "network/ExchangeMutex.h"
#include "network/UdpEventChannel.h"

namespace zelkor::utilities::socket_library {
class UDPSocket;
}

namespace zelkor::network {

// Guards the monitor's client and is held by the UDP protocol channel facades around each
// exchange, so that at most one exchange at a time runs over the client socket.
ExchangeMutex& UdpClientMutex();

}  // namespace zelkor::network

namespace zelkor::network::transport {

// Sends and receives datagrams on the client socket for the UDP protocol channel facade. Not
// safe for concurrent exchanges: callers hold UdpClientMutex around each one.
class UDPSocketChannel : public Channel {
  public:
    UDPSocketChannel(std::wstring name,
                     std::shared_ptr<utilities::socket_library::UDPSocket> client);
    ~UDPSocketChannel() override;

    // Both answer the client's maximum datagram size (0 without a client).
    std::size_t MaxWriteSize() const override;
    std::size_t MaxReadSize() const override;

    // Receive only: one datagram from the client's server address within `waitMs`. Otherwise: the
    // two-byte request (first, second) and the server's reply within 300 ms (`waitMs` unused).
    // Null when nothing came.
    SharedBytes UdpTransact(std::uint8_t first, std::uint8_t second, std::int32_t waitMs,
                            bool receiveOnly);
    // Sends `bytes` (shared, not copied) as one datagram to the server address. No wait: true when
    // it went out. Otherwise: true when a reply came within 300 ms (the reply is dropped).
    bool UdpSend(const SharedBytes& bytes, bool noWait);

    // The message id the next datagram will carry.
    std::int32_t NextMessageId() const { return counter_.load(); }
    const std::shared_ptr<utilities::socket_library::UDPSocket>& Client() const { return client_; }

  private:
    std::shared_ptr<utilities::socket_library::UDPSocket> client_;
    std::atomic<std::int32_t> counter_{1};
};

}  // namespace zelkor::network::transport

namespace zelkor::network::physical {

// Where the UDP device client is aimed.
struct UdpEndpoint {
    std::string host;
    std::string port;
};

// Installs, tests and drops the process's one UDP device client. The client is read and written
// only under UdpClientMutex. UDP devices are not discovered: GetConnections finds none and the
// monitor thread has nothing to do.
class UDPSocketConnectionMonitor : public ConnectionMonitor {
  public:
    UDPSocketConnectionMonitor();
    ~UDPSocketConnectionMonitor() override;

    // Creates a client for the endpoint, probes the device and installs the client when it
    // answers ("UDP Socket connection initialized.\n" on `out`); otherwise writes
    // "UDP Socket connection failed to initialize.\n" and keeps the previous client. `out` receives
    // the client's log lines and must outlive it (production passes standard output).
    bool ConnectUdpClient(UdpEndpoint endpoint, std::ostream& out);
    // True when a client is installed, its socket is open and the device answers a probe (which
    // runs under the lock and so delays exchanges).
    bool IsUdpClientConnected();
    // Drops the client (its closing lines go to `out` once nobody else holds it), then Refresh.
    void DisconnectUdpClient(std::ostream& out);

    ConnectionList GetConnections() override { return {}; }

    // The installed client, or null; taken under the lock.
    std::shared_ptr<utilities::socket_library::UDPSocket> Client();

  protected:
    void Run() override {}

  private:
    std::shared_ptr<utilities::socket_library::UDPSocket> client_;
};

// What a UDP device tells about itself.
struct UdpDeviceRecord {
    static constexpr std::size_t kIdentitySize = 33;

    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint8_t buildType = 0;
    std::array<char, kIdentitySize> identity{};  // zero-terminated, at most 32 characters

    // The identity text up to its first zero byte, or the whole field when it has none.
    std::string IdentityText() const;
};

// A device reached over UDP: its channel (a UDPSocketChannel first) and, after it, its open
// push-event channels.
class UDPSocketDeviceConnection : public Connection {
  public:
    UDPSocketDeviceConnection(std::wstring identityName, std::string host, UdpDeviceRecord record,
                              transport::ChannelList channels);
    ~UDPSocketDeviceConnection() override;

    transport::ChannelList GetChannels() override;

    // Opens a push-event channel on `port` that announces itself to the device (host, port) and
    // takes events only from it; adds it to the event channels and rebuilds the channel list.
    // Null (connection unchanged) for port 0, a socket that cannot be bound, or a device that
    // cannot be resolved or announced to.
    std::shared_ptr<transport::UDPEventChannel> OpenEventChannel(std::uint16_t port);
    // Removes the event channel named by the port and rebuilds the channel list; false when there
    // was none.
    bool CloseEventChannel(std::uint16_t port);

    const std::string& Host() const { return host_; }
    const UdpDeviceRecord& Record() const { return record_; }
    transport::ChannelList EventChannels() const { return events_.Snapshot(); }

  private:
    std::string host_;
    UdpDeviceRecord record_;
    transport::ChannelList own_;
    transport::EventChannelList events_;
};

}  // namespace zelkor::network::physical
