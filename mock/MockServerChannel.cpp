// The mock-server mock channel: the device document is kept by a mock server and every document
// operation is one numbered request to it over the device's socket channel.

#include "mock/MockPath.h"
#include "network/SocketChannel.h"
#include "protocol/MockChannelFacades.h"

namespace zelkor::protocol::channel {

namespace {

// Request codes of the document operations: queries travel as gets, changes as sets.
enum MockRequestCode : std::uint8_t {
    kIsDynamic = 1,
    kIsDefaultDynamic = 2,
    kEvaluate = 3,
    kGetString = 4,
    kGetInt = 5,
    kGetInt64 = 6,
    kExists = 7,
    kExistsInDefaults = 8,
    kInputSubscribe = 9,
    kOutputSubscribe = 10,
    kFrames = 11,
    kRestoreDefaults = 33,
    kResetToDefault = 34,
    kSetString = 35,
    kSetInt = 36,
    kSetInt64 = 37,
    kResetMatching = 38,
    kSetArrayElement = 39,
    kPowerCycle = 40,
    kUnsubscribe = 41,
};

Bytes LittleEndian(std::uint64_t value, int width) {
    Bytes bytes;
    for (int i = 0; i < width; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    return bytes;
}

std::uint64_t FromLittleEndian(const Bytes& bytes, int width) {
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) {
        value = value << 8 | bytes[static_cast<std::size_t>(i)];
    }
    return value;
}

Bytes TextBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

}  // namespace

SockChannelFacade::SockChannelFacade(std::shared_ptr<network::transport::SocketChannel> channel)
    : Mock(channel), socket_(std::move(channel)) {}

SockChannelFacade::~SockChannelFacade() {
    if (owner_.load() == std::this_thread::get_id()) {
        depth_ = 1;
        Unlock();
    }
}

void SockChannelFacade::Lock() {
    if (owner_.load() == std::this_thread::get_id()) {
        ++depth_;
        return;
    }
    network::MockServerMutex().lock();
    owner_ = std::this_thread::get_id();
    depth_ = 1;
}

void SockChannelFacade::Unlock() {
    if (owner_.load() != std::this_thread::get_id()) {
        return;
    }
    if (--depth_ > 0) {
        return;
    }
    owner_ = std::thread::id();
    network::MockServerMutex().unlock();
}

bool SockChannelFacade::Query(std::uint8_t code, const std::string& name, Bytes& reply, std::size_t least) {
    reply.clear();
    if (!socket_ || socket_->Get(code, name, reply) != 0 || reply.size() < least) {
        return false;
    }
    return true;
}

bool SockChannelFacade::Change(std::uint8_t code, const std::string& name, const Bytes& value) {
    return socket_ && socket_->Set(code, name, value) == 0;
}

void SockChannelFacade::PowerCycle() {
    if (!Open()) {
        return;
    }
    Change(kPowerCycle, "", {});
    Close(true);
}

bool SockChannelFacade::Open() { return socket_ && socket_->Select(); }

bool SockChannelFacade::Close(bool) { return socket_ && socket_->Release(); }

bool SockChannelFacade::IsDynamicProperty(const std::string& name) {
    Bytes reply;
    return Query(kIsDynamic, name, reply, 1) && reply[0] != 0;
}

bool SockChannelFacade::IsDefaultDynamicProperty(const std::string& name) {
    Bytes reply;
    return Query(kIsDefaultDynamic, name, reply, 1) && reply[0] != 0;
}

std::vector<std::uint8_t> SockChannelFacade::EvaluateMockProperty(const std::string& name) {
    Bytes reply;
    return Query(kEvaluate, name, reply, 1) ? reply : Bytes{};
}

std::string SockChannelFacade::GetString(const KeyPath& path) {
    Bytes reply;
    return Query(kGetString, mock::JoinMockPath(path), reply, 1) ? std::string(reply.begin(), reply.end()) : std::string();
}

std::int32_t SockChannelFacade::GetInt(const KeyPath& path) {
    Bytes reply;
    return Query(kGetInt, mock::JoinMockPath(path), reply, 4) ? static_cast<std::int32_t>(FromLittleEndian(reply, 4)) : 0;
}

std::int64_t SockChannelFacade::GetInt64(const KeyPath& path) {
    Bytes reply;
    return Query(kGetInt64, mock::JoinMockPath(path), reply, 8) ? static_cast<std::int64_t>(FromLittleEndian(reply, 8)) : 0;
}

std::uint8_t SockChannelFacade::Exists(const KeyPath& path) {
    Bytes reply;
    return Query(kExists, mock::JoinMockPath(path), reply, 1) ? reply[0] : 0;
}

std::uint8_t SockChannelFacade::ExistsInDefaults(const KeyPath& path) {
    Bytes reply;
    return Query(kExistsInDefaults, mock::JoinMockPath(path), reply, 1) ? reply[0] : 0;
}

std::vector<std::uint8_t> SockChannelFacade::InputAudioStreamSubscribe(std::shared_ptr<std::vector<std::uint8_t>> request) {
    std::string name;
    if (request) {
        for (const auto byte : *request) {
            name += std::to_string(byte) + " ";
        }
    }
    Bytes reply;
    return Query(kInputSubscribe, name, reply, 1) ? reply : Bytes{};
}

std::vector<std::uint8_t> SockChannelFacade::OutputAudioStreamSubscribe(std::uint32_t stream, OutputStreamSettings settings) {
    const std::string name = std::to_string(stream) + "/" + std::to_string(settings.first) + "/" +
                             std::to_string(settings.second) + "/" + std::to_string(settings.third);
    Bytes reply;
    return Query(kOutputSubscribe, name, reply, 1) ? reply : Bytes{};
}

bool SockChannelFacade::AudioStreamUnsubscribe(std::uint32_t stream) {
    return Change(kUnsubscribe, std::to_string(stream), {});
}

std::shared_ptr<std::vector<std::uint8_t>> SockChannelFacade::AudioStreamFrames(std::uint32_t stream) {
    Bytes reply;
    if (!Query(kFrames, std::to_string(stream), reply, 1)) {
        return nullptr;
    }
    return std::make_shared<Bytes>(std::move(reply));
}

void SockChannelFacade::RestoreDefaults() { Change(kRestoreDefaults, "", {}); }

void SockChannelFacade::AddMissingDefaults() {
    // The server keeps the defaults: the whole document is restored from them.
    RestoreDefaults();
}

bool SockChannelFacade::ResetToDefault(const KeyPath& path) {
    return Change(kResetToDefault, mock::JoinMockPath(path), {});
}

bool SockChannelFacade::SetString(const KeyPath& path, const std::string& value) {
    return Change(kSetString, mock::JoinMockPath(path), TextBytes(value));
}

bool SockChannelFacade::SetInt(const KeyPath& path, std::int32_t value) {
    return Change(kSetInt, mock::JoinMockPath(path), LittleEndian(static_cast<std::uint32_t>(value), 4));
}

bool SockChannelFacade::SetInt64(const KeyPath& path, std::int64_t value) {
    return Change(kSetInt64, mock::JoinMockPath(path), LittleEndian(static_cast<std::uint64_t>(value), 8));
}

bool SockChannelFacade::ResetMatchingToDefaults(const KeyPath& path, const std::string& text) {
    return Change(kResetMatching, mock::JoinMockPath(path), TextBytes(text));
}

bool SockChannelFacade::SetArrayElementString(const KeyPath& path, const std::string& arrayName, std::int32_t index,
                                              const KeyPath& innerPath, const std::string& value) {
    std::string name = mock::JoinMockPath(path);
    if (!arrayName.empty()) {
        name += "\\" + arrayName + "[" + std::to_string(index) + "]";
    }
    if (!innerPath.empty()) {
        name += "\\" + mock::JoinMockPath(innerPath);
    }
    return Change(kSetArrayElement, name, TextBytes(value));
}

}  // namespace zelkor::protocol::channel
