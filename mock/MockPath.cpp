/*
 * Reads, writes and resets values of a JSON document by walking a list of object keys from its
 * root. Readers go through ReadWalk, which changes nothing and yields nullptr on a miss; the typed
 * getters turn that, or a value of an unsuitable kind, into 0 or empty text. Writers go through
 * CreateStep, which adds missing objects and throws on a value that cannot hold members; the
 * public writers catch this and return false. The two resets walk defaults and device document in
 * step, so a copy lands at the path it came from.
 */
#include "mock/MockPath.h"

#include <cctype>
#include <exception>
#include <limits>

#include <nlohmann/json.hpp>

#include "Utilities/TextToInt.h"

namespace zelkor::mock {

using nlohmann::json;

namespace {

// The value at the end of the path, or nullptr when a step meets a missing member or a value
// that is not an object. The document is not changed.
const json* ReadWalk(const KeyPath& path, const json& document) {
    const json* current = &document;
    for (const auto& key : path) {
        // Tested once per key, so an empty path yields the document itself whatever its kind.
        if (!current->is_object()) {
            return nullptr;
        }
        const auto member = current->find(key);
        if (member == current->end()) {
            return nullptr;
        }
        current = &*member;
    }
    return current;
}

// One step of the create walk: steps into the member `key`, creating it (and turning a null
// value into an object) when needed. Throws the JSON layer's error for any other kind.
json& CreateStep(json& current, const std::string& key) {
    if (current.is_object()) {
        const auto member = current.find(key);
        if (member != current.end()) {
            return *member;
        }
    } else if (current.is_null()) {
        // A null is converted only when a further key steps into it: for {"a": null} and the path
        // a, b, step a returns the null unchanged and step b makes it an object.
        current = json::object();
    } else {
        // Raises the JSON layer's type error: the value has no members.
        return current.at(key);
    }
    json& created = current[key];
    // The index operator inserts the member as null. Making it an object here leaves {} at a new
    // last key until the caller assigns its value.
    created = json::object();
    return created;
}

json& CreateWalk(const KeyPath& path, json& document) {
    json* current = &document;
    for (const auto& key : path) {
        current = &CreateStep(*current, key);
    }
    return *current;
}

template <typename Value>
bool StoreAtPath(const KeyPath& path, json& document, const Value& value) {
    try {
        CreateWalk(path, document) = value;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Walks the defaults (read only) and the device document (creating) key by key; nullptr when the
// defaults lack a key.
const json* WalkBoth(const KeyPath& path, json*& device, const json& defaults) {
    const json* reference = &defaults;
    for (const auto& key : path) {
        if (!reference->is_object()) {
            return nullptr;
        }
        // The defaults are looked up before the device is touched, so a key they lack is not
        // created in the device. With defaults {"a": {}} and the path a, b, the device has "a"
        // afterwards and the result is nullptr.
        const auto member = reference->find(key);
        if (member == reference->end()) {
            return nullptr;
        }
        reference = &*member;
        // Moves the caller's own pointer, which after a full walk stands at the same path as the
        // returned defaults value.
        device = &CreateStep(*device, key);
    }
    return reference;
}

}  // namespace

std::string JoinMockPath(const KeyPath& path) {
    std::string text;
    for (const auto& key : path) {
        if (key.empty()) {
            continue;
        }
        if (!text.empty()) {
            text.push_back('\\');
        }
        text += key;
    }
    return text;
}

std::uint8_t MockValueKind(const json* value) {
    if (value == nullptr) {
        return 0;
    }
    switch (value->type()) {
        case json::value_t::object:
            return 1;
        case json::value_t::array:
            return 2;
        case json::value_t::string:
            return 3;
        case json::value_t::boolean:
            return 4;
        case json::value_t::number_integer:
            return 5;
        // The JSON parser stores non-negative integers as unsigned, so a 7 read from text is kind
        // 6, while a 7 written by SetJsonValueAtPath is kind 5.
        case json::value_t::number_unsigned:
            return 6;
        case json::value_t::number_float:
            return 7;
        // A stored null lands here too, so callers cannot tell it from a missing member.
        default:
            return 0;
    }
}

const json* FindMockValue(const KeyPath& path, const json& document) { return ReadWalk(path, document); }

std::uint8_t MockPathExists(const KeyPath& path, const json& document) {
    return MockValueKind(ReadWalk(path, document));
}

std::string GetMockString(const KeyPath& path, const json& document) {
    const json* value = ReadWalk(path, document);
    if (value == nullptr || !value->is_string()) {
        return {};
    }
    return value->get<std::string>();
}

std::int32_t GetMockInt(const KeyPath& path, const json& document) {
    const json* value = ReadWalk(path, document);
    if (value == nullptr) {
        return 0;
    }
    // True for signed and unsigned storage alike; a float such as 3.0 fails it and ends as 0.
    if (value->is_number_integer()) {
        return value->get<std::int32_t>();
    }
    if (value->is_string()) {
        try {
            return utilities::TextToInt(value->get_ref<const std::string&>(), 10);
        } catch (const std::exception&) {
            return 0;
        }
    }
    return 0;
}

std::int64_t GetMockInt64(const KeyPath& path, const json& document) {
    const json* value = ReadWalk(path, document);
    if (value == nullptr || !value->is_number_integer()) {
        return 0;
    }
    return value->get<std::int64_t>();
}

bool SetJsonValueAtPath(const KeyPath& path, json& document, std::int64_t value) {
    return StoreAtPath(path, document, value);
}

bool SetJsonValueAtPath(const KeyPath& path, json& document, std::int32_t value) {
    // Widened so that both integer overloads store the same JSON kind.
    return StoreAtPath(path, document, static_cast<std::int64_t>(value));
}

bool SetJsonValueAtPath(const KeyPath& path, json& document, const std::string& value) {
    return StoreAtPath(path, document, value);
}

bool SetJsonArrayElementAtPath(const KeyPath& path, const std::string& arrayName,
                               std::int32_t index, const KeyPath& innerPath, json& document,
                               const std::string& value) {
    try {
        json& holder = CreateWalk(path, document);
        if (!holder.contains(arrayName)) {
            holder[arrayName] = json::array();
        }
        json& array = holder[arrayName];
        // Sign extension turns -1 into 18446744073709551615, so the single comparison below
        // refuses negative indexes as well as those beyond the end.
        const auto position = static_cast<std::uint64_t>(static_cast<std::int64_t>(index));
        if (position > array.size()) {
            return false;
        }
        if (!array.is_array() && !array.is_null()) {
            return false;
        }
        // With two elements, index 2 makes the index operator append a null, which the inner walk
        // then turns into objects as needed. An empty inner path replaces the element itself.
        CreateWalk(innerPath, array[static_cast<std::size_t>(position)]) = value;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool ResetPathToDefault(const KeyPath& path, json& document, const json& defaults) {
    try {
        json* device = &document;
        const json* reference = WalkBoth(path, device, defaults);
        if (reference == nullptr) {
            return false;
        }
        *device = *reference;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool ResetMatchingToDefaults(const KeyPath& path, const std::string& text, json& document,
                             const json& defaults) {
    try {
        json* device = &document;
        const json* reference = WalkBoth(path, device, defaults);
        if (reference == nullptr || !reference->is_object()) {
            return false;
        }
        for (const auto& [name, member] : reference->items()) {
            if (name.find(text) != std::string::npos) {
                (*device)[name] = member;
            }
        }
        // Also reached when no name matched; true means that the walk succeeded, not that
        // something was copied.
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::string SnakeToCamelCase(const std::string& name) {
    std::string key;
    key.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '_') {
            key.push_back(name[i]);
        } else if (i + 1 < name.size()) {
            // The character after "_" is consumed whatever it is, so "a__b" becomes "a_b" and a
            // leading "_x" becomes "X".
            ++i;
            // The cast to unsigned char is required: toupper is undefined for negative char values
            // other than EOF.
            key.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(name[i]))));
        }
    }
    return key;
}

}  // namespace zelkor::mock
