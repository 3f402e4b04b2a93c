// Part of every test executable: once its tests have run, no thread of the product may still run
// while the process's static objects go. The threads that objects destroyed on them let go of (a
// device released by its own restart-end thread, say) are joined; a thread that holds the last
// share of an object for a moment longer (the restart's end that has not let its device go yet) is
// waited for; one that is still running after that was left running by a test (a device dropped
// with a restart waiting for its bound), which fails the run rather than let it run on into the
// exit.

#include <gtest/gtest.h>

#include <chrono>

#include "Utilities/OwnedThread.h"
#include "support/Wait.h"

namespace {

class JoinReleasedThreadsAtEnd : public testing::Environment {
  public:
    void TearDown() override {
        using zelkor::utilities::JoinReleasedThreads;
        using zelkor::utilities::RunningThreadCount;
        zelkor::test::WaitUntil(
            [] {
                JoinReleasedThreads();
                return RunningThreadCount() == 0;
            },
            std::chrono::seconds(20));
        JoinReleasedThreads();
        EXPECT_EQ(RunningThreadCount(), 0u)
            << "threads of the product still run once every test has ended: a test left an "
               "object running (stop it, or hand it to StoppedWhenReleased)";
    }
};

[[maybe_unused]] testing::Environment* const joinReleasedThreadsAtEnd =
    testing::AddGlobalTestEnvironment(new JoinReleasedThreadsAtEnd);

}  // namespace
