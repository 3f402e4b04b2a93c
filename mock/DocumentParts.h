#pragma once

// Pieces shared by the default-document builders of the audio bars and of the QMX system.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace zelkor::mock::parts {

inline constexpr const char* kNoSecondBar = "000000000000";

using Members = std::initializer_list<std::pair<const char*, nlohmann::json>>;

// Sets each member of `object` (which becomes an object when null).
void Write(nlohmann::json& object, Members members);
// A copy of the document's "state", null when absent.
nlohmann::json StateCopy(const nlohmann::json& document);
// The string member `name` of `object` when present (raising the JSON layer's type error for any
// other kind), else `fallback`.
std::string KeptString(const nlohmann::json& object, const char* name, const std::string& fallback);
// `firmwareVersion`, or `fallback` when it is empty.
std::string Given(const std::string& firmwareVersion, const char* fallback);
// `count` copies of `item` joined by `separator`.
std::string Repeat(const std::string& item, int count, const std::string& separator);
// "segment0" to "segment7", each sixteen flat equaliser items.
nlohmann::json MicrophoneEq();
// Fifty "00" items joined by ",".
std::string RpiDataStorage();
// The six room limits.
nlohmann::json Limits(std::int64_t left, std::int64_t right, std::int64_t far);
nlohmann::json ZeroMembers(std::initializer_list<const char*> names);
nlohmann::json UserRoomDimensions();
// Sets the member only when the state does not hold it yet.
void SetWhenAbsent(nlohmann::json& state, const char* name, nlohmann::json value);
// The zoning object: switches off, flags cleared, eight empty zone definitions.
nlohmann::json ZoningDefaults();
// The LED level table of eight designators.
nlohmann::json LedLevelDefaults();

}  // namespace zelkor::mock::parts
