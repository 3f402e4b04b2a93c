#pragma once

#include <cstdint>
#include <string>

namespace zelkor::device::audio {

// Progress and outcome of a test-tone playback or a fast calibration.
struct PlaybackEvent {
    bool error = false;
    std::int32_t progress = 0;  // percent
    std::string status;         // "complete", "canceled", "failure", "fast-calibrate"
    std::string message;
};

}  // namespace zelkor::device::audio
