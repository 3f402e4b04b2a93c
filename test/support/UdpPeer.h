#pragma once

// A UDP peer for tests: a socket bound to 127.0.0.1 on an ephemeral port whose thread records
// every datagram it receives and answers each with what the responder returns (0..n datagrams,
// sent back to the sender in order). It can also send datagrams of its own to any local port.

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Utilities/Bytes.h"

namespace zelkor::test {

class UdpPeer {
  public:
    // Runs on the peer's thread for every datagram received; the datagrams it returns are sent
    // back to the sender.
    using Responder = std::function<std::vector<Bytes>(const Bytes& datagram)>;

    // Binds and starts at once. Throws std::runtime_error when it cannot bind.
    explicit UdpPeer(Responder responder = {});
    // Stops and joins the thread, closes the socket.
    ~UdpPeer();
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    std::string Port() const { return std::to_string(port_); }
    int PortNumber() const { return port_; }

    void SetResponder(Responder responder);
    // Sends one datagram from this peer's socket to 127.0.0.1:port.
    bool SendTo(int port, const Bytes& datagram) const;

    std::vector<Bytes> Received() const;
    // The port the last datagram came from (0 before any).
    int LastSenderPort() const;
    // Waits until `count` datagrams were received; false after the (scaled) time-out.
    bool WaitForReceived(std::size_t count, std::chrono::milliseconds timeout) const;

  private:
    void Run();

    int fd_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    int port_ = 0;
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    Responder responder_;
    std::vector<Bytes> received_;
    int lastSenderPort_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace zelkor::test
