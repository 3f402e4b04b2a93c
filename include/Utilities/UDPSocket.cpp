/*
 * Exchanges single datagrams with a device, or receives pushed ones on a bound socket. Receive,
 * Request and Probe end in ReceiveFrom, the one loop that waits, filters senders and keeps the
 * time-out; SendTo, Request and Probe end in SendAll. A failed receive may close the socket. Open
 * then creates it again and may change the server address, so SendTo and Request call it before
 * they use the address fields. Request and Probe empty the queue before they send.
 */
#include "Utilities/UDPSocket.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "Utilities/Time.h"

namespace zelkor::utilities::socket_library {
namespace {

using std::chrono::milliseconds;

constexpr int kPollAttempts = 3;
constexpr milliseconds kPollRetryPause{200};
constexpr milliseconds kProbePause{150};
constexpr int kProbeTries = 3;
constexpr int kProbeTimeoutMs = 300;
// Upper bound of datagrams dropped before one exchange, so that a flood cannot hold the caller.
constexpr int kMaxDiscarded = 4096;

// The length is tested first because byte 4 is read. A reply CC 00 00 00 90 passes (0x90 & 0x80 is
// not 0), while an echo of the probe itself, with 0x10 in byte 4, does not.
bool IsProbeAnswer(const Bytes& reply) {
    return reply.size() >= 5 && reply[0] == 0xCC && (reply[4] & 0x80) != 0;
}

}  // namespace

UDPSocket::UDPSocket(bool bind, std::string host, std::string port, bool broadcast)
    : host(std::move(host)), port(std::move(port)), bind_(bind), broadcast_(broadcast) {
    if (!detail::AcquireSocketApi()) {
        log_.Write("Couldn't initialize socket API.\n");
        return;
    }
    // The parameters of the same names have been moved from, so the members must be named through
    // `this`.
    socket_ = CreateSocket(this->host, this->port);
    WriteCreationOutcome(socket_);
}

UDPSocket::~UDPSocket() {
    Stop();
    detail::ReleaseSocketApi();
}

void UDPSocket::WriteCreationOutcome(SocketHandle socket) {
    if (socket == kInvalidSocket) {
        log_.Write("Failure to create the udp socket on:", port, "\n");
    } else {
        log_.Write("UDP socket created on:", port, " with socket: ", socket, "\n");
    }
}

bool UDPSocket::Open() {
    if (IsOpen()) {
        return true;
    }
    socket_ = CreateSocket(host, port);
    WriteCreationOutcome(socket_);
    return IsOpen();
}

// The new socket is only returned, not stored in socket_: the caller must keep or close it. The
// server address, however, is replaced as soon as a socket exists, even if the bind then fails.
SocketHandle UDPSocket::CreateSocket(const std::string& host, const std::string& port) {
    detail::ChosenAddress chosen;
    int error = 0;
    const SocketHandle s =
        detail::OpenResolvedSocket(log_, host, port, SOCK_DGRAM, "udp", chosen, error);
    if (error != 0) {
        ErrorText(error);
    }
    if (s == kInvalidSocket) {
        return kInvalidSocket;
    }
    if (broadcast_) {
        const int enable = 1;
        if (setsockopt(s, SOL_SOCKET, SO_BROADCAST, &enable, sizeof(enable)) == 0) {
            log_.Write("UDP socket set in broadcast mode.\n");
        }
    }
    // The address lives in the object itself, so storing it cannot fail.
    serverAddress = chosen.address;
    serverAddressLength = chosen.length;
    if (bind_ &&
        ::bind(s, reinterpret_cast<const sockaddr*>(&serverAddress), serverAddressLength) != 0) {
        log_.Write("Couldn't connect socket. Err: ", ErrorText(errno), "\n");
        ::close(s);
        return kInvalidSocket;
    }
    // POSIX has no query for the largest datagram a socket can send; as when that query fails,
    // the maximum datagram size keeps its value.
    int receiveBuffer = 0;
    socklen_t optionLength = sizeof(receiveBuffer);
    if (getsockopt(s, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, &optionLength) == 0) {
        log_.Write("Receive buffer size: ", receiveBuffer, "\n");
    } else {
        // An unknown size counts as 0, so that the enlargement below is still tried.
        receiveBuffer = 0;
    }
    // The buffer is only raised, to kReceiveBufferSize (0x34000, 212992 bytes); a system that
    // already gives as much is left alone, and a refused change is not fatal.
    if (receiveBuffer < kReceiveBufferSize) {
        const int wanted = kReceiveBufferSize;
        if (setsockopt(s, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof(wanted)) == 0) {
            log_.Write("New Receive buffer size set to: ", wanted, "\n");
        }
    }
    return s;
}

SocketMessagePtr UDPSocket::Receive(std::int32_t id, int timeoutMs, sockaddr_storage* address,
                                    socklen_t* addressLength) {
    if (!IsOpen()) {
        return nullptr;
    }
    return ReceiveFrom(socket_, id, timeoutMs, address, addressLength);
}

// Loops until a usable datagram, the deadline or a failure. An empty result does not tell which of
// the last two it was; for the object's own socket, IsOpen shows whether it was closed on the way.
SocketMessagePtr UDPSocket::ReceiveFrom(SocketHandle socket, std::int32_t id, int timeoutMs,
                                        sockaddr_storage* address, socklen_t* addressLength) {
    if (socket == kInvalidSocket) {
        return nullptr;
    }
    // Replies carry nothing that ties them to a request, so a receive on behalf of the server
    // address (Request, Probe, receive-only exchanges) takes nothing from any other sender. A bound
    // socket's server address is its own bind address and does not filter.
    const bool serverOnly = address == &serverAddress && !bind_;
    // A negative time-out waits without end; 0 takes only what is already waiting.
    const bool unlimited = timeoutMs < 0;
    const auto deadline = timing::Deadline(milliseconds(unlimited ? 0 : timeoutMs));
    int failedPolls = 0;
    for (;;) {
        pollfd entry{socket, POLLIN, 0};
        // Counted anew on each round, so that skipped datagrams do not lengthen the wait.
        const int wait = unlimited ? -1 : detail::RemainingMilliseconds(deadline);
        const int polled = ::poll(&entry, 1, wait);
        if (polled < 0) {
            log_.Write("Poll faillure: ", ErrorText(errno), "\n");
            timing::SleepFor(kPollRetryPause);
            // Failures are counted over the whole call, and the pause also precedes giving up:
            // three failures cost 3 x 200 ms at scale 1.
            if (++failedPolls >= kPollAttempts) {
                return nullptr;
            }
            continue;
        }
        if (polled == 0) {
            return nullptr;
        }
        // Data is taken before a hang-up is looked at, so a datagram that arrived first is still
        // delivered.
        if ((entry.revents & POLLIN) != 0) {
            const std::size_t size = readSize > 0 ? static_cast<std::size_t>(readSize) : 1;
            SocketMessagePtr message = MakeSocketMessage(id, size);
            sockaddr_storage sender{};
            socklen_t senderLength = sizeof(sender);
            const ssize_t count = ::recvfrom(socket, message->data->data(), size, 0,
                                             reinterpret_cast<sockaddr*>(&sender), &senderLength);
            if (count < 0) {
                const int error = errno;
                // These three mean only that nothing was read this time, so poll waits again;
                // another error closes the socket.
                if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK) {
                    continue;
                }
                log_.Write("recv returned error: ", ErrorText(error), "\n");
                Stop();
                return nullptr;
            }
            const bool stray =
                serverOnly &&
                !detail::SameEndpoint(sender, senderLength, serverAddress, serverAddressLength);
            if (stray) {
                log_.Write("Ignored a datagram from ", detail::NumericAddress(sender), ":",
                           detail::PortNumber(sender), "\n");
            }
            // An empty datagram is legal UDP, not a hang-up: it is skipped like a stray one.
            if (stray || count == 0) {
                // Without this test a steady stream of skipped datagrams could hold the caller
                // past the deadline, since poll reports a waiting datagram even with a wait of 0.
                if (!unlimited && detail::RemainingMilliseconds(deadline) == 0) {
                    return nullptr;
                }
                continue;
            }
            message->data->resize(static_cast<std::size_t>(count));
            if (address != nullptr) {
                *address = sender;
            }
            if (addressLength != nullptr) {
                *addressLength = senderLength;
            }
            return message;
        }
        if ((entry.revents & POLLHUP) != 0) {
            log_.Write("socket: ", socket, " hung up\n");
            Stop();
            return nullptr;
        }
        if ((entry.revents & POLLNVAL) != 0) {
            log_.Write("socket: ", socket, " invalid\n");
            Stop();
            return nullptr;
        }
        // Left over are events such as POLLERR alone: the receive ends but the socket stays open.
        return nullptr;
    }
}

