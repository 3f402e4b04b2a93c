#include "network/SocketChannel.h"

#include "Utilities/MockSession.h"
#include "Utilities/TcpMockClient.h"
#include "Utilities/Text.h"

namespace zelkor::network {

std::mutex& MockServerMutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace zelkor::network

namespace zelkor::network::transport {

namespace sock = utilities::socket_library;

SocketChannel::SocketChannel(std::shared_ptr<sock::TcpMockClient> client, std::string guidText)
    : Channel(utilities::Utf8ToUtf16(guidText), kChannelMockSocket),
      client_(std::move(client)),
      guidText_(std::move(guidText)) {}

SocketChannel::~SocketChannel() = default;

bool SocketChannel::HoldsSelection() {
    if (released_.load() != 0) {
        return false;
    }
    // A selection that the session gave up, or that another device's selection replaced, is no
    // longer this channel's to release.
    Guid device{};
    const auto& selected = client_->SelectedDevice();
    if (sock::StringToGuid(guidText_, device) != 0 || !selected || !(*selected == device)) {
        released_ = 1;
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
    if (HoldsSelection()) {
        lastError_ = client_->ReleaseDevice();
        if (lastError_ != sock::kMockErrorSuccess) {
            return false;
        }
        released_ = 1;
    }
    Guid device{};
    if (sock::StringToGuid(guidText_, device) != 0) {
        lastError_ = sock::kMockErrorDeviceIdNotFound;
        return false;
    }
    sock::MockDeviceRecord record;
    lastError_ = client_->SelectDevice(device, record);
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
    if (!HoldsSelection()) {
        return true;
    }
    lastError_ = client_->ReleaseDevice();
    if (lastError_ != sock::kMockErrorSuccess) {
        return false;
    }
    released_ = 1;
    return true;
}

std::uint8_t SocketChannel::Command(std::uint8_t command, const Bytes& payload, Bytes& value) {
    foreignReply_.reset();
    Bytes answer;
    lastError_ = client_ ? client_->SendCommand(payload, answer) : sock::kMockErrorSendFailed;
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
