/*
 * Keeps what an agent needs to run commands: a registry handle, the firmware record and a map of
 * channels searched by protocol. Unless a handle is assigned its own registry, it points at one
 * shared instance. Channel lookups and changes go through channelsLock_ and firmware access here
 * through firmwareLock_, and both hand out shared pointers, so an object in use outlives its
 * replacement or removal.
 */
#include "command/Invoker.h"

#include "Utilities/Logging.h"

namespace zelkor::protocol {

using utilities::logging::GlobalTraceAgent;

namespace {

// Built on first use; never destroyed, since threads of agents that outlive the process's static
// objects at its exit may still create commands.
const std::shared_ptr<const device::command::CommandRegistry>& SharedRegistry() {
    // Initialization of a function-local static is thread-safe, so concurrent first callers wait
    // for one build and then share its result.
    static const auto* registry = [] {
        auto built = std::make_shared<device::command::CommandRegistry>();
        device::command::BuildCommandRegistry(*built);
        return new std::shared_ptr<const device::command::CommandRegistry>(std::move(built));
    }();
    return *registry;
}

}  // namespace

RegistryHandle::RegistryHandle() : registry_(SharedRegistry()) {}

// Copies the given registry, so later changes to the argument have no effect here. Other handles
// keep the registry they had.
RegistryHandle& RegistryHandle::operator=(const device::command::CommandRegistry& own) {
    registry_ = std::make_shared<const device::command::CommandRegistry>(own);
    return *this;
}

Invoker::Invoker(int productKind) : productKind_(productKind) {}

Invoker::~Invoker() {
    std::map<std::string, std::shared_ptr<channel::Facade>> channels;
    {
        std::lock_guard<std::mutex> lock(channelsLock_);
        // Swapping the map out lets the facades be released after the lock is gone, so their
        // destructors do not run under channelsLock_.
        channels.swap(channels_);
    }
    channels.clear();
    workerQueue_.Stop();
}

// The base versions of these three drop the callback without calling it, so a caller gets no
// response unless a subclass overrides them.
void Invoker::Get(const std::string& /*name*/, ResponseCallback /*callback*/) {}

void Invoker::RunFileCommand(const std::string& /*name*/,
                             const std::vector<std::uint8_t>& /*values*/, std::uint64_t /*number*/,
                             ResponseCallback /*callback*/, ProgressFunction /*progress*/) {}

void Invoker::Execute(const std::string& /*name*/, std::vector<int> /*values*/,
                      ResponseCallback /*callback*/) {}

// Preferences are keys of the channel map, while the protocol is asked of each facade. The
// earliest preference whose channel speaks it wins; absent kinds and null facades are passed over.
std::shared_ptr<channel::Facade> Invoker::FindByPreference(const std::string& protocol) const {
    // channelsLock_ is held by the caller.
    for (const auto& preference : channelPreferences_) {
        auto it = channels_.find(preference);
        if (it != channels_.end() && it->second && it->second->Protocol() == protocol) {
            return it->second;
        }
    }
    return nullptr;
}

std::shared_ptr<channel::Facade> Invoker::GetChannel(const std::string& protocol,
                                                     const std::string& fallback) {
    std::shared_ptr<channel::Facade> found;
    std::size_t channelCount = 0;
    std::unique_lock<std::mutex> lock(channelsLock_);
    // Without preferences the protocol name itself serves as the map key.
    if (channelPreferences_.empty()) {
        auto it = channels_.find(protocol);
        if (it == channels_.end() && !fallback.empty()) {
            it = channels_.find(fallback);
        }
        if (it != channels_.end()) {
            found = it->second;
        }
    } else {
        found = FindByPreference(protocol);
        // The fallback is tried only after the whole list has failed for the first protocol. A
        // last-ranked channel speaking that protocol therefore beats a first-ranked one speaking
        // the fallback.
        if (!found && !fallback.empty()) {
            found = FindByPreference(fallback);
        }
    }
    channelCount = channels_.size();
    lock.unlock();
    if (!found) {
        GlobalTraceAgent().Trace(utilities::logging::kTraceError, 0, nullptr,
                                 "Throwing channel not found: \nProduct: %d\nProtocol: %s "
                                 "%s\nchannels_.size() =  %zu",
                                 productKind_, protocol, fallback, channelCount);
        throw device::command::kMissingChannelOrArgument;
    }
    return found;
}

std::vector<std::string> Invoker::ChannelPreferences() {
    return channelPreferences_;
}

void Invoker::AddChannel(const std::string& kind, std::shared_ptr<channel::Facade> facade) {
    // Declared before the lock guard and so destroyed after it: the old facade is released once
    // the mutex is free. Swapping these two lines would run its destructor under the lock.
    std::shared_ptr<channel::Facade> replaced;
    std::lock_guard<std::mutex> lock(channelsLock_);
    auto& entry = channels_[kind];
    replaced = std::move(entry);
    entry = std::move(facade);
}

void Invoker::RemoveChannelIfProtocol(const std::string& kind, const std::string& protocol) {
    std::shared_ptr<channel::Facade> removed;
    std::lock_guard<std::mutex> lock(channelsLock_);
    auto it = channels_.find(kind);
    if (it != channels_.end() && it->second && it->second->Protocol() == protocol) {
        // Moved out before the erase so that, as in AddChannel, the last release can happen after
        // unlocking.
        removed = std::move(it->second);
        channels_.erase(it);
    }
}

std::vector<std::string> Invoker::ChannelKinds() const {
    std::lock_guard<std::mutex> lock(channelsLock_);
    std::vector<std::string> kinds;
    for (const auto& entry : channels_) {
        kinds.push_back(entry.first);
    }
    return kinds;
}

void Invoker::SetFirmware(std::shared_ptr<device::firmware::Firmware> firmware) {
    std::lock_guard<std::mutex> lock(firmwareLock_);
    firmware_ = std::move(firmware);
}

std::shared_ptr<device::firmware::Firmware> Invoker::FirmwareRecord() const {
    std::lock_guard<std::mutex> lock(firmwareLock_);
    return firmware_;
}

}  // namespace zelkor::protocol
