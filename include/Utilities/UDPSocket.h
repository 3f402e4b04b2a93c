#pragma once

// A UDP socket that is either bound (to receive pushed datagrams) or unbound (to talk to one
// device at its server address). Every operation reports by its result (false or an empty message)
// and by lines on the object's own log stream, which is muted until a user enables it; none throws.
// Not safe for concurrent calls: each user serialises its own calls.

#include <sys/socket.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "Utilities/SocketLibrary.h"

namespace zelkor::utilities::socket_library {

class UDPSocket : public detail::SocketObject {
  public:
    static constexpr std::int32_t kDefaultMaxDatagramSize = 1472;
    static constexpr std::int32_t kDefaultReadSize = 1460;
    static constexpr int kReceiveBufferSize = 0x34000;
    static constexpr int kRequestTimeoutMs = 300;

    // Creates the socket at once; a failed creation leaves a usable, closed object.
    UDPSocket(bool bind, std::string host, std::string port, bool broadcast);
    ~UDPSocket();
    UDPSocket(const UDPSocket&) = delete;
    UDPSocket& operator=(const UDPSocket&) = delete;

    // Creates the socket when it is closed; true when it is open afterwards.
    bool Open();
    // Resolves, creates, sets the options and binds; stores the chosen address as the server
    // address. Answers the socket or kInvalidSocket.
    SocketHandle CreateSocket(const std::string& host, const std::string& port);

    // One datagram within the time-out, or empty (at once when the socket is closed). The sender
    // is written to `address`/`addressLength` (either may be null). Given this object's own server
    // address fields, the receive only takes datagrams from that address and ignores the others.
    SocketMessagePtr Receive(std::int32_t id, int timeoutMs, sockaddr_storage* address,
                             socklen_t* addressLength);
    SocketMessagePtr ReceiveFrom(SocketHandle socket, std::int32_t id, int timeoutMs,
                                 sockaddr_storage* address, socklen_t* addressLength);

    // Opens the socket when closed, then sends the whole message as one datagram.
    bool SendTo(const SocketMessagePtr& message, const sockaddr_storage* address,
                socklen_t addressLength);
    bool SendAll(SocketHandle socket, const SocketMessagePtr& message,
                 const sockaddr_storage* address, socklen_t addressLength);

    // Discards what is waiting, sends the message to the server address and answers the first
    // datagram from the server address within 300 ms (with the request's id), or empty.
    SocketMessagePtr Request(const SocketMessagePtr& message);

    // Stores the address of host and port as the peer address and sends it an empty datagram.
    bool ResolvePeer(const std::string& host, const std::string& port);

    // Device presence test: up to 3 tries of the datagram CC 00 01 00 10 00 to the server address;
    // true on a reply of at least 5 bytes from it, beginning with 0xCC, with bit 7 of byte 4 set.
    bool Probe(SocketHandle socket);

    // Closes the socket; nothing happens on a closed socket.
    void Stop();

    bool IsOpen() const { return socket_ != kInvalidSocket; }

    // Read and written by the users directly.
    std::string host;
    std::string port;
    sockaddr_storage serverAddress{};   // bind address, or destination of Request and Probe
    socklen_t serverAddressLength = 0;  // 0: no address
    sockaddr_storage peerAddress{};     // set by ResolvePeer
    socklen_t peerAddressLength = 0;    // 0: no address
    std::int32_t maxDatagramSize = kDefaultMaxDatagramSize;
    std::int32_t readSize = kDefaultReadSize;  // buffer size of every receive

  private:
    // Reads and drops every datagram already waiting on the socket.
    void DiscardPending(SocketHandle socket);
    void WriteCreationOutcome(SocketHandle socket);

    bool bind_;
    bool broadcast_;
};

}  // namespace zelkor::utilities::socket_library
