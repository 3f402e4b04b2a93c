#pragma once

// The JavaScript value of a property read: one plain object whose keys depend on the payload kind
// that the property's reply decoder set in the Response.

#include <napi.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "command/Response.h"

namespace zelkor::bindings {

// Sets on `result` the keys of the Response's payload kind, in order, for the property `name` as
// it was read. False, leaving `result` as it was, for a kind that has no JavaScript form.
bool FillPropertyValue(Napi::Env env, const std::string& name,
                       const device::command::Response& response, Napi::Object result);

// ---- Values of a set ---------------------------------------------------------------------------

// What a JavaScript value is, for a refusal: "a string", "null", "an object", ...
std::string KindText(const Napi::Value& value);

// The values that a Date stands for on a property that holds a date or a time, in local time:
// "time" takes [2 (a 24-hour clock), hour, minute, second], "real_time_clock" [year, month, day,
// hour, minute, second]. None for every other property (it takes no Date) and for an invalid Date.
std::optional<std::vector<std::int32_t>> DateValues(const std::string& name, double milliseconds);

// The text of a direction byte: 0 "SOUTH", 1 "EAST", 2 "NORTH", 3 "WEST", any other "UNKNOWN".
const char* OrientationText(unsigned orientation);

}  // namespace zelkor::bindings
