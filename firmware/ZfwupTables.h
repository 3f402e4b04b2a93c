#pragma once

// The names of the device updater's states and the texts of its general status codes, as the
// zfwup path reports them. Built once at start-up and only read afterwards.

#include <cstdint>
#include <map>
#include <string>

namespace zelkor::device::firmware {

// State byte to name; 11 ("Done") is the final state.
extern const std::map<std::uint8_t, std::string> ZfwupStateNames;
// General status byte to description; 16 and above are errors.
extern const std::map<std::uint8_t, std::string> ZfwupGstatTexts;

}  // namespace zelkor::device::firmware
