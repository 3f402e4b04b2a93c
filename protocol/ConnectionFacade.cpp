/*
 * Turns product and build texts into enum values, and keeps one connection's channel facades in a
 * map keyed by kind text. Code that touches the map holds channelsLock_ for the whole step, so a
 * copy shows the map either before or after another thread's change. Adding and removing a
 * push-event channel derive the key from the port through the same function.
 */
#include "protocol/ConnectionFacade.h"

#include <utility>

#include "network/Connection.h"
#include "protocol/ChannelFacade.h"

namespace zelkor::protocol::connection {

std::optional<ProductKind> ProductKindFromTypeText(const std::string& text) {
    static const std::map<std::string, ProductKind> kKinds{
        {"kbr8", kProductKbr7},
        {"kbr7", kProductKbr7},
        {"kbr6", kProductKbr6},
        {"dual-kbr", kProductKbr6},
        {"kbr5", kProductKbr5},
        {"rk47", kProductRk47},
        {"generic-uvc", kProductGenericUvc},
    };
    const auto found = kKinds.find(text);
    if (found == kKinds.end()) {
        return std::nullopt;
    }
    return found->second;
}

FirmwareBuildType BuildTypeFromText(const std::string& text) {
    if (text == "manufacturing") {
        return kBuildManufacturing;
    }
    if (text == "release") {
        return kBuildRelease;
    }
    if (text == "development") {
        return kBuildDevelopment;
    }
    return kBuildUnknown;
}

Facade::Facade(std::shared_ptr<network::physical::Connection> connection)
    : connection_(std::move(connection)) {}

Facade::~Facade() = default;

ChannelMap Facade::Channels() const {
    // The copied shared pointers keep their channel facades alive even if an entry is removed
    // afterwards.
    std::lock_guard<std::mutex> guard(channelsLock_);
    return channels_;
}

void Facade::SetChannel(const std::string& kind, std::shared_ptr<channel::Facade> facade) {
    std::lock_guard<std::mutex> guard(channelsLock_);
    channels_[kind] = std::move(facade);
}

std::string Facade::PushEventKind(std::uint16_t port) {
    return "push-event" + std::to_string(port);
}

bool Facade::HasChannel(const std::string& kind) const {
    std::lock_guard<std::mutex> guard(channelsLock_);
    return channels_.count(kind) != 0;
}

bool Facade::AddPushEventChannel(std::uint16_t port, std::shared_ptr<channel::Facade> facade) {
    std::lock_guard<std::mutex> guard(channelsLock_);
    // emplace leaves an existing entry alone and reports false in second. A separate HasChannel
    // call beforehand would let another thread add the same port in between.
    return channels_.emplace(PushEventKind(port), std::move(facade)).second;
}

bool Facade::RemovePushEventChannel(std::uint16_t port) {
    // RemoveChannel takes channelsLock_ itself. The mutex is not recursive, so it must not be held
    // here.
    return RemoveChannel(PushEventKind(port));
}

bool Facade::RemoveChannel(const std::string& kind) {
    std::lock_guard<std::mutex> guard(channelsLock_);
    return channels_.erase(kind) > 0;
}

}  // namespace zelkor::protocol::connection
