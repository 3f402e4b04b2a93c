#pragma once

// What a set of a property takes, in words, and the refusal of a value that it does not take: a
// list of the wrong length, an empty list, a text that is none of its labels and no number, or a
// value of a kind it has no use for. A set is refused whole, before anything is sent; nothing of
// the value is taken in part.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "Utilities/BoundedTypes/BoundedValueException.h"

namespace zelkor::device::command {
class Command;
}

namespace zelkor::device::configuration {

// The refusal of a value of a form the property does not take. Its text is
// "ValueFormException: NAME takes FORM, not WHAT.". It is raised where a bounded value is refused
// (while the command is made) and travels as one: the request is answered as an argument the
// property does not accept ("ErrorUnknownArgument").
struct ValueFormException : utilities::BoundedValueException<int> {
    explicit ValueFormException(const std::string& text);
};

// How many values a set takes: from `fewest` to `most`, in steps of `step` (three or five values:
// {3, 5, 2}). A property whose set is one number takes one.
struct ValueCounts {
    std::size_t fewest = 1;
    std::size_t most = 1;
    std::size_t step = 1;

    bool Takes(std::size_t count) const {
        return count >= fewest && count <= most && (count - fewest) % (step == 0 ? 1 : step) == 0;
    }
};

// No set of any property takes more values than this: a longer list is refused before any of its
// values is read.
inline constexpr std::size_t kMostValuesOfAnySet = 64;

// A command that can say what its set takes in its own words (a property whose set takes a list).
class ValueFormSource {
  public:
    // Empty when the property has no words of its own: its bounds and labels say it.
    virtual std::string OwnValueForm() const = 0;
    // The numbers of values its set takes.
    virtual ValueCounts CountsTaken() const = 0;

  protected:
    ~ValueFormSource() = default;
};

// The numbers of values a set of the command takes: its own, or one value.
ValueCounts CountsTaken(const command::Command& command);

// Refuses a list whose length the command's set does not take (RefuseValueForm), before any of
// its values is looked at.
void CheckValueCount(const command::Command& command, std::size_t count);

// "one whole number from MIN to MAX", and " or one of the texts "A", "B"" where values have labels.
std::string NumberForm(std::int64_t minimum, std::int64_t maximum,
                       const std::map<std::uint8_t, std::string>& labels);

// What a set of the command's property takes: its own words, or the number form of its bounds
// and labels.
std::string ValueForm(const command::Command& command);

// How the values of a set are named in a refusal: "an empty list", "one value", "a list of 2
// values".
std::string ListText(std::size_t count);

// The refusal text of a value the command's property does not take; `what` names the value
// ("a list of 2 values", "the text "a"", "a Date").
std::string ValueFormText(const command::Command& command, const std::string& what);

// Throws the ValueFormException of ValueFormText.
[[noreturn]] void RefuseValueForm(const command::Command& command, const std::string& what);

}  // namespace zelkor::device::configuration
