#pragma once

// The protocol channels of mock devices: one over a mock device file, one over a device of a
// mock-server session. They start with an empty protocol kind and serve no protocol kind yet, so
// Read throws kUnusableChannel and Write refuses; the mock device engine gives them their
// exchanges. The mock-server facade holds MockServerMutex from Lock to Unlock, since one TCP
// connection serves every device of the session.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "protocol/ChannelFacade.h"

namespace zelkor::network::transport {
class FileChannel;
class SocketChannel;
}  // namespace zelkor::network::transport

namespace zelkor::protocol::channel {

// Common part: the protocol kind and the refusals of a facade without an exchange of its own.
class MockFacadeBase : public Facade {
  public:
    using Facade::Facade;

    // Throws kUnusableChannel: no protocol kind is served.
    std::shared_ptr<Packet> Read() override;
    // False: nothing is written.
    bool Write(std::shared_ptr<Packet> packet) override;
    void SetProtocol(const std::string& protocol) override;
    // False: mock devices have no camera properties here.
    bool GetPropertyRange(std::int32_t property, std::array<std::int64_t, 3>& range, bool selector,
                          std::int32_t flags) override;
};

class File : public MockFacadeBase {
  public:
    explicit File(std::shared_ptr<network::transport::FileChannel> channel);
    ~File() override;

    const std::shared_ptr<network::transport::FileChannel>& FileChannel() const { return file_; }

  private:
    std::shared_ptr<network::transport::FileChannel> file_;
};

class SockChannelFacade : public MockFacadeBase {
  public:
    explicit SockChannelFacade(std::shared_ptr<network::transport::SocketChannel> channel);
    // Lets go of MockServerMutex when the destroying thread took it through this facade.
    ~SockChannelFacade() override;

    // Takes MockServerMutex (blocking); a second Lock on the same thread without Unlock does
    // nothing.
    void Lock() override;
    // Lets go of MockServerMutex when the calling thread took it through this facade.
    void Unlock() override;

    const std::shared_ptr<network::transport::SocketChannel>& SocketChannel() const {
        return socket_;
    }

  private:
    std::shared_ptr<network::transport::SocketChannel> socket_;
    std::atomic<std::thread::id> owner_{};
};

}  // namespace zelkor::protocol::channel
