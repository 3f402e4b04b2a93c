/*
 * Refuses packet traffic in the base facade, where reading throws and writing answers false, and
 * ties each concrete facade to its transport channel. The socket facade also records which thread
 * took the mock server mutex, so that Unlock and the destructor release it on that thread alone.
 */
#include "protocol/MockChannelFacades.h"

#include "network/FileChannel.h"
#include "network/SocketChannel.h"

namespace zelkor::protocol::channel {

std::shared_ptr<Packet> MockFacadeBase::Read() {
    throw kUnusableChannel;
}

bool MockFacadeBase::Write(std::shared_ptr<Packet>) {
    return false;
}

void MockFacadeBase::SetProtocol(const std::string& protocol) {
    protocol_ = protocol;
}

bool MockFacadeBase::GetPropertyRange(std::int32_t, std::array<std::int64_t, 3>&, bool,
                                      std::int32_t) {
    return false;
}

File::File(std::shared_ptr<network::transport::FileChannel> channel)
    : MockFacadeBase(channel), file_(std::move(channel)) {}

File::~File() = default;

SockChannelFacade::SockChannelFacade(std::shared_ptr<network::transport::SocketChannel> channel)
    : MockFacadeBase(channel), socket_(std::move(channel)) {}

SockChannelFacade::~SockChannelFacade() {
    Unlock();
}

void SockChannelFacade::Lock() {
    if (owner_.load() == std::this_thread::get_id()) {
        return;
    }
    network::MockServerMutex().lock();
    owner_ = std::this_thread::get_id();
}

void SockChannelFacade::Unlock() {
    if (owner_.load() != std::this_thread::get_id()) {
        return;
    }
    // Cleared before the mutex is released: afterwards another thread may already have stored its
    // own id, which a late clear would erase.
    owner_ = std::thread::id();
    network::MockServerMutex().unlock();
}

}  // namespace zelkor::protocol::channel
