#include "network/SocketChannel.h"

#include <cstdint>
#include <utility>

#include "Utilities/MockSession.h"
#include "Utilities/TcpMockClient.h"
#include "Utilities/Text.h"
#include "Utilities/WeakRegistry.h"

namespace zelkor::network {

std::mutex& MockServerMutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace zelkor::network

namespace zelkor::network::transport {

namespace sock = utilities::socket_library;

namespace {

// The lock of a device of a session: one per client object and device GUID text, while a channel
// of it lives. Never destroyed: a thread may still use it while the process ends.
std::shared_ptr<std::recursive_mutex> DeviceLockOf(const sock::TcpMockClient* client,
                                                   const std::string& guidText) {
    using Key = std::pair<std::uintptr_t, std::string>;
    static auto* registry = new utilities::WeakRegistry<Key, std::recursive_mutex>();
    return registry->Acquire(Key{reinterpret_cast<std::uintptr_t>(client), guidText},
                             [] { return std::make_shared<std::recursive_mutex>(); });
}

}  // namespace

SocketChannel::SocketChannel(std::shared_ptr<sock::TcpMockClient> client, std::string guidText)
    : Channel(utilities::Utf8ToUtf16(guidText), kChannelMockSocket),
      client_(std::move(client)),
      guidText_(std::move(guidText)),
      deviceLock_(DeviceLockOf(client_.get(), guidText_)) {
    Guid device{};
    if (sock::StringToGuid(guidText_, device) == 0) {
        device_ = device;
    }
}

SocketChannel::~SocketChannel() = default;

bool SocketChannel::SessionSelectsThisDevice() const {
    const auto& selected = client_->SelectedDevice();
    return device_ && selected && *selected == *device_;
}

bool SocketChannel::EndOtherSelection() {
    if (!client_->SelectedDevice() || SessionSelectsThisDevice()) {
        return true;
    }
    lastError_ = client_->ReleaseDevice();
    if (lastError_ != sock::kMockErrorSuccess) {
        // The session restores itself without the selection on its next exchange.
        client_->AbandonSelection();
        return false;
    }
    return true;
}

bool SocketChannel::Select() {
    lastError_ = sock::kMockErrorSuccess;
    if (!client_) {
        lastError_ = sock::kMockErrorSendFailed;
        return false;
    }
    if (released_.load() == 0 && SessionSelectsThisDevice()) {
        lastError_ = client_->ReleaseDevice();
        if (lastError_ != sock::kMockErrorSuccess) {
            return false;
        }
        released_ = 1;
    }
    if (!device_) {
        lastError_ = sock::kMockErrorDeviceIdNotFound;
        return false;
    }
    if (!EndOtherSelection()) {
        return false;
    }
    sock::MockDeviceRecord record;
    lastError_ = client_->SelectDevice(*device_, record);
    if (lastError_ != sock::kMockErrorSuccess) {
        return false;
    }
    released_ = 0;
    return true;
}

bool SocketChannel::Release() {
    lastError_ = sock::kMockErrorSuccess;
    if (released_.load() != 0) {
        return true;
    }
    if (!client_) {
        lastError_ = sock::kMockErrorSendFailed;
        return false;
    }
    // A selection that the session gave up, or that another device's selection replaced, is no
    // longer the session's to release.
    if (SessionSelectsThisDevice()) {
        lastError_ = client_->ReleaseDevice();
        if (lastError_ != sock::kMockErrorSuccess) {
            return false;
        }
    }
    released_ = 1;
    return true;
}

std::uint8_t SocketChannel::Command(std::uint8_t command, const Bytes& payload, Bytes& value) {
    foreignReply_.reset();
    if (!client_) {
        lastError_ = sock::kMockErrorSendFailed;
        return sock::kMockStatusServerError;
    }
    if (released_.load() != 0) {
        // Without a selection of its own, a command must not reach another device's selection:
        // it fails as one without any selection does.
        if (client_->SelectedDevice() && !SessionSelectsThisDevice()) {
            lastError_ = sock::kMockErrorInvalidClientState;
            return sock::kMockStatusServerError;
        }
    } else if (!SessionSelectsThisDevice()) {
        // Another device took the session's selection meanwhile: this device's turn again.
        if (!EndOtherSelection()) {
            return sock::kMockStatusServerError;
        }
        sock::MockDeviceRecord record;
        lastError_ = client_->SelectDevice(*device_, record);
        if (lastError_ != sock::kMockErrorSuccess) {
            return sock::kMockStatusServerError;
        }
    }
    Bytes answer;
    lastError_ = client_->SendCommand(payload, answer);
    if (lastError_ != sock::kMockErrorSuccess) {
        return sock::kMockStatusServerError;
    }
    // A reply that names another request answers nothing that was asked, whatever its bytes say.
    foreignReply_ = sock::MockReplyNamesOther(command, answer);
    if (foreignReply_) {
        value.clear();
        return sock::kMockStatusInvalidOp;
    }
    return sock::ParseMockCommandReply(answer, value);
}

std::uint8_t SocketChannel::Get(std::uint8_t command, const std::string& name, Bytes& reply) {
    Bytes payload;
    if (!sock::BuildMockGetCommand(command, name, payload)) {
        return sock::kMockStatusInvalidProperty;
    }
    return Command(command, payload, reply);
}

std::uint8_t SocketChannel::Set(std::uint8_t command, const std::string& name, const Bytes& value) {
    Bytes payload;
    if (!sock::BuildMockSetCommand(command, name, value, payload)) {
        return sock::kMockStatusInvalidProperty;
    }
    Bytes dropped;
    return Command(command, payload, dropped);
}

ChannelList CreateSocketChannels(const std::shared_ptr<sock::TcpMockClient>& client,
                                 const std::string& guidText) {
    return ChannelList{std::make_shared<SocketChannel>(client, guidText)};
}

}  // namespace zelkor::network::transport
