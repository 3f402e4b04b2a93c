#pragma once

// The JavaScript value of a property read: one plain object whose keys depend on the payload kind
// that the property's reply decoder set in the Response.

#include <napi.h>

#include <string>

#include "command/Response.h"

namespace zelkor::bindings {

// Sets on `result` the keys of the Response's payload kind, in order, for the property `name` as
// it was read. False, leaving `result` as it was, for a kind that has no JavaScript form.
bool FillPropertyValue(Napi::Env env, const std::string& name,
                       const device::command::Response& response, Napi::Object result);

// The text of a direction byte: 0 "SOUTH", 1 "EAST", 2 "NORTH", 3 "WEST", any other "UNKNOWN".
const char* OrientationText(unsigned orientation);

}  // namespace zelkor::bindings
