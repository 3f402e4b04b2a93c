#pragma once

// Waiting on a condition in the C++ tests: polls it (real time, 1 ms apart) until it holds or a
// bound has passed, so that a test waits on what it checks, never on a fixed pause. The bounds are
// the test's patience, in real time: generous enough for a busy machine of two cores that runs many
// tests at once (see scripts/stress.sh).

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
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

// As WaitUntil, for ASSERT_TRUE/EXPECT_TRUE: a wait that timed out says which condition it waited
// for (`what`) and how long, e.g. ASSERT_TRUE(WaitedFor("the reset was written", [&] {...})).
inline ::testing::AssertionResult WaitedFor(const std::string& what,
                                          const std::function<bool()>& condition,
                                          std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    const auto start = std::chrono::steady_clock::now();
    if (WaitUntil(condition, bound)) {
        return ::testing::AssertionSuccess();
    }
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    return ::testing::AssertionFailure()
           << "timed out after " << waited.count() << " ms waiting for: " << what;
}

}  // namespace zelkor::test
