/*
 * Puts into words what a set of a property accepts, and refuses values of another form by
 * throwing. RefuseValueForm is where the parts meet: ValueFormText joins the command's name, its
 * ValueForm and a description of the value, and ValueFormException carries the result. A command
 * that is also a ValueFormSource answers for itself; others are described by their bounds and
 * labels and take one value.
 */
#include "configuration/ValueForms.h"

#include "command/Command.h"

namespace zelkor::device::configuration {

namespace {

constexpr const char* kPrefix = "ValueFormException: ";

}  // namespace

// The three zeros only fill the base's number fields; the message is in the text.
ValueFormException::ValueFormException(const std::string& text)
    : utilities::BoundedValueException<int>(0, 0, 0, kPrefix + text) {}

std::string NumberForm(std::int64_t minimum, std::int64_t maximum,
                       const std::map<std::uint8_t, std::string>& labels) {
    std::string text =
        "one whole number from " + std::to_string(minimum) + " to " + std::to_string(maximum);
    if (!labels.empty()) {
        text += " or one of the texts ";
        // Empty for the first label only, so the list reads "Off", "On" without a leading comma.
        const char* separator = "";
        for (const auto& [value, label] : labels) {
            text += separator;
            text += "\"" + label + "\"";
            separator = ", ";
        }
    }
    return text;
}

std::string ValueForm(const command::Command& command) {
    if (const auto* source = dynamic_cast<const ValueFormSource*>(&command)) {
        std::string own = source->OwnValueForm();
        // Empty words fall through to the number form below.
        if (!own.empty()) {
            return own;
        }
    }
    return NumberForm(command.Minimum(), command.Maximum(), command.ValueLabels());
}

ValueCounts CountsTaken(const command::Command& command) {
    if (const auto* source = dynamic_cast<const ValueFormSource*>(&command)) {
        return source->CountsTaken();
    }
    // The defaults of ValueCounts: exactly one value.
    return {};
}

void CheckValueCount(const command::Command& command, std::size_t count) {
    if (!CountsTaken(command).Takes(count)) {
        RefuseValueForm(command, ListText(count));
    }
}

std::string ListText(std::size_t count) {
    if (count == 0) {
        return "an empty list";
    }
    if (count == 1) {
        return "one value";
    }
    return "a list of " + std::to_string(count) + " values";
}

std::string ValueFormText(const command::Command& command, const std::string& what) {
    return command.Name() + " takes " + ValueForm(command) + ", not " + what + ".";
}

void RefuseValueForm(const command::Command& command, const std::string& what) {
    throw ValueFormException(ValueFormText(command, what));
}

}  // namespace zelkor::device::configuration
