#pragma once

#include <string>

namespace zelkor::device::firmware {

// The outcome of every firmware load step.
struct LoadStepResult {
    bool success = false;
    std::string message;          // failure text; empty on success unless a step says otherwise
    bool channelFailure = false;  // the device channel failed: the caller does not try to cancel
};

}  // namespace zelkor::device::firmware
