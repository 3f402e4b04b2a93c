/*
 * Turns command names into command objects through a map of factories, and fills that map from the
 * subsystems' lists. Building comes first: each list fills a registry of its own, and merging
 * keeps what is already there. Afterwards Create looks a name up, runs its factory and narrows
 * what the factory throws.
 */
#include "command/CommandRegistry.h"

#include <exception>
#include <stdexcept>

namespace zelkor::device::command {

namespace {

// A plain std::exception that carries a text of its own.
class PlainException : public std::exception {
  public:
    explicit PlainException(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }

  private:
    // A copy, because the text behind what() need not outlive the exception it came from.
    std::string text_;
};

}  // namespace

bool CommandRegistry::Add(const std::string& name, CommandFactory factory) {
    return factories_.emplace(name, std::move(factory)).second;
}

void CommandRegistry::Merge(const CommandRegistry& other) {
    for (const auto& [name, factory] : other.factories_) {
        // emplace leaves an existing key alone; assigning through the key would let a later list
        // replace an earlier factory.
        factories_.emplace(name, factory);
    }
}

std::shared_ptr<Command> CommandRegistry::Create(const std::string& name,
                                                 const std::vector<std::any>& arguments,
                                                 const ResponseCallback& callback) const {
    auto it = factories_.find(name);
    if (it == factories_.end()) {
        throw UnsupportedCommandException(
            name + " is not a command name that has been registered with the Zelkor Device SDK.");
    }
    try {
        return it->second(arguments, callback);
    } catch (const utilities::BoundedValueException<int>& e) {
        // The two typed handlers must precede the general one, which would keep only the text.
        // Throwing a new object cuts a derived exception down to this type.
        throw utilities::BoundedValueException<int>(e);
    } catch (const UnsupportedCommandException& e) {
        throw UnsupportedCommandException(e);
    } catch (const std::exception& e) {
        throw PlainException(e.what());
    }
}

std::vector<std::string> CommandRegistry::Names() const {
    std::vector<std::string> names;
    names.reserve(factories_.size());
    for (const auto& entry : factories_) {
        names.push_back(entry.first);
    }
    return names;
}

void MergeRegistrationLists(CommandRegistry& registry,
                            std::initializer_list<RegistrationList> lists) {
    for (RegistrationList list : lists) {
        // A fresh registry per list; within it, too, the first of two equal names wins.
        CommandRegistry own;
        list(own);
        registry.Merge(own);
    }
}

void BuildCommandRegistry(CommandRegistry& registry) {
    MergeRegistrationLists(
        registry,
        {RegisterConfigurationCommandsAM, RegisterConfigurationCommandsNZ, RegisterFileCommands,
         RegisterCameraCommands, RegisterAudioStreamCommands, RegisterBlockTransferCommands});
}

}  // namespace zelkor::device::command
