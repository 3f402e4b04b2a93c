#pragma once

// The map from every command name the system knows to the factory that builds its command. It is
// the only way commands are created. Read-only once built, so any thread may use it without a lock.

#include <any>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "command/Command.h"

namespace zelkor::device::command {

using CommandFactory =
    std::function<std::shared_ptr<Command>(const std::vector<std::any>&, const ResponseCallback&)>;

class CommandRegistry {
  public:
    // Adds a name; a name already present keeps its first factory. Answers whether it was added.
    bool Add(const std::string& name, CommandFactory factory);
    // Adds every entry of another registry that this one does not hold yet.
    void Merge(const CommandRegistry& other);

    // Builds the named command. An unknown name throws UnsupportedCommandException; a factory's
    // UnsupportedCommandException and BoundedValueException<int> pass as copies, any other
    // std::exception as a plain std::exception with the same text, anything else unchanged.
    std::shared_ptr<Command> Create(const std::string& name, const std::vector<std::any>& arguments,
                                    const ResponseCallback& callback) const;

    // Every registered name, in registry order.
    std::vector<std::string> Names() const;
    bool Contains(const std::string& name) const { return factories_.count(name) != 0; }
    std::size_t Size() const { return factories_.size(); }

  private:
    std::map<std::string, CommandFactory> factories_;
};

// One registration list: adds its subsystem's names and factories to a registry being built.
using RegistrationList = void (*)(CommandRegistry&);

// Makes each list into a registry of its own and merges them in the given order, so that a name
// registered by two lists keeps the factory of the earlier one.
void MergeRegistrationLists(CommandRegistry& registry,
                            std::initializer_list<RegistrationList> lists);

// Fills a registry from the system's six registration lists, in their fixed order.
void BuildCommandRegistry(CommandRegistry& registry);

// The system's registration lists. Each subsystem defines its own list where its commands live.
void RegisterConfigurationCommandsAM(CommandRegistry& registry);
void RegisterConfigurationCommandsNZ(CommandRegistry& registry);
void RegisterFileCommands(CommandRegistry& registry);
void RegisterCameraCommands(CommandRegistry& registry);
void RegisterAudioStreamCommands(CommandRegistry& registry);
void RegisterBlockTransferCommands(CommandRegistry& registry);

}  // namespace zelkor::device::command
