/*
 * Gathers the properties of every family into two lists, feeds those lists to the command
 * registry, and applies a caller's values to each newly made command. The families come from
 * Families.def: each one adds its classes to a FamilyLists, whose factories construct the command
 * and then call ApplyValues. The lists are rebuilt on each request for them, so no state is kept
 * here between calls.
 */
#include "configuration/PropertyTable.h"

#include "network/Channel.h"

namespace zelkor::device::configuration {

std::int32_t TransportKindOf(const command::Command& command) {
    const auto& channel = command.Channel();
    if (!channel || !channel->TransportChannel()) {
        return -1;
    }
    return channel->TransportChannel()->GetChannelType();
}

void ApplyValues(Command& command, const FactoryRule& rule) {
    const std::vector<int>& values = command.Values();
    // Negative values wrap, -1 to 4294967295, so a SetValues override has to check its upper
    // limit.
    const auto asUnsigned = [&values] {
        return std::vector<std::uint32_t>(values.begin(), values.end());
    };
    // The rules that take one value refuse a list of more, and a list is taken only at a length
    // its property takes: none of it is sent, nothing of it is cut off.
    const bool oneValue = rule.apply == Apply::kFirstValue || rule.apply == Apply::kFixedValue ||
                          rule.apply == Apply::kOwnMaximum || rule.apply == Apply::kOwnMaximum64 ||
                          rule.apply == Apply::kNothing;
    if (oneValue && values.size() > 1) {
        RefuseValueForm(command, ListText(values.size()));
    }
    // An empty list skips the count check, since for most rules it means that nothing is to be
    // set.
    if (!oneValue && !values.empty()) {
        CheckValueCount(command, values.size());
    }
    switch (rule.apply) {
        case Apply::kFirstValue:
            if (!values.empty()) {
                int value = values.front();
                if (rule.replace != nullptr) {
                    if (const auto replaced = rule.replace(command, value)) {
                        // The code sent in its place does not make any value a valid one.
                        command.CheckValue(value);
                        value = *replaced;
                    }
                }
                command.SetValue(value);
            }
            break;
        case Apply::kAllValues:
            if (!values.empty()) {
                command.SetValues(asUnsigned());
            }
            break;
        case Apply::kAllValuesAlways:
            command.SetValues(asUnsigned());
            break;
        case Apply::kFixedValue:
            command.SetValue(rule.fixed);
            break;
        case Apply::kOwnMaximum:
            if (!values.empty()) {
                // The caller's number only triggers the set and is not sent itself. The cast
                // narrows to int, so a larger maximum needs kOwnMaximum64.
                command.SetValue(static_cast<int>(command.Maximum()));
            }
            break;
        case Apply::kOwnMaximum64:
            if (!values.empty()) {
                command.SetValue64(command.Maximum());
            }
            break;
        case Apply::kNothing:
            break;
    }
}

FamilyLists::List FamilyLists::ListOf(const char* className) {
    // A null name counts as 'A'. Only ASCII lower case is folded, and any character up to 'M' in
    // code order, digits included, falls in the first list.
    const char first = className != nullptr ? className[0] : 'A';
    const char upper = (first >= 'a' && first <= 'z') ? static_cast<char>(first - 'a' + 'A') : first;
    return upper <= 'M' ? List::kAM : List::kNZ;
}

void FamilyLists::AddFactory(std::string name, const char* className,
                             command::CommandFactory factory) {
    auto& list = ListOf(className) == List::kAM ? am_ : nz_;
    list.emplace_back(std::move(name), std::move(factory));
}

// Families.def is expanded twice: here into declarations, below into calls. The declarations stay
// outside the unnamed namespace so that they match the functions defined in the family sources.
#define ZELKOR_FAMILY(function) void function(FamilyLists& lists);
#include "configuration/Families.def"
#undef ZELKOR_FAMILY

namespace {

// Run this only after static initialisation, because the families read kRow objects defined in
// other source files.
FamilyLists CollectFamilies() {
    FamilyLists lists;
#define ZELKOR_FAMILY(function) function(lists);
#include "configuration/Families.def"
#undef ZELKOR_FAMILY
    return lists;
}

// Builds the list's own map (a name met twice keeps its first factory), then adds each name the
// registry does not hold yet.
void AddList(command::CommandRegistry& registry, FamilyLists::List which) {
    // Kept in a named object because Entries returns a reference into it.
    const FamilyLists lists = CollectFamilies();
    std::map<std::string, command::CommandFactory> own;
    for (const auto& [name, factory] : lists.Entries(which)) {
        own.emplace(name, factory);
    }
    for (const auto& [name, factory] : own) {
        registry.Add(name, factory);
    }
}

}  // namespace

// The copy is made before the temporary lists go away. The row pointers inside stay valid, as they
// point to static rows.
std::vector<FamilyLists::Registration> ConfigurationRegistrations() {
    return CollectFamilies().Registrations();
}

}  // namespace zelkor::device::configuration

namespace zelkor::device::command {

// Covers only half of the names; the N-Z function adds the rest. Should a name stand in both
// lists, the function called first supplies its factory.
void RegisterConfigurationCommandsAM(CommandRegistry& registry) {
    configuration::AddList(registry, configuration::FamilyLists::List::kAM);
}

void RegisterConfigurationCommandsNZ(CommandRegistry& registry) {
    configuration::AddList(registry, configuration::FamilyLists::List::kNZ);
}

}  // namespace zelkor::device::command
