/*
 * Carries a UDP device's requests over a shared client socket, and manages that socket and the
 * device's channel list. The monitor swaps its client under UdpClientMutex, while channels keep
 * shared pointers of their own, so a replaced client lives until its last holder lets go.
 * UdpTransact and UdpSend do not take that mutex themselves. A connection lists its fixed channels
 * first and the event channels opened later after them.
 */
#include "network/UdpDevice.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "Utilities/SocketLibrary.h"
#include "Utilities/UDPSocket.h"

namespace zelkor::network {

// The mutex is built on the first call, exactly once even when threads race to it, so it exists
// whenever a caller needs it.
ExchangeMutex& UdpClientMutex() {
    static ExchangeMutex mutex;
    return mutex;
}

}  // namespace zelkor::network

namespace zelkor::network::transport {

namespace sockets = utilities::socket_library;

UDPSocketChannel::UDPSocketChannel(std::wstring name, std::shared_ptr<sockets::UDPSocket> client)
    : Channel(std::move(name), kChannelUdpSocket), client_(std::move(client)) {}

UDPSocketChannel::~UDPSocketChannel() = default;

std::size_t UDPSocketChannel::MaxWriteSize() const {
    return client_ ? static_cast<std::size_t>(client_->maxDatagramSize) : 0;
}

std::size_t UDPSocketChannel::MaxReadSize() const {
    return client_ ? static_cast<std::size_t>(client_->maxDatagramSize) : 0;
}

// With receiveOnly nothing is sent and both bytes are ignored; otherwise they go out as one
// request and waitMs is not used. Null means no client or no reply.
SharedBytes UDPSocketChannel::UdpTransact(std::uint8_t first, std::uint8_t second,
                                          std::int32_t waitMs, bool receiveOnly) {
    // The number is taken before the client check, so a refused call uses one up: with counter_ at
    // 7, a call without a client returns null and leaves 8.
    const std::int32_t id = counter_.fetch_add(1);
    if (!client_) {
        return nullptr;
    }
    sockets::SocketMessagePtr reply;
    if (receiveOnly) {
        // Given the client's own server address, the receive takes datagrams from the device only.
        reply =
            client_->Receive(id, waitMs, &client_->serverAddress, &client_->serverAddressLength);
    } else {
        sockets::SocketMessagePtr request = sockets::MakeSocketMessage(id, 0);
        *request->data = Bytes{first, second};
        reply = client_->Request(request);
    }
    return reply ? reply->data : nullptr;
}

bool UDPSocketChannel::UdpSend(const SharedBytes& bytes, bool noWait) {
    const std::int32_t id = counter_.fetch_add(1);
    if (!client_ || !bytes) {
        return false;
    }
    auto message = sockets::MakeSocketMessage(id, 0);
    message->data = bytes;
    // Without waiting, true says only that the datagram was sent, not that it arrived. Otherwise
    // true means a reply came back, and its content is dropped.
    if (noWait) {
        return client_->SendTo(message, &client_->serverAddress, client_->serverAddressLength);
    }
    return client_->Request(message) != nullptr;
}

}  // namespace zelkor::network::transport

