/*
 * Binds one UDP socket per event channel and filters what arrives on it down to datagrams from a
 * single expected host. ExpectPeer or AnnounceTo has to succeed first, because ReceiveFromPeer
 * compares each sender with the address they store and drops everything until one is set. Name
 * resolution, the loopback test and the time conversion live in file-local helpers. The channel
 * list at the end is independent of the sockets and does its work under its own mutex.
 */
#include "network/UdpEventChannel.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <iostream>

#include "Utilities/SocketLibrary.h"
#include "Utilities/Text.h"
#include "Utilities/Time.h"
#include "Utilities/UDPSocket.h"

namespace zelkor::network::transport {
namespace {

namespace sockets = utilities::socket_library;
namespace timing = utilities::timing;

// Same address family and address; the source port is not compared (a device or the mock server
// may push from any port).
bool SameHost(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family) {
        return false;
    }
    if (a.ss_family == AF_INET) {
        const auto& a4 = reinterpret_cast<const sockaddr_in&>(a);
        const auto& b4 = reinterpret_cast<const sockaddr_in&>(b);
        return a4.sin_addr.s_addr == b4.sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6) {
        const auto& a6 = reinterpret_cast<const sockaddr_in6&>(a);
        const auto& b6 = reinterpret_cast<const sockaddr_in6&>(b);
        return std::memcmp(&a6.sin6_addr, &b6.sin6_addr, sizeof(a6.sin6_addr)) == 0;
    }
    return false;
}

// The requested (unscaled) length of a real time span, rounded up to whole milliseconds, so that
// a wait handed on to code that scales it again ends at the same real time.
int RequestedMilliseconds(timing::Duration real) {
    // Zero is returned only for a span that has run out, which ReceiveFromPeer takes as the end of
    // its wait.
    if (real <= timing::Duration::zero()) {
        return 0;
    }
    // Dividing undoes the scale: 50 ms of real time at scale 0.5 becomes a request for 100 ms.
    // Adding 0.999 rounds up, so 2.3 gives 3, and the floor of 1 keeps a tiny remainder from
    // reading as expired.
    const double scale = timing::GetScale();
    const double ms = std::chrono::duration<double, std::milli>(real).count() / scale;
    return std::max(1, static_cast<int>(ms + 0.999));
}

// The numeric text of `host`'s address when it resolves to a loopback address; empty otherwise.
std::string LoopbackAddressOf(const std::string& host) {
    if (host.empty()) {
        return {};
    }
    // Only the address is used, so port "0" merely fills the service argument.
    sockets::detail::ChosenAddress chosen;
    bool found = false;
    sockets::detail::Resolve(host, "0", SOCK_DGRAM, chosen, found);
    if (!found) {
        return {};
    }
    bool loopback = false;
    if (chosen.family == AF_INET) {
        const auto& a4 = reinterpret_cast<const sockaddr_in&>(chosen.address);
        loopback = (ntohl(a4.sin_addr.s_addr) >> 24) == 127;
    } else if (chosen.family == AF_INET6) {
        const auto& a6 = reinterpret_cast<const sockaddr_in6&>(chosen.address);
        loopback = IN6_IS_ADDR_LOOPBACK(&a6.sin6_addr);
    }
    return loopback ? sockets::detail::NumericAddress(chosen.address) : std::string();
}

}  // namespace

std::string EventBindAddress(const std::string& peerHost) {
    const std::string loopback = LoopbackAddressOf(peerHost);
    return loopback.empty() ? "0.0.0.0" : loopback;
}

// The base class is built before the members, so it reads `port` while the text is still there;
// socket_ then uses host_ and port_, which must stay declared ahead of it.
UDPEventChannel::UDPEventChannel(std::string host, std::string port)
    : Channel(utilities::Utf8ToUtf16(port), kChannelUdpEvent),
      host_(std::move(host)),
      port_(std::move(port)),
      socket_(std::make_shared<sockets::UDPSocket>(true, host_, port_,
                                                   LoopbackAddressOf(host_).empty())) {
    socket_->SetOutputStream(std::cout, true);
    // A receive takes the largest datagram the socket allows.
    socket_->readSize = socket_->maxDatagramSize;
}

UDPEventChannel::~UDPEventChannel() = default;

std::size_t UDPEventChannel::MaxWriteSize() const {
    return static_cast<std::size_t>(socket_->maxDatagramSize);
}

std::size_t UDPEventChannel::MaxReadSize() const {
    return static_cast<std::size_t>(socket_->maxDatagramSize);
}

bool UDPEventChannel::IsOpen() const {
    return socket_->IsOpen();
}

bool UDPEventChannel::ExpectPeer(const std::string& host) {
    sockets::detail::ChosenAddress chosen;
    bool found = false;
    sockets::detail::Resolve(host, "0", SOCK_DGRAM, chosen, found);
    if (!found || host.empty()) {
        return false;
    }
    // Reached only after a successful lookup, so a failed call keeps the earlier peer. A non-zero
    // length is what marks a peer as set.
    expectedPeer_ = chosen.address;
    expectedPeerLength_ = chosen.length;
    return true;
}

bool UDPEventChannel::AnnounceTo(const std::string& host, const std::string& port) {
    if (host.empty() || !socket_->ResolvePeer(host, port)) {
        return false;
    }
    expectedPeer_ = socket_->peerAddress;
    expectedPeerLength_ = socket_->peerAddressLength;
    return true;
}

SharedBytes UDPEventChannel::ReceiveFromPeer(std::chrono::milliseconds wait) {
    // The deadline is fixed once, so unwanted datagrams cannot prolong the wait: with a 100 ms
    // wait at scale 1, a stray one at 40 ms leaves about 60 ms for the next receive.
    const auto deadline = timing::Deadline(wait);
    for (;;) {
        const timing::Duration left = deadline - timing::Clock::now();
        const int leftMs = RequestedMilliseconds(left);
        if (leftMs == 0) {
            return nullptr;
        }
        // Tested on every pass, since a failed receive can close the socket midway; the sleep then
        // covers just the time left.
        if (!socket_->IsOpen()) {
            timing::SleepFor(std::chrono::milliseconds(leftMs));
            return nullptr;
        }
        // Fresh on each pass, so the length again states the full buffer size and no earlier
        // sender's address lingers.
        sockaddr_storage sender{};
        socklen_t senderLength = sizeof(sender);
        const sockets::SocketMessagePtr message =
            socket_->Receive(0, leftMs, &sender, &senderLength);
        if (!message) {
            continue;  // the wait ran out (the loop ends) or the socket failed and closed
        }
        if (!HasExpectedPeer() || !SameHost(sender, expectedPeer_) || !message->data ||
            message->data->empty()) {
            continue;
        }
        return message->data;
    }
}

void EventChannelList::Add(ChannelPtr channel) {
    std::lock_guard<std::mutex> guard(lock_);
    channels_.push_back(std::move(channel));
}

bool EventChannelList::RemoveByName(const std::wstring& name) {
    ChannelPtr removed;  // released after the lock, so a closing socket does not hold it
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Null entries are skipped, and with duplicate names the later ones stay in the list.
        const auto found =
            std::find_if(channels_.begin(), channels_.end(),
                         [&](const ChannelPtr& c) { return c && c->Name() == name; });
        if (found == channels_.end()) {
            return false;
        }
        removed = std::move(*found);
        channels_.erase(found);
    }
    return true;
}

// Returns a copy, so callers can walk it without the lock while other threads add or remove
// channels.
ChannelList EventChannelList::Snapshot() const {
    std::lock_guard<std::mutex> guard(lock_);
    return channels_;
}

}  // namespace zelkor::network::transport