bool UDPSocket::SendTo(const SocketMessagePtr& message, const sockaddr_storage* address,
                       socklen_t addressLength) {
    if (!Open()) {
        return false;
    }
    // A re-created socket may have re-resolved its server address.
    if (address == &serverAddress) {
        // The caller's length was copied before Open ran, whereas the pointer already sees the new
        // address.
        addressLength = serverAddressLength;
    }
    return SendAll(socket_, message, address, addressLength);
}

bool UDPSocket::SendAll(SocketHandle socket, const SocketMessagePtr& message,
                        const sockaddr_storage* address, socklen_t addressLength) {
    if (!message || !message->data) {
        return false;
    }
    const Bytes& bytes = *message->data;
    std::size_t sent = 0;
    // The body runs before the test, so that an empty message still reaches sendto; ResolvePeer
    // sends one.
    do {
        const ssize_t count =
            ::sendto(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(address), address ? addressLength : 0);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0 || (count == 0 && sent < bytes.size())) {
            const int error = count < 0 ? errno : EIO;
            log_.Write("Send error: Sent only ", sent, " out of ", bytes.size(), "\n",
                       ErrorText(error), "\n");
            return false;
        }
        sent += static_cast<std::size_t>(count);
    } while (sent < bytes.size());
    return true;
}

