#pragma once

// The base of every agent: the command registry, the device's firmware record and product kind,
// the protocol channels it may use with an order of preference, and the worker queue on which its
// commands run. The registry is read-only once built and the same for every agent, so the agents
// share one, built on first use and kept for the life of the process (a device makes several
// agents, and a registry takes a moment to build). Preferences are set up before commands run and only read afterwards;
// the channel map is guarded, since the push-event work adds and removes channels while commands
// look channels up.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "command/CommandRegistry.h"
#include "command/Response.h"
#include "command/WorkerQueue.h"
#include "firmware/Firmware.h"
#include "protocol/ChannelFacade.h"

namespace zelkor::protocol {

// The command registry an invoker creates its commands with: the process's shared registry,
// unless a registry of its own is assigned (tests give an agent their stand-in commands that
// way). Read-only once assigned; a request in flight keeps the registry it started with.
class RegistryHandle {
  public:
    RegistryHandle();
    RegistryHandle& operator=(const device::command::CommandRegistry& own);

    operator const device::command::CommandRegistry&() const { return *registry_; }
    const std::shared_ptr<const device::command::CommandRegistry>& Shared() const {
        return registry_;
    }
    std::shared_ptr<device::command::Command> Create(
        const std::string& name, const std::vector<std::any>& arguments,
        const device::command::ResponseCallback& callback) const {
        return registry_->Create(name, arguments, callback);
    }
    std::vector<std::string> Names() const { return registry_->Names(); }
    bool Contains(const std::string& name) const { return registry_->Contains(name); }
    std::size_t Size() const { return registry_->Size(); }

  private:
    std::shared_ptr<const device::command::CommandRegistry> registry_;
};

class Invoker {
  public:
    using ResponseCallback = device::command::ResponseCallback;
    using ProgressFunction = std::function<bool(std::uint8_t)>;

    explicit Invoker(int productKind);
    virtual ~Invoker();

    Invoker(const Invoker&) = delete;
    Invoker& operator=(const Invoker&) = delete;

    // Runs a named command without values. Nothing in the base.
    virtual void Get(const std::string& name, ResponseCallback callback);
    // Runs a named file command. Nothing in the base.
    virtual void RunFileCommand(const std::string& name, const std::vector<std::uint8_t>& values,
                                std::uint64_t number, ResponseCallback callback,
                                ProgressFunction progress);
    // Runs a named command with values. Nothing in the base.
    virtual void Execute(const std::string& name, std::vector<int> values,
                         ResponseCallback callback);
    // The channel for a protocol, else for the fallback protocol (when not empty); throws the
    // integer 42 when nothing fits.
    virtual std::shared_ptr<channel::Facade> GetChannel(const std::string& protocol,
                                                        const std::string& fallback);
    virtual std::vector<std::string> ChannelPreferences();

    // channels_[kind] := facade; an existing entry of that kind is replaced.
    void AddChannel(const std::string& kind, std::shared_ptr<channel::Facade> facade);
    // Erases the entry of that kind when its channel speaks the given protocol.
    void RemoveChannelIfProtocol(const std::string& kind, const std::string& protocol);
    void SetFirmware(std::shared_ptr<device::firmware::Firmware> firmware);
    // The kinds of the channel map, in ascending order.
    std::vector<std::string> ChannelKinds() const;

    // The queue on which the invoker's commands run. A periodic task scheduled on it (a device's
    // status poll) runs between the invoker's requests on the same thread, without a thread or a
    // hand-over of its own.
    device::command::WorkerQueue& Queue() { return workerQueue_; }

    const device::command::CommandRegistry& Registry() const { return registry_; }
    std::shared_ptr<device::firmware::Firmware> FirmwareRecord() const;
    int ProductKind() const { return productKind_; }

  protected:
    std::shared_ptr<channel::Facade> FindByPreference(const std::string& protocol) const;

    RegistryHandle registry_;
    std::shared_ptr<device::firmware::Firmware> firmware_;
    std::vector<std::string> channelPreferences_;
    int productKind_;
    device::command::WorkerQueue workerQueue_;

  private:
    // Guards channels_; lookups hand out a copy of the shared pointer.
    mutable std::mutex channelsLock_;
    std::map<std::string, std::shared_ptr<channel::Facade>> channels_;
    mutable std::mutex firmwareLock_;  // the record may be replaced while commands are created
};

}  // namespace zelkor::protocol
