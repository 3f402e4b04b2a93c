#pragma once

// The JSON text of a JavaScript value that must be a JSON object: the text the engine's
// JSON.stringify writes for it, made within a bound on its size: a value whose text would pass the
// bound is refused before it is converted as soon as that is known (an array's or a text's length
// tells it), so that the JavaScript thread never converts a value of hundreds of megabytes only to
// find it too large (one whose numbers' digits or texts' escapes take it past the bound is refused
// once converted, which takes it to eight times the bound at most). The object may hold JSON data
// only: plain objects (whose prototype is Object.prototype or null), arrays (what Array.isArray
// says, proxies of arrays included), texts, numbers, booleans and null (members that JSON.stringify
// leaves out, such as undefined and functions, are left out; in an array they are written null).
// Anything whose text JSON.stringify would take from code of its own (a Date, a toJSON method) or
// from what it is not (a Buffer or typed array, a Map, a String object, an instance of a class, or
// a proxy of one) is refused, as is a BigInt. A plain object is written as JSON.stringify writes it
// whatever it is besides (a Number or Boolean object whose prototype was replaced by
// Object.prototype as what it converts to: null for the Number object, whose conversion then gives
// no number, the flag of the Boolean object).

#include <cstddef>
#include <stdexcept>
#include <string>

#include <napi.h>

namespace zelkor::bindings {

// Why a value has no JSON object text: what it is, and where ("" for the value itself, else a
// path such as "data[3].when").
class JsonObjectRefusal : public std::runtime_error {
  public:
    enum class Kind { kNotAnObject, kNotJsonData, kCircular, kTooDeep, kTooLarge };

    JsonObjectRefusal(Kind kind, std::string what);

    Kind GetKind() const { return kind_; }
    const std::string& Where() const { return where_; }
    // Puts a path step ("name" or "[3]") in front of the place.
    void Prepend(const std::string& step);

  private:
    Kind kind_;
    std::string where_;
};

// The most levels a configuration may be nested, as a device document may be.
inline constexpr std::size_t kMaxJsonObjectDepth = 256;

// The text; throws JsonObjectRefusal (and whatever the value's own getters throw).
std::string JsonObjectText(Napi::Env env, Napi::Value value, std::size_t limit);

}  // namespace zelkor::bindings
