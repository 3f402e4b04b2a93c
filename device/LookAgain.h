#pragma once

// The pauses between two looks at something that could not be had yet: a device that could not
// tell its id, a mock document that could not be read, a device whose set-up could not read what
// its requests need. A first round of kFirstRoundLooks looks kLookPause apart (a moment's trouble
// is over by its end), then pauses of 1 s doubling to 8 s, so that what stays out of reach costs
// little while what comes back is taken up within some 8 s.

#include <algorithm>
#include <chrono>

#include "Utilities/Time.h"

namespace zelkor::device {

inline constexpr int kFirstRoundLooks = 5;
inline constexpr std::chrono::milliseconds kLookPause{300};

// The pause after `failed` failed looks in a row (1 or more).
inline utilities::timing::Duration PauseAfterFailedLooks(int failed) {
    if (failed < kFirstRoundLooks) {
        return kLookPause;
    }
    return std::chrono::seconds(1) * (1 << std::min(failed - kFirstRoundLooks, 3));
}

}  // namespace zelkor::device
