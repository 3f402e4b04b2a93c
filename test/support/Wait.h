#pragma once

// Waiting on a condition in the C++ tests: polls it (real time, 1 ms apart) until it holds or a
// bound has passed, so that a test waits on what it checks, never on a fixed pause.

#include <chrono>
#include <functional>
#include <thread>

namespace zelkor::test {

// True once `condition()` holds; false when `bound` passed first.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace zelkor::test
