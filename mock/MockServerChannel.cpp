// The mock-server mock channel: the device document is kept by a mock server and every document
// operation is one request to it.

#include "network/SocketChannel.h"
#include "protocol/MockChannelFacades.h"

namespace zelkor::protocol::channel {

SockChannelFacade::SockChannelFacade(std::shared_ptr<network::transport::SocketChannel> channel)
    : Mock(channel), socket_(std::move(channel)) {}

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
    owner_ = std::thread::id();
    network::MockServerMutex().unlock();
}

// The document operations are not served yet: each gives its failure value.
void SockChannelFacade::PowerCycle() {}
bool SockChannelFacade::Open() { return false; }
bool SockChannelFacade::Close(bool) { return true; }
bool SockChannelFacade::IsDynamicProperty(const std::string&) { return false; }
bool SockChannelFacade::IsDefaultDynamicProperty(const std::string&) { return false; }
std::vector<std::uint8_t> SockChannelFacade::EvaluateMockProperty(const std::string&) { return {}; }
std::string SockChannelFacade::GetString(const KeyPath&) { return {}; }
std::int32_t SockChannelFacade::GetInt(const KeyPath&) { return 0; }
std::int64_t SockChannelFacade::GetInt64(const KeyPath&) { return 0; }
std::uint8_t SockChannelFacade::Exists(const KeyPath&) { return 0; }
std::uint8_t SockChannelFacade::ExistsInDefaults(const KeyPath&) { return 0; }
std::vector<std::uint8_t> SockChannelFacade::InputAudioStreamSubscribe(std::shared_ptr<std::vector<std::uint8_t>>) { return {}; }
std::vector<std::uint8_t> SockChannelFacade::OutputAudioStreamSubscribe(std::uint32_t, OutputStreamSettings) { return {}; }
bool SockChannelFacade::AudioStreamUnsubscribe(std::uint32_t) { return false; }
std::shared_ptr<std::vector<std::uint8_t>> SockChannelFacade::AudioStreamFrames(std::uint32_t) { return nullptr; }
void SockChannelFacade::RestoreDefaults() {}
void SockChannelFacade::AddMissingDefaults() {}
bool SockChannelFacade::ResetToDefault(const KeyPath&) { return false; }
bool SockChannelFacade::SetString(const KeyPath&, const std::string&) { return false; }
bool SockChannelFacade::SetInt(const KeyPath&, std::int32_t) { return false; }
bool SockChannelFacade::SetInt64(const KeyPath&, std::int64_t) { return false; }
bool SockChannelFacade::ResetMatchingToDefaults(const KeyPath&, const std::string&) { return false; }
bool SockChannelFacade::SetArrayElementString(const KeyPath&, const std::string&, std::int32_t, const KeyPath&,
                                              const std::string&) {
    return false;
}

}  // namespace zelkor::protocol::channel