namespace zelkor::network::physical {

namespace sockets = utilities::socket_library;

UDPSocketConnectionMonitor::UDPSocketConnectionMonitor() {
    SetKind(kConnectionUdp);
}

UDPSocketConnectionMonitor::~UDPSocketConnectionMonitor() {
    Stop();
    StopRescans();
    // Locals are destroyed in reverse order, so the guard unlocks before this pointer lets go of
    // the client. Declared after the guard, it could close the socket under the lock.
    std::shared_ptr<sockets::UDPSocket> dropped;
    std::lock_guard<ExchangeMutex> guard(UdpClientMutex());
    dropped = std::move(client_);
}

// The new client is opened and probed before the lock is taken, so a slow probe holds up nobody
// using the current client, and a failure leaves that client installed.
bool UDPSocketConnectionMonitor::ConnectUdpClient(UdpEndpoint endpoint, std::ostream& out) {
    auto client = std::make_shared<sockets::UDPSocket>(false, std::move(endpoint.host),
                                                       std::move(endpoint.port), false);
    client->SetOutputStream(out, true);
    if (client->IsOpen() && client->Probe(client->Socket())) {
        out << "UDP Socket connection initialized.\n";
        std::shared_ptr<sockets::UDPSocket> previous;  // let go after the lock
        std::lock_guard<ExchangeMutex> guard(UdpClientMutex());
        previous = std::move(client_);
        client_ = client;
        client_->SetOutputStream(out, false);
        return true;
    }
    out << "UDP Socket connection failed to initialize.\n";
    return false;
}

bool UDPSocketConnectionMonitor::IsUdpClientConnected() {
    std::lock_guard<ExchangeMutex> guard(UdpClientMutex());
    if (!client_ || !client_->IsOpen()) {
        return false;
    }
    // An open socket proves little, since UDP opens one without any peer answering; only the probe
    // tells. It runs with the mutex held, so other users of the mutex wait for it.
    return client_->Probe(client_->Socket());
}

void UDPSocketConnectionMonitor::DisconnectUdpClient(std::ostream& out) {
    {
        std::shared_ptr<sockets::UDPSocket> dropped;
        std::lock_guard<ExchangeMutex> guard(UdpClientMutex());
        if (client_) {
            client_->SetOutputStream(out, true);
            dropped = std::move(client_);
        }
        // The guard ends first: a client that nobody else holds closes after the lock is free.
    }
    // The rescan starts with the mutex free and client_ already empty. It runs even when there was
    // no client to drop.
    Refresh();
}

std::shared_ptr<sockets::UDPSocket> UDPSocketConnectionMonitor::Client() {
    std::lock_guard<ExchangeMutex> guard(UdpClientMutex());
    return client_;
}

// The text ends at the first NUL, or at the end of the field when there is none: 'A', 'B', NUL,
// 'C' gives "AB".
std::string UdpDeviceRecord::IdentityText() const {
    const auto end = std::find(identity.begin(), identity.end(), '\0');
    return std::string(identity.begin(), end);
}

UDPSocketDeviceConnection::UDPSocketDeviceConnection(std::wstring identityName, std::string host,
                                                     UdpDeviceRecord record,
                                                     transport::ChannelList channels)
    : Connection(std::move(identityName), kConnectionUdp),
      host_(std::move(host)),
      record_(record),
      own_(std::move(channels)) {
    RefreshChannels();
}

UDPSocketDeviceConnection::~UDPSocketDeviceConnection() = default;

transport::ChannelList UDPSocketDeviceConnection::GetChannels() {
    // Working on a copy keeps own_ fixed; inserting into own_ itself would add the event channels
    // again at every rebuild.
    transport::ChannelList all = own_;
    const transport::ChannelList events = events_.Snapshot();
    all.insert(all.end(), events.begin(), events.end());
    return all;
}

std::shared_ptr<transport::UDPEventChannel> UDPSocketDeviceConnection::OpenEventChannel(
    std::uint16_t port) {
    if (port == 0) {
        return nullptr;
    }
    const std::string portText = std::to_string(port);
    auto channel =
        std::make_shared<transport::UDPEventChannel>(transport::EventBindAddress(host_), portText);
    // The channel joins events_ only once it is open and announced to the host, so a failure
    // leaves the channel list as it was.
    if (!channel->IsOpen() || !channel->AnnounceTo(host_, portText)) {
        return nullptr;
    }
    events_.Add(channel);
    RefreshChannels();
    return channel;
}

bool UDPSocketDeviceConnection::CloseEventChannel(std::uint16_t port) {
    if (port == 0) {
        return false;
    }
    // Only events_ is searched, so the fixed channels in own_ cannot be closed by port.
    const bool removed = events_.RemoveByName(std::to_wstring(port));
    if (removed) {
        RefreshChannels();
    }
    return removed;
}

}  // namespace zelkor::network::physical
