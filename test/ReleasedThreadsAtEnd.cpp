// Part of every test executable: once its tests have run, the threads that objects destroyed on
// them let go of (a device released by its own restart-end thread, say) are joined before the
// process exits, so that none of them still runs while the process's static objects go.

#include <gtest/gtest.h>

#include "Utilities/OwnedThread.h"

namespace {

class JoinReleasedThreadsAtEnd : public testing::Environment {
  public:
    void TearDown() override { zelkor::utilities::JoinReleasedThreads(); }
};

[[maybe_unused]] testing::Environment* const joinReleasedThreadsAtEnd =
    testing::AddGlobalTestEnvironment(new JoinReleasedThreadsAtEnd);

}  // namespace
