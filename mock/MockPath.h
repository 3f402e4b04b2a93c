#pragma once

// Key paths into mock device documents and the small set of operations on them. A mock device is
// one JSON document; every reader and writer of one of its values names the value by a KeyPath.
// None of these operations raises: a failure gives false, 0 or the empty text, and objects
// created before a failing step stay in the document.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zelkor::mock {

// Object keys, outermost first. An empty path names the document itself. Keys are taken as they
// are: a key may hold "/" or any other character.
using KeyPath = std::vector<std::string>;

// The non-empty keys joined by one backslash; empty keys add nothing, not even a separator.
std::string JoinMockPath(const KeyPath& path);

// The kind of a value: 0 missing (null pointer) or null, 1 object, 2 array, 3 string, 4 boolean,
// 5 signed integer, 6 unsigned integer, 7 floating point.
std::uint8_t MockValueKind(const nlohmann::json* value);

// The value at the end of the path, or nullptr when a step meets a missing member or a value
// that is not an object.
const nlohmann::json* FindMockValue(const KeyPath& path, const nlohmann::json& document);

// The kind of the value at the path: 0 missing or null, 1 object, 2 array, 3 string, 4 boolean,
// 5 signed integer, 6 unsigned integer, 7 floating point.
std::uint8_t MockPathExists(const KeyPath& path, const nlohmann::json& document);

// The string at the path; "" when missing or not a string.
std::string GetMockString(const KeyPath& path, const nlohmann::json& document);

// A JSON integer converted to 32 bits, or a string read as a decimal number from its start; 0
// for every other kind, for a string that does not start with a number and for a string whose
// number does not fit 32 bits.
std::int32_t GetMockInt(const KeyPath& path, const nlohmann::json& document);

// A JSON integer as 64 bits; 0 for every other kind, strings included.
std::int64_t GetMockInt64(const KeyPath& path, const nlohmann::json& document);

// Creates the objects on the way and replaces the value at the end of the path. An empty path
// replaces the whole document. False when a step meets a value that is neither an object nor
// null.
bool SetJsonValueAtPath(const KeyPath& path, nlohmann::json& document, std::int64_t value);
bool SetJsonValueAtPath(const KeyPath& path, nlohmann::json& document, std::int32_t value);
bool SetJsonValueAtPath(const KeyPath& path, nlohmann::json& document, const std::string& value);

// Stores `value` at `innerPath` inside element `index` of the array `arrayName` of the object at
// `path` (created as needed). The index may name an existing element or the one just past the
// end, which appends; a negative index or one further out is refused.
bool SetJsonArrayElementAtPath(const KeyPath& path, const std::string& arrayName,
                               std::int32_t index, const KeyPath& innerPath,
                               nlohmann::json& document, const std::string& value);

// Replaces the device value at the path with a copy of the defaults value there. False when the
// defaults lack a key of the path (the device objects created for earlier keys stay).
bool ResetPathToDefault(const KeyPath& path, nlohmann::json& document,
                        const nlohmann::json& defaults);

// Copies every member of the defaults object at the path whose name contains `text` (every
// member for an empty text) into the device object at the path; other device members stay.
bool ResetMatchingToDefaults(const KeyPath& path, const std::string& text, nlohmann::json& document,
                             const nlohmann::json& defaults);

// The document key of a property name: each "_" and the character after it become that
// character in upper case; a trailing "_" is dropped ("speaker_mute" -> "speakerMute").
std::string SnakeToCamelCase(const std::string& name);

}  // namespace zelkor::mock
