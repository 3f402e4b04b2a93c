#pragma once

#include <cstdint>
#include <string>

namespace zelkor::device::audio {

// Progress and outcome of a test-tone playback or a fast calibration.
//
// `operation` names the request the event belongs to (the value the device's PlayTestTone or
// FastCalibrate returned to it); a refusal carries the refused request's own operation. 0: not
// stamped (the audio agent's own publications, which the device stamps when it passes them on).
struct PlaybackEvent {
    bool error = false;
    std::int32_t progress = 0;  // percent
    std::string status;         // "complete", "canceled", "failure", "fast-calibrate"
    std::string message;
    std::uint64_t operation = 0;
};

}  // namespace zelkor::device::audio
