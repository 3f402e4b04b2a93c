/*
 * Runs a loopback UDP endpoint on a background thread that sleeps in poll on two descriptors, the
 * socket and a wake pipe. The constructor creates both and learns its port before starting the
 * thread, so the loop finds them ready. Each datagram is recorded under the lock, waiters are
 * notified, and then the responder's replies go out. The destructor sets the stop flag, wakes the
 * thread through the pipe and joins it before closing any descriptor.
 */
#include "support/UdpPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "Utilities/Time.h"

namespace zelkor::test {
namespace {

sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
}

}  // namespace

UdpPeer::UdpPeer(Responder responder) : responder_(std::move(responder)) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::runtime_error("udp peer: no wake pipe");
    }
    wakeRead_ = pipeFds[0];
    wakeWrite_ = pipeFds[1];
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel pick a free port; getsockname then overwrites `address` with the one
    // chosen, which is where `port_` comes from.
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof(address);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        ::close(wakeRead_);
        ::close(wakeWrite_);
        throw std::runtime_error("udp peer: cannot bind 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
        try {
            Run();
        } catch (...) {
            // A fixture thread must never take the test process down.
        }
    });
}

UdpPeer::~UdpPeer() {
    {
        // The flag must be set before the byte is written: the loop checks it on waking, and poll
        // has no time-out to make it look again.
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    const char c = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeWrite_, &c, 1);
    if (thread_.joinable()) {
        thread_.join();
    }
    ::close(fd_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
}

void UdpPeer::SetResponder(Responder responder) {
    std::lock_guard<std::mutex> guard(lock_);
    responder_ = std::move(responder);
}

bool UdpPeer::SendTo(int port, const Bytes& datagram) const {
    const sockaddr_in address = Loopback(port);
    // True means the kernel took the whole datagram, not that anyone received it.
    return ::sendto(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&address),
                    sizeof(address)) == static_cast<ssize_t>(datagram.size());
}

std::vector<Bytes> UdpPeer::Received() const {
    std::lock_guard<std::mutex> guard(lock_);
    return received_;
}

int UdpPeer::LastSenderPort() const {
    std::lock_guard<std::mutex> guard(lock_);
    return lastSenderPort_;
}

bool UdpPeer::WaitForReceived(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> guard(lock_);
    return utilities::timing::WaitFor(changed_, guard, timeout,
                                      [&] { return received_.size() >= count; });
}

void UdpPeer::Run() {
    for (;;) {
        pollfd entries[2] = {{wakeRead_, POLLIN, 0}, {fd_, POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if ((entries[0].revents & POLLIN) != 0) {
            std::lock_guard<std::mutex> guard(lock_);
            if (stopping_) {
                return;
            }
        }
        if ((entries[1].revents & POLLIN) == 0) {
            continue;
        }
        // Larger than any UDP payload over IPv4 (at most 65507 bytes), so recvfrom never cuts a
        // datagram short.
        Bytes datagram(65536);
        sockaddr_in sender{};
        socklen_t length = sizeof(sender);
        const ssize_t count = ::recvfrom(fd_, datagram.data(), datagram.size(), 0,
                                         reinterpret_cast<sockaddr*>(&sender), &length);
        if (count < 0) {
            continue;
        }
        // An empty datagram gives a count of 0 and is still recorded and answered.
        datagram.resize(static_cast<std::size_t>(count));
        Responder responder;
        {
            std::lock_guard<std::mutex> guard(lock_);
            received_.push_back(datagram);
            lastSenderPort_ = ntohs(sender.sin_port);
            // The copy lets the responder run without the lock, so it may itself call Received or
            // SetResponder without deadlock. A replacement set meanwhile applies from the next
            // datagram on.
            responder = responder_;
        }
        // Waiters wake before the replies are sent, so WaitForReceived returning true does not
        // mean the answer has gone out.
        changed_.notify_all();
        if (responder) {
            for (const Bytes& reply : responder(datagram)) {
                ::sendto(fd_, reply.data(), reply.size(), MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&sender), length);
            }
        }
    }
}

}  // namespace zelkor::test