// One byte of scratch is enough, because reading a datagram removes it whole. With MSG_DONTWAIT an
// empty queue fails at once, which ends the loop; an empty datagram gives 0 and does not.
void UDPSocket::DiscardPending(SocketHandle socket) {
    std::uint8_t scratch[1];
    for (int i = 0; i < kMaxDiscarded; ++i) {
        if (::recv(socket, scratch, sizeof(scratch), MSG_DONTWAIT | MSG_TRUNC) < 0 &&
            errno != EINTR) {
            return;
        }
    }
}

SocketMessagePtr UDPSocket::Request(const SocketMessagePtr& message) {
    if (!message || !Open()) {
        return nullptr;
    }
    // A reply that came after its exchange gave up would otherwise answer this request.
    DiscardPending(socket_);
    if (!SendAll(socket_, message, &serverAddress, serverAddressLength)) {
        return nullptr;
    }
    // The sender filter goes by the pointer: &serverAddress selects it on an unbound socket, while
    // a pointer to a copy would let other senders through.
    return ReceiveFrom(socket_, message->id, kRequestTimeoutMs, &serverAddress,
                       &serverAddressLength);
}

bool UDPSocket::ResolvePeer(const std::string& host, const std::string& port) {
    detail::ChosenAddress chosen;
    bool found = false;
    detail::Resolve(host, port, SOCK_DGRAM, chosen, found);
    if (!found) {
        return false;
    }
    log_.Write("IP address for ", port, "  ", detail::FamilyName(chosen.family), ": ",
               detail::NumericAddress(chosen.address), ":", detail::PortNumber(chosen.address),
               "\n");
    // Stored before the send, so a failed send still leaves the new peer; a failed look-up above
    // keeps the old one.
    peerAddress = chosen.address;
    peerAddressLength = chosen.length;
    return SendTo(MakeSocketMessage(0, 0), &peerAddress, peerAddressLength);
}

bool UDPSocket::Probe(SocketHandle socket) {
    if (socket == kInvalidSocket) {
        return false;
    }
    // Remembered now, because a failed receive closes the object's socket; its number may then
    // belong to another descriptor and must not serve for further tries.
    const bool own = socket == socket_;
    // A silent device costs 3 x (150 + 300 + 150) = 1800 ms at scale 1.
    for (int attempt = 0; attempt < kProbeTries; ++attempt) {
        timing::SleepFor(kProbePause);
        DiscardPending(socket);
        SocketMessagePtr probe = MakeSocketMessage(0, 0);
        *probe->data = Bytes{0xCC, 0x00, 0x01, 0x00, 0x10, 0x00};
        if (SendAll(socket, probe, &serverAddress, serverAddressLength)) {
            const SocketMessagePtr reply =
                ReceiveFrom(socket, 0, kProbeTimeoutMs, &serverAddress, &serverAddressLength);
            if (reply && IsProbeAnswer(*reply->data)) {
                return true;
            }
            if (own && socket_ != socket) {
                return false;  // the receive failed and closed the socket
            }
        }
        timing::SleepFor(kProbePause);
    }
    return false;
}

void UDPSocket::Stop() {
    Close("Stopping UDP socket...\n", "UDP socket stopped.\n");
}

}  // namespace zelkor::utilities::socket_library
