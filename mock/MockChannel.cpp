#include "mock/MockChannel.h"

#include "network/Channel.h"

namespace zelkor::protocol::channel {

Mock::Mock(std::shared_ptr<network::transport::Channel> transport)
    : Facade(transport), mockTransport_(std::move(transport)) {}

Mock::~Mock() = default;

void Mock::SetProtocol(const std::string& protocol) { protocol_ = protocol; }

bool Mock::GetPropertyRange(std::int32_t, std::array<std::int64_t, 3>&, bool, std::int32_t) { return false; }

std::vector<PropertyDescriptor> Mock::CopyPropertyList() const {
    std::lock_guard lock(sharedLock_);
    return properties_;
}

void Mock::SetPropertyList(std::vector<PropertyDescriptor> properties) {
    std::lock_guard lock(sharedLock_);
    properties_ = std::move(properties);
}

std::string Mock::FirmwareVersion() const {
    std::lock_guard lock(sharedLock_);
    return firmwareVersion_;
}

void Mock::SetFirmwareVersion(std::string version) {
    std::lock_guard lock(sharedLock_);
    firmwareVersion_ = std::move(version);
}

MockAutoClose::MockAutoClose(Mock* mock, bool persist) : mock_(mock), persist_(persist) {
    if (mock_ != nullptr && !mock_->Open()) {
        mock_ = nullptr;
    }
}

MockAutoClose::~MockAutoClose() {
    if (mock_ == nullptr) {
        return;
    }
    try {
        mock_->Close(persist_);
    } catch (...) {
        // Closing is best effort: nothing leaves a destructor.
    }
}

std::int32_t GetMockUsbSpeed(Mock& mock) {
    MockLockScope lock(mock);
    MockAutoCloseHolder guard(&mock, false);
    if (mock.Exists({"state", "usbSpeed"}) == 0) {
        guard.Replace(true);
        mock.ResetToDefault({"state", "usbSpeed"});
        mock.ResetToDefault({"state", "usbSpeedMode"});
    }
    return mock.GetInt({"state", "usbSpeed"});
}

}  // namespace zelkor::protocol::channel
